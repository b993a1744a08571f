// The records of the accounts side of the database: plans, users, authtokens,
// web sessions, password resets, usage counters, tunnel records, audit
// entries and reservations. Plain values. Those that the edge nodes share
// (plans, usage days, reservations) live in the records package, which the
// wire protocol and the node use without the store; they are named here too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/tasks/clock.h"
#include "internal/server/records/records.h"

namespace qv::store {

using records::DefaultPlans;
using records::Plan;
using records::ReservedDomain;
using records::ReservedPort;
using records::UsageDay;

struct User {
  int64_t ID = 0;
  std::string Email;
  std::string Name;
  std::string PasswordHash;
  int64_t PlanID = 0;
  bool IsAdmin = false;
  std::string Status;
  Time CreatedAt{};
  Time LastLoginAt{};
  std::string ExternalID;
  Time SessionsRevokedAt{};
  std::string PlanAsserted;
  Time PlanAssertedAt{};
  std::optional<Time> PlanAssertedVersion;

  bool Active() const { return Status == "active"; }
  bool operator==(const User&) const = default;
};

// The part of an account that admission and authentication need.
struct UserAuthFact {
  int64_t UserID = 0;
  int64_t PlanID = 0;
  std::string Status;
  bool IsAdmin = false;
  Time SessionsRevokedAt{};
  bool operator==(const UserAuthFact&) const = default;
};

struct AuthToken {
  int64_t ID = 0;
  int64_t UserID = 0;
  std::string Name;
  std::string TokenHash;  // lower-case hex SHA-256 of the token, never the token
  std::string Prefix;
  Time CreatedAt{};
  Time LastUsedAt{};
  Time RevokedAt{};

  bool Revoked() const { return RevokedAt != Time{}; }
  bool operator==(const AuthToken&) const = default;
};

// A token's use to be recorded as its last (TouchAuthTokens).
struct AuthTokenUse {
  int64_t TokenID = 0;
  Time At{};
};

// An authtoken with its owner, as one read gives them. Owner.ID is 0 when the
// token's row names no existing user.
struct AuthTokenWithOwner {
  AuthToken Token;
  User Owner;
};

struct Session {
  std::string ID;  // digest of the cookie value
  int64_t UserID = 0;
  std::string CSRFToken;
  Time CreatedAt{};
  Time ExpiresAt{};
  std::string IP;
  std::string UserAgent;
  bool operator==(const Session&) const = default;
};

struct PasswordReset {
  std::string TokenHash;
  int64_t UserID = 0;
  Time ExpiresAt{};
  Time UsedAt{};

  bool Usable(Time now) const { return UsedAt == Time{} && now < ExpiresAt; }
  bool operator==(const PasswordReset&) const = default;
};

struct UserUsage {
  int64_t UserID = 0;
  std::string Email;
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  int64_t Requests = 0;
  std::string ExternalID;

  int64_t Total() const { return BytesIn + BytesOut; }
  bool operator==(const UserUsage&) const = default;
};

// Sums of the three counters over a range.
struct UsageTotals {
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  int64_t Requests = 0;
  bool operator==(const UsageTotals&) const = default;
};

struct TunnelRecord {
  int64_t ID = 0;
  std::string TunnelID;
  int64_t UserID = 0;
  std::string Name;
  std::string Proto;
  std::string PublicURL;
  std::string LocalAddr;
  std::string ClientIP;
  std::string ClientVersion;
  Time StartedAt{};
  Time EndedAt{};
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  int64_t Requests = 0;
  std::string ServerID;
  std::string SessionID;

  bool Active() const { return EndedAt == Time{}; }
  bool operator==(const TunnelRecord&) const = default;
};

// The end of a tunnel record: when it ended and its final counters.
struct TunnelEnd {
  std::string TunnelID;
  int64_t UserID = 0;  // 0 matches any user
  Time EndedAt{};      // zero means now
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  int64_t Requests = 0;
};

// The outcome of a batched deletion: rows deleted so far and the error that
// stopped it, if any.
struct PruneResult {
  int64_t Deleted = 0;
  Error Err;
};

struct AuditEntry {
  int64_t ID = 0;
  int64_t ActorID = 0;
  std::string ActorEmail;
  std::string Action;
  std::string Target;
  std::string Detail;
  Time CreatedAt{};
  bool operator==(const AuditEntry&) const = default;
};

}  // namespace qv::store
