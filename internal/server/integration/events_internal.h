// The parts of the webhook events that the dispatcher and its tests share:
// the system-event table, the value rules and the body record.
#pragma once

#include <boost/json/value.hpp>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/json/json.h"
#include "internal/server/integration/dispatcher.h"

namespace qv::integration {

// The data keys of each system event type.
const std::map<std::string, std::vector<std::string>, std::less<>>& systemEventKeys();
// The JSON value of one key of a system event (v null when not supplied).
boost::json::value systemValue(std::string_view key, const EventValue* v);

struct webhookBodyRecord {
  std::string ID;
  std::string Type;
  std::string CreatedAt;
  std::map<std::string, boost::json::value> Data;
};
QV_JSON_FIELDS(webhookBodyRecord, QV_FIELD(ID, "id"), QV_FIELD(Type, "type"),
               QV_FIELD(CreatedAt, "created_at"), QV_FIELD(Data, "data"))

// The compact body of an event created at `created` (whole seconds, UTC).
Result<std::string> webhookBody(std::string_view id, std::string_view type, Time created,
                                const std::map<std::string, boost::json::value>& data);

}  // namespace qv::integration
