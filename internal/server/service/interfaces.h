// The collaborators that the service layer declares and others implement:
// mail, webhook events, the agent-key cache, DNS look-ups and outbound HTTP.
// All calls are synchronous: service operations run on the blocking pool.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/http/client.h"
#include "internal/server/netguard/netguard.h"
#include "internal/server/store/records.h"

namespace qv::service {

// Sends one plain-text mail.
class Mailer {
 public:
  virtual ~Mailer() = default;
  virtual qv::Error Send(const Context& ctx, std::string_view to, std::string_view subject,
                         std::string_view body) = 0;
};

// Optional on a Mailer: true when mail handed to it reaches no person.
class NobodyMailer {
 public:
  virtual ~NobodyMailer() = default;
  virtual bool ReachesNobody() const = 0;
  // Why mail is off and which settings turn it on, in words for the
  // operator (the start-up banner, the admin overview, the log line of a
  // refused reset); empty when there is nothing to say.
  virtual std::string MailOffNotice() const { return std::string(); }
};

// Queues a webhook event about a user linked to the cloud service.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Emit(const Context& ctx, const store::User& user, std::string_view event_type,
                    const std::map<std::string, std::string>& data) = 0;
};

// Drops cached agent-key verifications of a user.
class KeyCache {
 public:
  virtual ~KeyCache() = default;
  virtual void ForgetUser(int64_t user_id) = 0;
};

// CNAME and TXT look-ups for custom domains.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual Result<std::string> LookupCNAME(const Context& ctx, std::string_view host) = 0;
  virtual Result<std::vector<std::string>> LookupTXT(const Context& ctx, std::string_view name) = 0;
};

// Address look-ups of install host names.
class IPResolver {
 public:
  virtual ~IPResolver() = default;
  virtual Result<std::vector<netguard::Addr>> LookupIPAddr(const Context& ctx,
                                                           std::string_view host) = 0;
};

// A custom domain's on-demand certificate that could not be obtained: the
// CA's error, when it failed last and from when it is tried again (at the
// first handshake after that).
struct CertFailure {
  std::string Host;
  std::string Error;
  Time FailedAt;
  Time RetryAt;
  int Failures = 0;  // in a row
};

// The certificate manager's on-demand certificates as far as the service
// layer shows and steers them. Calls are quick and never block.
class OnDemandCerts {
 public:
  virtual ~OnDemandCerts() = default;
  virtual std::optional<CertFailure> Failure(std::string_view host) = 0;
  // The latest failure first.
  virtual std::vector<CertFailure> Failures() = 0;
  // A definite change of the host (verified again): its next handshake may
  // order at once, never before the CA's Retry-After. False when the host
  // has no failure.
  virtual bool Retry(std::string_view host) = 0;
};

// One outbound HTTP call (the HTTP layer's interface).
using HTTPDoer = platform::http::HTTPDoer;

}  // namespace qv::service
