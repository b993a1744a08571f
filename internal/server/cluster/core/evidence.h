// The control server's record, in memory only, of which agent sessions each
// edge node has open and on which days each user had sessions on each
// server. What a node says about a user is believed only as far as this
// backs it: tunnel admissions and starts, usage rows, plan requests and the
// choice of the nodes that hear a user's updates.
//
// Locking: one read-write mutex guards the three maps; questions share it,
// changes take it alone; nothing is called out while it is held.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/errors/time.h"
#include "internal/server/store/cluster_records.h"

namespace qv::cluster {

extern const Error ErrSessionIDInUse;       // "cluster: session id already in use"
extern const Error ErrTooManyOpenSessions;  // "cluster: too many open sessions"

struct evSession {
  std::string ID;
  std::string ServerID;
  int64_t UserID = 0;
  Time Start{};
  int64_t IssuedAt = 0;  // Unix seconds
  std::string CredentialID;
  std::string Kind;  // "ticket" or "resume"
  std::string Domain;
  std::string Email;
  std::string ClientIP;
  std::string Version;
  std::string OS;
  bool Redeemed = false;
  bool operator==(const evSession&) const = default;
};

// The stored row of a node's agent session: a redemption's and a
// reconciled snapshot's alike.
store::NodeSession nodeSessionRow(const evSession& s);

// Whole days since 1970-01-01 UTC, rounded down.
int32_t dayNumber(Time t);

class evidence {
 public:
  // Bounds of 0 or less mean none. ErrSessionIDInUse or
  // ErrTooManyOpenSessions; a refusal changes nothing.
  Error openLimited(int per_credential, int per_server_user, int per_server, const evSession& s);
  // user_id 0 or less: any user. node_end may be zero.
  std::pair<evSession, bool> close(std::string_view server_id, std::string_view session_id,
                                   int64_t user_id, Time node_end, Time now);
  // keep null: every session of the server.
  std::vector<evSession> closeServer(std::string_view server_id,
                                     const std::set<std::string, std::less<>>* keep, Time now);
  std::pair<evSession, bool> session(std::string_view session_id) const;
  std::pair<evSession, bool> sessionOn(std::string_view server_id, std::string_view session_id,
                                       int64_t user_id) const;
  bool Authorized(std::string_view server_id, int64_t user_id) const;
  // day: "YYYY-MM-DD".
  bool AuthorizedDay(std::string_view server_id, int64_t user_id, std::string_view day,
                     Time now) const;
  Time lastActive(std::string_view server_id, int64_t user_id, Time now) const;
  std::vector<int64_t> usersOn(std::string_view server_id) const;
  std::vector<std::string> serversOf(int64_t user_id) const;
  // server_id empty: every server. Ordered by session ID.
  std::vector<evSession> openSessions(std::string_view server_id) const;
  void seed(const std::vector<store::NodeSession>& rows);
  void prune(Time now);

  // The open sessions of a server (for tests and the anti-entropy check).
  int openOn(std::string_view server_id) const;

 private:
  struct dayRange {
    int32_t from = 0;
    int32_t to = 0;
  };
  struct evKey {
    std::string server;
    int64_t user = 0;
    auto operator<=>(const evKey&) const = default;
  };
  struct evEntry {
    std::map<std::string, evSession, std::less<>> open;
    std::vector<dayRange> ranges;
    Time lastEnd{};
  };

  static void addRange(evEntry& e, int32_t from, int32_t to);
  void endLocked(const evSession& s, Time end);

  mutable std::shared_mutex mu_;
  std::map<evKey, evEntry> entries_;
  std::map<std::string, evSession, std::less<>> sessions_;
  std::map<std::string, int, std::less<>> perServer_;
};

}  // namespace qv::cluster
