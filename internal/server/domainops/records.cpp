/*
 * Converts DNS record states to and from JSON text and compares two sets of them. sameTargets
 * looks up each new state through findState, which matches type and name with equalFold, so these
 * may differ in letter case while values must agree byte for byte.
 */
#include "internal/server/domainops/records.h"

#include <strings.h>

namespace qv::domainops {

bool equalFold(std::string_view a, std::string_view b) {
  // Views need no terminating NUL; equal sizes, tested first, keep strncasecmp inside both.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string trimText(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

Result<std::vector<RecordState>> ParseDNSState(std::string_view text) {
  size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return std::vector<RecordState>{};
  std::vector<RecordState> out;
  if (Error err = json::Unmarshal(text, out)) return Wrap(err, "domainops: decoding dns state");
  return out;
}

Result<std::string> encodeStates(const std::vector<RecordState>& states) {
  return json::Marshal(states);
}

const RecordState* findState(const std::vector<RecordState>& states, std::string_view type,
                             std::string_view name) {
  for (const auto& s : states) {
    // The pointer leads into the caller's vector and dangles once that reallocates or dies.
    if (equalFold(s.Type, type) && equalFold(s.Name, name)) return &s;
  }
  return nullptr;
}

bool sameTargets(const std::vector<RecordState>& old_states,
                 const std::vector<RecordState>& new_states) {
  // Order is ignored, and so are Status, Managed, RecordID and Answers.
  if (old_states.size() != new_states.size()) return false;
  for (const auto& n : new_states) {
    const RecordState* o = findState(old_states, n.Type, n.Name);
    if (!o || o->Value != n.Value) return false;
  }
  return true;
}

}  // namespace qv::domainops
