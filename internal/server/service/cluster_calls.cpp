/*
 * Turns failures of cluster calls into errors fit for users, and sends alerts and reservation
 * changes on to other subsystems. clusterErr tries the most specific reading first: a service
 * error, then a coded error found through AsCodedError, then known store and deadline errors, and
 * last an internal error. reserveRate counts grants per key over a sliding hour under limitMu and
 * hands back a closure that can return the grant later.
 */
#include "internal/server/service/cluster_calls.h"

#include <fmt/format.h>

#include <atomic>
#include <memory>

#include "internal/names/names.h"
#include "internal/platform/format/text.h"
#include "internal/server/service/service.h"

namespace qv::service {

namespace {

// Codes of the cluster that keep their meaning for users.
bool takenOverCode(std::string_view code) {
  // A code outside this list does not reach the user: clusterErr goes on to its later checks and
  // may end with an internal error.
  for (std::string_view c : {"taken", "conflict", "forbidden", "not_found", "validation",
                             "not_allowed", "unavailable", "limit_reached"}) {
    if (code == c) return true;
  }
  return false;
}

}  // namespace

// The pointer is borrowed from the payload inside err, so use it only while that payload is alive.
const CodedError* AsCodedError(const qv::Error& err) {
  const CodedErrorRef* ref = As<CodedErrorRef>(err);
  return ref != nullptr ? ref->coded.get() : nullptr;
}

std::string joinLimited(const std::vector<std::string>& items, std::size_t count) {
  std::string out;
  size_t n = std::min(items.size(), count);
  for (size_t i = 0; i < n; i++) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  if (items.size() > count) out += fmt::format(" and {} more", items.size() - count);
  return out;
}

qv::Error Service::clusterErr(std::string_view op, const qv::Error& err) const {
  if (!err) return {};
  // An error that already has its service form passes unchanged, so applying clusterErr twice
  // keeps the first code and message.
  if (AsError(err) != nullptr) return err;
  if (const CodedError* coded = AsCodedError(err)) {
    std::string code = coded->ServiceCode();
    if (takenOverCode(code)) {
      std::string msg(qv::TrimSpace(coded->ErrorText()));
      if (msg.empty()) msg = sentence(code);
      return newErr(code, std::move(msg), err);
    }
  }
  if (Is(err, store::ErrStaleUpdate)) {
    return newErr("conflict",
                  "Another change of this resource is in progress. Please try again in a moment.",
                  err);
  }
  if (Is(err, store::ErrNotFound)) return newErr("not_found", "Not found.", err);
  if (Is(err, ErrDeadlineExceeded)) {
    return newErr("unavailable",
                  "The control server did not get an answer in time. Please try again.", err);
  }
  return internal(op, err);
}

void Service::alert(const Context& ctx, std::string_view kind, std::string_view subject,
                    std::string_view detail) const {
  if (Alerts) {
    // Delivery goes on when the caller's request ends.
    Alerts->Alert(Context::Background(), kind, subject, detail);
    return;
  }
  log().Warn("security alert", {{"kind", kind}, {"subject", subject}, {"detail", detail}});
}

void Service::reservationsChanged(const Context& ctx, std::vector<std::string> hosts,
                                  std::vector<int> ports) const {
  if (hosts.empty() && ports.empty()) return;
  types::ReservationChange change{std::move(hosts), std::move(ports)};
  // A notification: never fails (see ClusterOps).
  (void)cluster().ReservationsChanged(Context::Background(), change);
}

rateGrant Service::reserveRate(std::string_view key, int64_t limit) {
  std::lock_guard lk(limitMu);
  Time t = now();
  auto& slot = limits[std::string(key)];
  if (!slot) slot = std::make_shared<rateWindow>();
  std::shared_ptr<rateWindow> w = slot;
  // Keeps times later than an hour ago and at most a minute ahead. A grant exactly an hour old is
  // dropped, and so are times far in the future after the clock was set back, which would
  // otherwise block the key for longer.
  std::erase_if(w->times, [&](Time at) {
    return !(at > t - std::chrono::hours(1) && at <= t + std::chrono::minutes(1));
  });
  // A refusal records nothing, so repeated attempts do not prolong the wait. Its undo is an empty
  // function and can still be called.
  if (limit <= 0 || static_cast<int64_t>(w->times.size()) >= limit) return {[] {}, false};
  w->times.push_back(t);
  // std::function can be copied; the shared flag makes all copies of undo count as one.
  auto used = std::make_shared<std::atomic<bool>>(false);
  // The closure shares ownership of the window but holds a bare pointer to the Service, so undo
  // must not be called after the Service is gone.
  return {[this, w, t, used] {
            if (used->exchange(true)) return;
            std::lock_guard lk2(limitMu);
            for (auto it = w->times.rbegin(); it != w->times.rend(); ++it) {
              if (*it == t) {
                // base() of a reverse iterator points one past its element, so next(it).base() is
                // the element itself.
                w->times.erase(std::next(it).base());
                return;
              }
            }
          },
          true};
}

}  // namespace qv::service
