// The JSON column formats of the cluster tables, written and read with the
// platform codec: a syntax check for texts the store keeps opaque (webhook
// payloads, DNS state), the rotation log (an array of Unix seconds) and the
// server warnings (objects "code", "since", "detail" in this order).
#include "internal/platform/format/text.h"
#include "internal/platform/json/json.h"
#include "internal/server/store/cluster_internal.h"
#include "internal/server/store/store_core.h"
#include "internal/server/store/store_internal.h"

namespace qv::store {

namespace {

// One element of the warnings column as stored.
struct storedWarning {
  std::string Code;
  int64_t Since = 0;  // Unix seconds, 0 for none
  std::string Detail;
};
QV_JSON_FIELDS(storedWarning, QV_FIELD(Code, "code"), QV_FIELD(Since, "since"),
               QV_FIELD(Detail, "detail"));

}  // namespace

bool validJSON(std::string_view s) { return !json::Valid(s); }

std::string encodeRotationLog(const std::vector<Time>& log) {
  std::vector<int64_t> secs;
  secs.reserve(log.size());
  for (Time t : log) secs.push_back(unixSeconds(t));
  auto text = json::Marshal(secs);
  // An array of integers always encodes.
  return text.ok() ? *text : std::string("[]");
}

Result<std::vector<Time>> decodeRotationLog(std::string_view s) {
  std::vector<Time> out;
  std::string t = std::string(qv::TrimASCIISpace(s));
  if (t.empty()) return out;
  std::vector<int64_t> secs;
  if (Error e = json::Unmarshal(t, secs)) return Wrap(e, "store: decode rotation log");
  out.reserve(secs.size());
  for (int64_t v : secs) out.push_back(fromUnix(v));
  return out;
}

Result<std::string> encodeWarnings(const std::vector<ServerWarning>& w) {
  std::vector<storedWarning> list;
  list.reserve(w.size());
  for (const ServerWarning& x : w) {
    if (std::string(qv::TrimASCIISpace(x.Code)).empty())
      return Error::New("store: server warning code is required");
    list.push_back({x.Code, isZero(x.Since) ? 0 : unixSeconds(x.Since), x.Detail});
  }
  auto text = json::Marshal(list);
  if (!text.ok()) return Wrap(text.error(), "store: encode warnings");
  return *text;
}

Result<std::vector<ServerWarning>> decodeWarnings(std::string_view s) {
  std::vector<ServerWarning> out;
  std::string t = std::string(qv::TrimASCIISpace(s));
  if (t.empty()) return out;
  std::vector<storedWarning> list;
  if (Error e = json::Unmarshal(t, list)) return Wrap(e, "store: decode server warnings");
  out.reserve(list.size());
  for (const storedWarning& x : list) {
    out.push_back({x.Code, x.Detail, x.Since == 0 ? Time{} : fromUnix(x.Since)});
  }
  return out;
}

}  // namespace qv::store
