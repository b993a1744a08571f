// The DNS records a tunnel domain needs and the states a check stores for
// them in the domain's "dns_state".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/json/json.h"

namespace qv::domainops {

struct RecordSpec {
  std::string Type;  // "A" or "AAAA"
  std::string Name;
  std::string Value;  // canonical address text; empty when unknown
};

struct RecordState {
  std::string Type;
  std::string Name;
  std::string Value;
  std::string Status;  // "ok", "wrong" or "missing"
  bool Managed = false;
  std::string RecordID;
  // What the resolver answered for the record's family at the last check
  // (canonical text, in its order): with "wrong", where the record points
  // instead. Written only when not empty.
  std::vector<std::string> Answers;
  bool operator==(const RecordState&) const = default;
};
QV_JSON_FIELDS(RecordState, QV_FIELD(Type, "type"), QV_FIELD(Name, "name"),
               QV_FIELD(Value, "value"), QV_FIELD(Status, "status"),
               QV_FIELD(Managed, "managed"), QV_FIELD(RecordID, "record_id"),
               QV_FIELD_OMITEMPTY(Answers, "answers"))

// The states of a "dns_state" text; blank text gives none.
Result<std::vector<RecordState>> ParseDNSState(std::string_view text);
// The "dns_state" text of the states ("[]" for none).
Result<std::string> encodeStates(const std::vector<RecordState>& states);
// The first state of that type and name (case-insensitive), or nullptr.
const RecordState* findState(const std::vector<RecordState>& states, std::string_view type,
                             std::string_view name);
// Same length, and every new state has an old one of its type and name with
// exactly its value.
bool sameTargets(const std::vector<RecordState>& old_states,
                 const std::vector<RecordState>& new_states);
// Text helpers of the package.
bool equalFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
std::string trimText(std::string_view s);                 // white space off both ends

// "A" plus one space plus the name.
inline std::string recordKey(std::string_view type, std::string_view name) {
  return std::string(type) + " " + std::string(name);
}

}  // namespace qv::domainops
