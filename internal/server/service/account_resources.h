// The operations on a customer's own resources that three front ends share
// (the website, the REST API and the Integration API): authtokens,
// reserved subdomains and TCP addresses, custom domains and the month's
// usage. Each front end's view of the Service extends this one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/server/service/custom_domains.h"
#include "internal/server/service/domain_hosts.h"
#include "internal/server/service/errors.h"
#include "internal/server/service/results.h"
#include "internal/server/service/usage_summary.h"
#include "internal/server/store/records.h"

namespace qv::service {

class AccountResources {
 public:
  virtual Result<CreatedToken> CreateAuthToken(const Context& ctx, const store::User* user,
                                               std::string_view name) = 0;
  virtual qv::Error RevokeAuthToken(const Context& ctx, const store::User* user,
                                    int64_t token_id) = 0;
  virtual Result<store::ReservedDomain> ReserveSubdomainOn(const Context& ctx,
                                                           const store::User* user,
                                                           std::string_view input,
                                                           std::string_view domain) = 0;
  virtual qv::Error DeleteReservedDomain(const Context& ctx, const store::User* user,
                                         int64_t id) = 0;
  virtual Result<store::ReservedPort> ReserveTCPPortOn(const Context& ctx, const store::User* user,
                                                       int port, std::string_view domain) = 0;
  virtual qv::Error ReleaseTCPPort(const Context& ctx, const store::User* user, int64_t id) = 0;
  virtual Result<store::ReservedDomain> AddCustomDomainOn(const Context& ctx,
                                                          const store::User* user,
                                                          std::string_view input,
                                                          std::string_view domain) = 0;
  virtual Result<store::ReservedDomain> VerifyCustomDomain(const Context& ctx,
                                                           const store::User* user, int64_t id) = 0;
  // Empty for kinds other than "custom"; an error when the tunnel domain cannot be read.
  virtual Result<DNSInstructions> DomainInstructions(const store::ReservedDomain& rec) = 0;
  // The configured domain for an empty or unknown ID; an error when the store fails.
  virtual Result<DomainHosts> DomainHostsByID(const Context& ctx, std::string_view id) = 0;
  virtual Result<std::string> TCPAddress(const Context& ctx, const store::ReservedPort* port) = 0;
  virtual Result<service::UsageSummary> UsageSummary(const Context& ctx,
                                                     const store::User* user) = 0;

 protected:
  ~AccountResources() = default;
};

}  // namespace qv::service
