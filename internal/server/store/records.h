// The records of the accounts side of the database: plans, users, authtokens,
// web sessions, password resets, usage counters, tunnel records, audit
// entries and reservations. Plain values; the edge node uses them without a
// database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/tasks/clock.h"
#include "internal/proto/messages.h"

namespace qv::store {

struct Plan {
  int64_t ID = 0;
  std::string Slug;
  std::string Name;
  std::string Description;
  int64_t PriceCents = 0;
  std::string Currency;
  int MaxTunnels = 0;
  int MaxTCPTunnels = 0;
  int MaxReservedSubdomains = 0;
  int MaxReservedTCPPorts = 0;
  int MaxCustomDomains = 0;
  int64_t BandwidthMonthlyBytes = 0;
  int64_t BandwidthRateBps = 0;
  int RequestsPerMinute = 0;
  int MaxConnsPerTunnel = 0;
  bool ShowInterstitial = false;
  bool IsDefault = false;
  bool IsPublic = false;
  int SortOrder = 0;
  Time CreatedAt{};
  Time UpdatedAt{};

  bool AllowsTCP() const { return MaxTCPTunnels > 0; }
  bool AllowsCustomDomains() const { return MaxCustomDomains > 0; }
  bool IsFree() const { return PriceCents == 0; }
  // The agent protocol's view of the plan (reserved TCP ports and
  // connections per tunnel are not part of it).
  proto::PlanLimits Limits() const;
  bool operator==(const Plan&) const = default;
};

// The built-in plans "free" (the default), "pro" and "business", with ID 0
// and zero times; a new list on each call.
std::vector<Plan> DefaultPlans();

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

struct UsageDay {
  int64_t UserID = 0;
  std::string Day;  // YYYY-MM-DD, UTC
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  int64_t Requests = 0;

  int64_t Total() const { return BytesIn + BytesOut; }
  bool operator==(const UsageDay&) const = default;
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

struct ReservedDomain {
  int64_t ID = 0;
  int64_t UserID = 0;
  std::string Kind;  // "subdomain" or "custom"
  std::string Hostname;
  std::string VerificationToken;
  Time VerifiedAt{};
  Time CreatedAt{};
  std::string TunnelDomainID;
  uint64_t Version = 0;

  bool Verified() const { return VerifiedAt != Time{}; }
  bool operator==(const ReservedDomain&) const = default;
};

struct ReservedPort {
  int64_t ID = 0;
  int64_t UserID = 0;
  int Port = 0;
  Time CreatedAt{};
  std::string TunnelDomainID;
  uint64_t Version = 0;
  bool operator==(const ReservedPort&) const = default;
};

}  // namespace qv::store
