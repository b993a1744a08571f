// The website's one request handler and the frame functions every page of
// the package shares.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/handler.h"
#include "internal/platform/http/router.h"
#include "internal/platform/log/log.h"
#include "internal/platform/template/record.h"
#include "internal/server/store/records.h"
#include "internal/server/ui/page.h"
#include "internal/server/ui/renderer.h"
#include "internal/server/web/flash.h"
#include "internal/server/web/guards.h"
#include "internal/server/web/views.h"
#include "internal/server/web/web.h"

namespace qv::service {
struct UsageSummary;
}

namespace qv::web {

namespace http = ::qv::platform::http;
namespace tmpl = ::qv::platform::tmpl;

// Fixed values of the website.
inline constexpr std::string_view kSupportEmail = "support@quorvane.com";
inline constexpr std::string_view kSalesEmail = "sales@quorvane.com";
// The agent URL the command-line client uses until it is pointed at a server.
inline constexpr std::string_view kDefaultAgentURL = "wss://connect.quorvane.com/_quorvane/tunnel";
inline constexpr std::string_view kPortalName = "Quorvane Cloud";
inline constexpr std::string_view kGenericError =
    "Something went wrong on our side. Please try again in a moment.";
inline constexpr std::string_view kUnreadableForm =
    "Your browser sent a form we could not read. Please try again.";
inline constexpr std::string_view kBusyFlash =
    "We are handling a lot of sign-ins right now. Please try again in a few seconds.";
inline constexpr std::size_t kMaxBody = 64 * 1024;
inline constexpr int kMinPassword = 8;
inline constexpr int kMaxPassword = 72;
inline constexpr int kMaxName = 100;

// The work after the password gate: called with the place (empty when none
// was had in time). It runs on the blocking pool after the wait, which is an
// await on the request's loop.
using gatedWork = std::function<void(gateSlot)>;

struct errorData {
  int Status = 0;
  std::string Title;
  std::string Message;
};
QV_JSON_FIELDS(errorData, QV_FIELD(Status, "Status"), QV_FIELD(Title, "Title"),
               QV_FIELD(Message, "Message"))

class handler : public std::enable_shared_from_this<handler> {
 public:
  std::shared_ptr<const config::Config> cfg;
  std::shared_ptr<store::Store> st;
  std::shared_ptr<auth::Manager> auth;
  std::shared_ptr<service::WebService> svc;
  std::shared_ptr<types::Directory> dir;
  log::Logger log;
  std::shared_ptr<ui::Renderer> render;
  std::unique_ptr<flashCodec> flash;
  std::unique_ptr<secretStore> secrets;
  // The install-script templates (downloads_scripts.cpp).
  std::shared_ptr<const tmpl::Set> scripts;
  const Clock* clock = &SystemClock();
  Time now() const { return clock->Now(); }
  std::unique_ptr<failureLimiter> accountFails;
  std::shared_ptr<passwordGate> pwGate;

  // ---- frame ----
  std::shared_ptr<http::Router> routes();
  bool page(http::ResponseWriter& w, const http::Request& r, int status, std::string_view name,
            std::string_view title, std::string_view section, std::string_view active,
            const store::Plan* plan, std::vector<ui::Flash> extra, tmpl::Value data);
  void errorPage(http::ResponseWriter& w, const http::Request& r, int status,
                 std::string_view title, std::string_view message);
  void notFound(http::ResponseWriter& w, const http::Request& r);
  void serverError(http::ResponseWriter& w, const http::Request& r, std::string_view what,
                   const Error& err);
  void redirect(http::ResponseWriter& w, const http::Request& r, std::string_view target,
                std::vector<ui::Flash> flashes);
  ui::Flash errorFlash(const http::Request& r, std::string_view what, const Error& err);
  std::pair<int, ui::Flash> formError(const http::Request& r, std::string_view what,
                                      const Error& err);
  void logFailure(const http::Request& r, std::string_view what, const Error& err);
  std::string dashBase() const;
  std::string exampleURL() const;
  std::string addServerCommand() const;
  installInfo install() const;
  Result<std::pair<store::User, store::Plan>> userPlan(const http::Request& r);
  std::string portalURL() const;
  std::string portalHost() const;
  // No mail leaves the server, so a reset link would reach nobody.
  bool resetOff() const;
  std::string signupURL() const;
  bool signupOpen() const;
  std::optional<oneTimeToken> takeToken(const http::Request& r);
  // Puts a taken token back when the page that took it failed.
  void putBackToken(const http::Request& r, const store::User& u,
                    const std::optional<oneTimeToken>& taken);
  // Hands work to the password gate: the request's wrapper waits for a place
  // after the synchronous handler returned, then runs the work.
  void withPasswordGate(const http::Request& r, gatedWork work);

