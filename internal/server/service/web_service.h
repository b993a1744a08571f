// The Service as the website sees it: sign-up and login, the account pages,
// password reset, login links, the dashboard's tunnels, reservations and
// custom domains. The website includes this header, never service.h, so a
// change to another front end's operations does not rebuild it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/tasks/clock.h"
#include "internal/server/service/account_resources.h"
#include "internal/server/service/domain_hosts.h"
#include "internal/server/service/interfaces.h"
#include "internal/server/service/results.h"
#include "internal/server/store/records.h"

namespace qv::service {

class WebService : public AccountResources {
 public:
  virtual Result<SignupResult> Signup(const Context& ctx, std::string_view email,
                                      std::string_view name, std::string_view password) = 0;
  virtual Result<store::User> Authenticate(const Context& ctx, std::string_view email,
                                           std::string_view password) = 0;
  virtual qv::Error UpdateProfile(const Context& ctx, store::User* user, std::string_view name) = 0;
  virtual qv::Error ChangePassword(const Context& ctx, store::User* user, std::string_view current,
                                   std::string_view next) = 0;
  virtual qv::Error RequestPasswordReset(const Context& ctx, std::string_view email) = 0;
  virtual qv::Error ResetPassword(const Context& ctx, std::string_view token,
                                  std::string_view new_password) = 0;
  virtual Result<LoginLinkURL> ReissueLoginLink(const Context& ctx, const store::User* user,
                                                std::string_view redirect) = 0;
  virtual Result<ConsumedLoginLink> ConsumeLoginLink(const Context& ctx,
                                                     std::string_view token) = 0;
  virtual qv::Error StopTunnel(const Context& ctx, const store::User* user,
                               std::string_view tunnel_id) = 0;
  virtual boost::asio::awaitable<qv::Error> StopTunnelAsync(Context ctx,
                                                            std::shared_ptr<const store::User> user,
                                                            std::string tunnel_id) = 0;
  virtual Result<DomainHosts> ResolveTunnelDomain(const Context& ctx, std::string_view choice) = 0;
  virtual Result<std::vector<std::string>> TunnelDomainsForMeta(const Context& ctx) = 0;
  // Empty when there is nothing to say or the tunnel domain cannot be read.
  virtual std::string CNAMEWarning(const Context& ctx, const store::ReservedDomain& rec) = 0;
  // The failed on-demand certificate of a custom domain, if there is one.
  virtual std::optional<service::CertFailure> CertificateFailure(std::string_view host) const = 0;

  // The service's clock, and its mailer (a log mailer that reaches nobody
  // when none is set), for the pages that show times and mail settings.
  virtual const Clock& clock() const = 0;
  virtual std::shared_ptr<service::Mailer> mailer() const = 0;

 protected:
  ~WebService() = default;
};

}  // namespace qv::service
