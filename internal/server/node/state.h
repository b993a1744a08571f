// The node's state files: four small JSON files in `state` under the data
// directory that carry what the node must remember across a restart. Parts
// of the node mark a file dirty; the store rewrites each dirty file at most
// once per debounce window (and once more at close), atomically. It knows
// nothing of their contents: each file has a provider registered by the
// application. Locks: `mu` guards the providers, the dirty set, the timer
// and closed; `writeMu` serialises file writes; providers run with neither.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/errors/time.h"
#include "internal/platform/json/json.h"
#include "internal/platform/log/log.h"
#include "internal/server/clusterproto/messages.h"

namespace qv::node {

// ---- The records of the four files -----------------------------------------

struct nodeState {
  std::string CPEpoch;
  std::vector<clusterproto::TicketKey> TicketKeys;
  clusterproto::DomainSet Domains;
  clusterproto::NodeSettings Settings;
  std::string AdminState;
  int64_t ClockOffsetMS = 0;
  int64_t UsageLost = 0;
  bool CPFreshChallenge = false;
  Time SavedAt;
  bool operator==(const nodeState&) const = default;
};
QV_JSON_FIELDS(nodeState, QV_FIELD_OMITEMPTY(CPEpoch, "cp_epoch"),
               QV_FIELD_OMITEMPTY(TicketKeys, "ticket_keys"), QV_FIELD(Domains, "domains"),
               QV_FIELD(Settings, "settings"), QV_FIELD_OMITEMPTY(AdminState, "admin_state"),
               QV_FIELD_OMITEMPTY(ClockOffsetMS, "clock_offset_ms"),
               QV_FIELD_OMITEMPTY(UsageLost, "usage_lost"),
               QV_FIELD_OMITEMPTY(CPFreshChallenge, "cp_fresh_challenge"),
               QV_FIELD(SavedAt, "saved_at"))

// Both lists are written as [] when empty.
struct mirrorState {
  uint64_t Version = 0;
  std::vector<clusterproto::HostReservation> Hosts;
  std::vector<clusterproto::PortReservation> Ports;
  bool operator==(const mirrorState&) const = default;
};
QV_JSON_FIELDS(mirrorState, QV_FIELD(Version, "version"), QV_FIELD(Hosts, "hosts"),
               QV_FIELD(Ports, "ports"))

struct persistedUser {
  int64_t UserID = 0;
  std::string Status;
  clusterproto::PlanSnapshot Plan;
  bool HasPlan = false;
  Time SessionsRevokedAt;
  uint64_t Version = 0;
  bool Live = false;
  Time IdleSince;
  std::string Month;
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  uint64_t TotalsVersion = 0;
  bool TotalsKnown = false;
  std::map<std::string, uint64_t> AsOf;
  int64_t Share = 0;
  bool ShareKnown = false;
  Time NegativeSince;
  int64_t CutUsage = 0;
  bool CutKnown = false;
  bool operator==(const persistedUser&) const = default;
};
QV_JSON_FIELDS(persistedUser, QV_FIELD(UserID, "user_id"), QV_FIELD(Status, "status"),
               QV_FIELD(Plan, "plan"), QV_FIELD(HasPlan, "has_plan"),
               QV_FIELD(SessionsRevokedAt, "sessions_revoked_at"), QV_FIELD(Version, "version"),
               QV_FIELD_OMITEMPTY(Live, "live"), QV_FIELD(IdleSince, "idle_since"),
               QV_FIELD_OMITEMPTY(Month, "month"), QV_FIELD_OMITEMPTY(BytesIn, "bytes_in"),
               QV_FIELD_OMITEMPTY(BytesOut, "bytes_out"),
               QV_FIELD_OMITEMPTY(TotalsVersion, "totals_version"),
               QV_FIELD_OMITEMPTY(TotalsKnown, "totals_known"), QV_FIELD_OMITEMPTY(AsOf, "as_of"),
               QV_FIELD_OMITEMPTY(Share, "share"), QV_FIELD_OMITEMPTY(ShareKnown, "share_known"),
               QV_FIELD(NegativeSince, "negative_since"),
               QV_FIELD_OMITEMPTY(CutUsage, "cut_usage"), QV_FIELD_OMITEMPTY(CutKnown, "cut_known"))

// users is null while the cache holds no user.
struct usersState {
  std::string CPInstance;
  bool Cut = false;
  Time CutAt;
  std::optional<std::vector<persistedUser>> Users;
  bool operator==(const usersState&) const = default;
};
QV_JSON_FIELDS(usersState, QV_FIELD_OMITEMPTY(CPInstance, "cp_instance"),
               QV_FIELD_OMITEMPTY(Cut, "cut"), QV_FIELD(CutAt, "cut_at"),
               QV_FIELD(Users, "users"))

struct reclaimState {
  Time SavedAt;
  std::vector<clusterproto::ReclaimEntry> Entries;
  bool operator==(const reclaimState&) const = default;
};
QV_JSON_FIELDS(reclaimState, QV_FIELD(SavedAt, "saved_at"), QV_FIELD(Entries, "entries"))

// ---- Timers ----------------------------------------------------------------

// A pending one-shot timer; Stop cancels it when it has not fired yet.
class stateTimer {
 public:
  virtual ~stateTimer() = default;
  virtual void Stop() = 0;
};
// Starts a one-shot timer that calls fn (which may block on file writes)
// after d. The node's runs fn on the blocking pool; tests drive a fake clock.
using stateAfterFunc =
    std::function<std::shared_ptr<stateTimer>(std::chrono::nanoseconds, std::function<void()>)>;

// ---- The store -------------------------------------------------------------

class stateStore {
 public:
  // A provider encodes the file's current value.
  using Provider = std::function<Result<std::string>()>;

  // Creates dir (0700, parents included): "node: create state directory: %w".
  static Result<std::unique_ptr<stateStore>> New(const std::string& dir,
                                                 std::chrono::nanoseconds debounce,
                                                 log::Logger log, stateAfterFunc after);
  ~stateStore();

  template <class T>
  void registerValue(const std::string& name, std::function<T()> value) {
    registerProvider(name, [value = std::move(value)]() { return json::Marshal(value()); });
  }
  void registerProvider(const std::string& name, Provider p);
  void markDirty(const std::string& name);
  Error flush();
  Error close();

  template <class T>
  Error write(const std::string& name, const T& value) {
    auto body = json::Marshal(value);
    if (!body.ok()) return Wrapf(body.error(), "encode {}", name);
    return writeEncoded(name, *body);
  }
  // found = false without error when the file does not exist.
  template <class T>
  Result<bool> load(const std::string& name, T& out) {
    auto data = readFile(name);
    if (!data.ok()) return data.error();
    if (!*data) return false;
    if (Error e = json::Unmarshal(**data, out)) return Wrapf(e, "decode {}", name);
    return true;
  }

  const std::string& dir() const { return dir_; }

 private:
  stateStore() = default;
  Error writeEncoded(const std::string& name, const std::string& body);
  Result<std::optional<std::string>> readFile(const std::string& name);

  std::string dir_;
  std::chrono::nanoseconds debounce_{};
  log::Logger log_;
  stateAfterFunc after_;
  std::mutex mu_;
  std::map<std::string, Provider> providers_;
  std::set<std::string> dirty_;
  std::shared_ptr<stateTimer> timer_;
  bool closed_ = false;
  std::mutex writeMu_;
};

}  // namespace qv::node