  // ---- account pages ----
  void authPage(http::ResponseWriter& w, const http::Request& r, int status,
                std::string_view name, std::string_view title, std::string_view active,
                tmpl::Value data, std::vector<ui::Flash> flashes);
  void renderSignup(http::ResponseWriter& w, const http::Request& r, int status,
                    std::string_view email, std::string_view name, std::vector<ui::Flash> fl);
  void renderLogin(http::ResponseWriter& w, const http::Request& r, int status,
                   std::string_view email, std::string_view next, std::vector<ui::Flash> fl);
  void renderForgot(http::ResponseWriter& w, const http::Request& r, int status,
                    std::string_view email, bool sent, std::vector<ui::Flash> fl);
  void renderReset(http::ResponseWriter& w, const http::Request& r, int status,
                   std::string_view token, std::vector<ui::Flash> fl);
  // Whether the reset token can still be used; `used` (when given) tells
  // whether it is a known token that was used already.
  bool resetUsable(const http::Request& r, std::string_view token, bool* used = nullptr);
  void signupForm(http::ResponseWriter& w, const http::Request& r);
  void signupSubmit(http::ResponseWriter& w, const http::Request& r);
  void loginForm(http::ResponseWriter& w, const http::Request& r);
  void loginSubmit(http::ResponseWriter& w, const http::Request& r);
  void logoutForm(http::ResponseWriter& w, const http::Request& r);
  void logout(http::ResponseWriter& w, const http::Request& r);
  void forgotForm(http::ResponseWriter& w, const http::Request& r);
  void forgotSubmit(http::ResponseWriter& w, const http::Request& r);
  void resetForm(http::ResponseWriter& w, const http::Request& r);
  void resetSubmit(http::ResponseWriter& w, const http::Request& r);
  void sso(http::ResponseWriter& w, const http::Request& r);
  void ssoConfirm(http::ResponseWriter& w, const http::Request& r, const store::User& current,
                  const store::User& target, std::string_view target_path);
  void ssoFailed(http::ResponseWriter& w, const http::Request& r, const Error& err);

  // ---- dashboard ----
  Result<tokenStep> makeTokenStep(const http::Request& r, const store::User& u,
                                  std::string_view from, std::optional<oneTimeToken> taken);
  std::pair<ui::ServerLabels, bool> servers(const Context& ctx);
  std::vector<tunnelView> newTunnelViews(std::vector<types::TunnelInfo> list,
                                         const ui::ServerLabels& labels);
  void home(http::ResponseWriter& w, const http::Request& r);
  void welcome(http::ResponseWriter& w, const http::Request& r);
  void tunnels(http::ResponseWriter& w, const http::Request& r);
  void stopTunnel(http::ResponseWriter& w, const http::Request& r);
  std::string defaultDomain(const Context& ctx);
  std::vector<domainChoice> domainChoices(const Context& ctx);
  struct subdomainLabelResult {
    std::string label, domain, command;
  };
  subdomainLabelResult subdomainLabel(const Context& ctx, const store::ReservedDomain& rec,
                                      std::string_view default_domain);
  bool hostOnline(int64_t user_id, std::string_view host);
  void domains(http::ResponseWriter& w, const http::Request& r);
  void reserveSubdomain(http::ResponseWriter& w, const http::Request& r);
  void addCustomDomain(http::ResponseWriter& w, const http::Request& r);
  void verifyDomain(http::ResponseWriter& w, const http::Request& r);
  void deleteDomain(http::ResponseWriter& w, const http::Request& r);
  std::string defaultTCPHost(const Context& ctx);
  void tcp(http::ResponseWriter& w, const http::Request& r);
  void reservePort(http::ResponseWriter& w, const http::Request& r);
  void releasePort(http::ResponseWriter& w, const http::Request& r);
  void authtokens(http::ResponseWriter& w, const http::Request& r);
  void createToken(http::ResponseWriter& w, const http::Request& r);
  void revokeToken(http::ResponseWriter& w, const http::Request& r);
  void usage(http::ResponseWriter& w, const http::Request& r);
  void account(http::ResponseWriter& w, const http::Request& r);
  void accountSubmit(http::ResponseWriter& w, const http::Request& r);

  // ---- public pages and billing ----
  void healthz(http::ResponseWriter& w, const http::Request& r);
  void landing(http::ResponseWriter& w, const http::Request& r);
  void pricing(http::ResponseWriter& w, const http::Request& r);
  void docs(http::ResponseWriter& w, const http::Request& r);
  void billing(http::ResponseWriter& w, const http::Request& r);
  // The public plans as cards; `current` marks the caller's plan, `billing`
  // adds the upgrade actions; the plans themselves go to plans_out when given.
  Result<pricingData> pricingGrid(const http::Request& r, const store::Plan* current, bool billing,
                                  std::vector<store::Plan>* plans_out);
};

Result<std::shared_ptr<handler>> newHandler(Deps d);
// The handler's route table behind the security headers: what New returns.
http::HandlerPtr siteOf(const std::shared_ptr<handler>& h);

// Request functions of the frame.
int64_t userID(const http::Request& r);
std::optional<int64_t> pathID(const http::Request& r);
std::string sessionKey(const http::Request& r);
std::string loginSessionKey(http::ResponseWriter& w, std::string_view cookie_name);
std::string safeNext(std::string_view text);
void passwordBusy(http::ResponseWriter& w);
void securityHeaders(http::ResponseWriter& w, const http::Request& r);
// The form of a request, or none when it cannot be read (an oversized body too).
const http::Form* formOf(const http::Request& r);
std::string formValue(const http::Request& r, std::string_view key);

// Dashboard pieces shared by several pages.
meterView newMeterView(const service::UsageSummary* s);
std::optional<ui::Flash> usageAlert(const service::UsageSummary* s);
Time nextMonth(Time t);
std::string portAddress(std::string_view host, int port);
std::string upgradeMailto(const store::User& u, const store::Plan* current,
                          const store::Plan* wanted);
std::vector<compareRow> compareRows(const std::vector<store::Plan>& plans);

}  // namespace qv::web
