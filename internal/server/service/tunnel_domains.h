// Tunnel domains as staff see and change them: the view with its status, the
// address records it needs and their state, the certificate; the inputs of
// create and update. The operations are methods of Service (service.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/client.h"
#include "internal/platform/tasks/clock.h"
#include "internal/server/service/interfaces.h"
#include "internal/server/store/store.h"

namespace qv::service {

// Cloudflare's documented API endpoint; Service::CloudflareAPIBase replaces it.
inline constexpr std::string_view kCloudflareAPIBase = "https://api.cloudflare.com";

struct DNSRecord {
  std::string Type;  // "A" or "AAAA"
  std::string Name;
  std::string Value;
  std::string Status;  // "ok", "missing" or "wrong"
  // The addresses DNS answered at the last check (of the record's family).
  std::vector<std::string> Answers;
  bool operator==(const DNSRecord&) const = default;
};

// A move of the domain to another server, as operators follow it.
struct TunnelDomainMove {
  // "waiting_for_dns": started, DNS does not point at the target yet;
  // "dns_ok": started, DNS points at the target and the hold runs;
  // "flipped": the target serves, the old server hands over.
  std::string State;
  std::string FromServerID;  // the old server
  Time StartedAt{};
  int64_t WaitingSeconds = 0;  // since the start, while not flipped
  Time DNSCheckedAt{};
  Time DNSOKSince{};
  Time FlippedAt{};
  std::string Message;  // a finished sentence or two for staff
  bool operator==(const TunnelDomainMove&) const = default;
};

struct CertificateView {
  std::string Status;  // "none" when the record has none
  std::string Issuer;
  Time ExpiresAt{};
  std::string Error;
  bool operator==(const CertificateView&) const = default;
};

struct TunnelDomainView {
  store::TunnelDomain TunnelDomain;  // never carries the sealed token
  std::string ServerName;
  std::string ServingServerID;
  std::string Status;  // "disabled", "pending_dns" or "active"
  std::vector<DNSRecord> DNSRecords;
  CertificateView Certificate;
  std::optional<TunnelDomainMove> Move;  // only while the domain moves
};

// The move state of a moving domain (none for one that is not moving), from
// its row and its record view; the names of the two servers for the text.
std::optional<TunnelDomainMove> MoveOf(const store::TunnelDomain& d,
                                       const std::vector<DNSRecord>& records,
                                       std::string_view from_name, std::string_view to_name,
                                       Time now);

// One element of a domain's stored DNS state.
struct dnsStateRecord {
  std::string Type;
  std::string Name;
  std::string Value;
  std::string Status;
  std::vector<std::string> Answers;
  bool operator==(const dnsStateRecord&) const = default;
};

struct TunnelDomainInput {
  std::string Domain;
  std::string ServerID;
  std::string DNSProvider;
  std::string CloudflareAPIToken;
  bool IsDefault = false;
};

// Absent fields change nothing.
struct TunnelDomainPatch {
  std::optional<std::string> ServerID;  // move the domain to that server
  std::optional<bool> IsDefault;
  std::optional<std::string> CloudflareAPIToken;
  std::optional<bool> Enabled;
};

// "disabled", "pending_dns" or "active" for the record under the TLS mode of
// its serving server.
std::string TunnelDomainStatus(const store::TunnelDomain& d, std::string_view tls_mode);
// The records of a stored DNS state; empty for empty or malformed text.
std::vector<dnsStateRecord> parseDNSState(std::string_view text);
// A new domain's name, normalised, or a "validation" error.
Result<std::string> normalizeTunnelDomain(std::string_view text);
// A protected-name refusal as a "conflict" error with its own sentence.
qv::Error protectedErr(const qv::Error& err);
// The host of a URL (no port, no brackets); empty without a scheme.
std::string urlHost(std::string_view url);
// RFC 3339 in UTC; "unknown" for the zero time.
std::string formatTime(Time t);

using platform::http::ClientDoer;

// The client of the Cloudflare token check: 5 seconds, redirects answered as
// they come, answers cut to 64 KiB by the caller. `ca_pem` replaces the
// system's roots (tests).
std::shared_ptr<HTTPDoer> NewCloudflareDoer(std::string ca_pem = {});

}  // namespace qv::service
