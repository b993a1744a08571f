/*
 * Builds error values as shared immutable nodes and searches the trees they form. Wrap and Join
 * compose the text up front and hand the causes to WithCauses, so Message only returns a stored
 * string. Is and PayloadIf then walk those causes depth first.
 */
#include "internal/platform/errors/errors.h"

namespace qv {

namespace {
// Message and Causes return references, so the empty error needs objects that outlive the call.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::New(std::string text) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  return Error(std::move(impl));
}

Error Error::WithCauses(std::string text, std::vector<Error> causes) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  for (auto& c : causes) {
    if (c) impl->causes.push_back(std::move(c));
  }
  return Error(std::move(impl));
}

const std::string& Error::Message() const { return impl_ ? impl_->text : kEmpty; }

const std::vector<Error>& Error::Causes() const { return impl_ ? impl_->causes : kNoCauses; }

const void* Error::PayloadIf(std::type_index t) const {
  if (!impl_) return nullptr;
  // A node's own payload wins over those of its causes, so the outermost match is found first. The
  // pointer is owned by the node and is valid only while a handle keeps it alive.
  if (impl_->payload_type && *impl_->payload_type == t) return impl_->payload.get();
  for (const auto& c : impl_->causes) {
    if (const void* p = c.PayloadIf(t)) return p;
  }
  return nullptr;
}

Error Wrap(const Error& cause, std::string_view prefix) {
  if (!cause) return {};
  std::string text;
  text.reserve(prefix.size() + 2 + cause.Message().size());
  text.append(prefix);
  text.append(": ");
  text.append(cause.Message());
  return Error::WithCauses(std::move(text), {cause});
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  std::string text;
  for (auto& e : errs) {
    if (!e) continue;
    if (!kept.empty()) text.push_back('\n');
    text.append(e.Message());
    kept.push_back(std::move(e));
  }
  if (kept.empty()) return {};
  return Error::WithCauses(std::move(text), std::move(kept));
}

bool Is(const Error& err, const Error& target) {
  // Success matches only an empty target; this also guards the access to impl_ below.
  if (!err) return !target;
  if (err.impl_ == target.impl_) return true;
  for (const auto& c : err.impl_->causes) {
    if (Is(c, target)) return true;
  }
  return false;
}

std::ostream& operator<<(std::ostream& os, const Error& err) {
  return os << (err ? std::string_view(err.Message()) : std::string_view("<nil>"));
}

}  // namespace qv
