// Security alerts (every alert is logged; with an alert address and SMTP
// it is also mailed, at most 8 mails in flight) and the choice of the
// control server's mailer: SMTP when configured, the body-logging log
// mailer in a local development configuration, else a mailer that delivers
// nothing and makes the service layer refuse password resets.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/platform/context/context.h"
#include "internal/platform/log/log.h"
#include "internal/server/app/app.h"
#include "internal/server/service/interfaces.h"
#include "internal/server/types/interfaces.h"

namespace qv::app {

class alerter final : public types::Alerter, public std::enable_shared_from_this<alerter> {
 public:
  void Alert(const Context& ctx, std::string_view kind, std::string_view subject,
             std::string_view detail) override;
  // From now on alerts are only logged; waits for the mails in flight.
  Error close(const Context& ctx);

 private:
  friend std::shared_ptr<alerter> newAlerter(const config::Config& cfg,
                                             std::shared_ptr<service::Mailer> mailer,
                                             log::Logger logger);
  log::Logger log_;
  std::string to_;
  std::shared_ptr<service::Mailer> mailer_;
  std::string dashboard_;
  Gate mails_;  // the mails in flight; closed: alerts are only logged
  std::mutex mu_;
  int inFlight_ = 0;  // the slots taken, at most kSlots
  static constexpr int kSlots = 8;
};

std::shared_ptr<alerter> newAlerter(const config::Config& cfg,
                                    std::shared_ptr<service::Mailer> mailer, log::Logger logger);

// The mailer of the control server for the configuration.
std::shared_ptr<service::Mailer> newMailer(const config::Config& cfg, log::Logger logger);
// A localhost base domain without TLS, HTTPS scheme or Integration API.
bool developmentConfig(const config::Config& cfg);
// For a configuration without SMTP that is not a development one: why no
// mail leaves and the keys that turn it on, short enough for a banner row.
std::string mailOffNotice();

// Delivers nothing: a warning per message, ErrMailNotSent to the caller.
class undeliveredMailer final : public service::Mailer, public service::NobodyMailer {
 public:
  undeliveredMailer(log::Logger logger, std::string notice)
      : log_(std::move(logger)), notice_(std::move(notice)) {}
  Error Send(const Context& ctx, std::string_view to, std::string_view subject,
             std::string_view body) override;
  bool ReachesNobody() const override { return true; }
  std::string MailOffNotice() const override { return notice_; }

 private:
  log::Logger log_;
  std::string notice_;
};

// Control characters become spaces, the ends are trimmed, then clip.
std::string oneLine(std::string_view s, size_t max_chars);
// At most max_chars code points, "…" appended when cut.
std::string clip(std::string_view s, size_t max_chars);

}  // namespace qv::app
