// The records that the control server shares with its edge nodes: plans,
// usage days and reservations travel in the cluster protocol, and a node
// keeps them without a database. Plain values; the control server's store
// reads and writes them (and names them store::Plan and so on), the wire
// protocol and the node use them from here without the store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/tasks/clock.h"
#include "internal/proto/messages.h"

namespace qv::records {

// "store: not found": what a look-up of a record that does not exist
// answers, whether the store or a node's mirror of it answered. Tested with
// Is through wrapping.
extern const Error ErrNotFound;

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

struct UsageDay {
  int64_t UserID = 0;
  std::string Day;  // YYYY-MM-DD, UTC
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  int64_t Requests = 0;

  int64_t Total() const { return BytesIn + BytesOut; }
  bool operator==(const UsageDay&) const = default;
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

}  // namespace qv::records
