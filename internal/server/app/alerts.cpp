/*
 * Writes security alerts to the log and, where an address and SMTP are configured, also mails
 * them, and picks the mailer the server uses. newAlerter leaves mailer_ unset when alerts cannot
 * be mailed, and Alert then stops after the log entry. Otherwise each mail goes out on its own
 * detached thread, which holds a pass of the gate mails_ and one of kSlots places counted in
 * inFlight_ under mu_. close shuts that same gate. newMailer chooses between SMTP, a log mailer
 * for development and one that refuses to send.
 */
#include "internal/server/app/alerts.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "internal/platform/format/text.h"
#include "internal/platform/json/json.h"
#include "internal/platform/net/host.h"
#include "internal/server/app/internal.h"
#include "internal/server/service/mail.h"
#include "internal/version/version.h"

namespace qv::app {

namespace {

// The length in bytes of the UTF-8 sequence that starts with b (1 for a
// stray byte, so that broken text still advances).
size_t SeqLen(unsigned char b) {
  if (b < 0x80) return 1;
  // The top bits of the first byte give the length: 0xC3 >> 5 is 0x6, so two bytes; 0xE2 >> 4 is
  // 0xE, so three.
  if ((b >> 5) == 0x6) return 2;
  if ((b >> 4) == 0xE) return 3;
  if ((b >> 3) == 0x1E) return 4;
  return 1;
}

// Needs i inside s and n from SeqLen. For C2 85, n is 2 and the mask 0x1F: 0x02 is shifted by 6
// and joined with 0x05, giving U+0085. A sequence cut off by the end of s uses the bytes there
// are.
char32_t Decode(std::string_view s, size_t i, size_t n) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  if (n == 1) return b;
  char32_t r = b & (0xFF >> (n + 1));
  for (size_t k = 1; k < n && i + k < s.size(); k++) {
    r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  return r;
}

}  // namespace

std::string clip(std::string_view s, size_t max_chars) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < max_chars) {
    i += SeqLen(static_cast<unsigned char>(s[i]));
    count++;
  }
  // A cut-off last sequence can take i past the end, so this check must come before substr. Text
  // of exactly max_chars stays whole: with 3, "abc" is kept and "abcd" becomes "abc" plus the
  // ellipsis.
  if (i >= s.size()) return std::string(s);
  return std::string(s.substr(0, i)) + "\xE2\x80\xA6";
}

std::string oneLine(std::string_view s, size_t max_chars) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = std::min(SeqLen(static_cast<unsigned char>(s[i])), s.size() - i);
    char32_t r = Decode(s, i, n);
    // Control characters, line breaks included, each become one blank, so "a\r\nb" gives two
    // blanks between the letters. The upper range takes in U+0085, a line break of its own.
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) {
      out.push_back(' ');
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  // Trimmed before clipping, so that blanks at the ends do not use up the limit.
  return clip(std::string(qv::TrimSpace(out)), max_chars);
}

std::shared_ptr<alerter> newAlerter(const config::Config& cfg,
                                    std::shared_ptr<service::Mailer> mailer, log::Logger logger) {
  auto a = std::shared_ptr<alerter>(new alerter());
  a->log_ = std::move(logger);
  a->dashboard_ = cfg.DashboardURL("/");
  std::string to = std::string(qv::TrimSpace(cfg.Cluster.AlertEmail));
  if (to.empty()) return a;
  if (!cfg.SMTP.Enabled()) {
    a->log_.Warn(
        "app: cluster.alert_email is set but smtp is not configured; security alerts are only "
        "logged");
    return a;
  }
  // Set together with mailer_, so Alert needs to test only the mailer.
  a->to_ = to;
  a->mailer_ = std::move(mailer);
  return a;
}

void alerter::Alert(const Context& ctx, std::string_view kind_in, std::string_view subject_in,
                    std::string_view detail_in) {
  std::string kind = oneLine(kind_in, 64);
  std::string subject = oneLine(subject_in, 200);
  // Not passed through oneLine: the detail goes into the mail's body, where its line breaks may
  // stay.
  std::string detail = clip(detail_in, 4000);
  // Logged before any of the checks below, so an alert that is not mailed still leaves its entry.
  log_.Warn("security alert", {{"kind", kind}, {"subject", subject}, {"detail", detail}});
  if (!mailer_) return;
  Gate::Holder mailing = mails_.TryEnter();
  if (!mailing) return;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (inFlight_ >= kSlots) {
      log_.Warn("app: security alert not mailed: too many alert emails are being delivered",
                {{"kind", kind}});
      return;
    }
    // Counted before the thread starts, so that a burst of alerts cannot slip past the limit.
    inFlight_++;
  }
  const Time now = std::chrono::system_clock::now();
  const std::string when = json::FormatTime(Time::FromUnix(now.Unix()));
  std::string mail_subject = "[Quorvane Tunnels] " + subject;
  std::string body = fmt::format(
      "Quorvane Tunnels security alert\n"
      "\n"
      "Kind:    {}\n"
      "Subject: {}\n"
      "Time:    {}\n"
      "Server:  {} (quorvane-server {})\n"
      "\n"
      "{}\n"
      "\n"
      "Review the change in the admin panel or the audit log. If you did not expect it,\n"
      "rotate the integration keys and check the edge servers.\n",
      kind, subject, when, dashboard_, version::Version, detail);
  // The detached thread may outlive the caller's pointer, so it holds its own.
  auto self = shared_from_this();
  std::thread([self, kind, mail_subject, body, mailing = std::move(mailing)]() mutable {
    // Not the caller's ctx: the mail must not be cancelled along with the request that raised the
    // alert.
    auto [c, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
    Error e = self->mailer_->Send(c, self->to_, mail_subject, body);
    cancel();
    if (e) self->log_.Warn("app: security alert email failed", {{"kind", kind}, {"err", e}});
    {
      // Reached after a failed send as well; otherwise failures would use up the places for good.
      std::lock_guard<std::mutex> g(self->mu_);
      self->inFlight_--;
    }
    mailing.Release();  // while self still holds the alerter
  }).detach();
}

Error alerter::close(const Context& ctx) { return mails_.CloseBlocking(ctx); }

bool developmentConfig(const config::Config& cfg) {
  std::string base = platform::net::LowerHost(cfg.BaseDomain);
  // The dot keeps out names that merely end in the same letters: "app.localhost" passes,
  // "mylocalhost" does not.
  if (base != "localhost" && !base.ends_with(".localhost")) return false;
  if (qv::ToLower(std::string(qv::TrimSpace(cfg.PublicScheme))) == "https") return false;
  if (cfg.TLSEnabled()) return false;
  return !cfg.IntegrationEnabled();
}

std::string mailOffNotice() {
  return "smtp.host is not set, so no mail leaves this server. To turn it on, set smtp.host, "
         "smtp.port and smtp.from (and smtp.username with QUORVANE_SMTP_PASSWORD if the mail "
         "server asks for a login).";
}

std::shared_ptr<service::Mailer> newMailer(const config::Config& cfg, log::Logger logger) {
  if (cfg.SMTP.Enabled()) {
    return service::NewSMTPMailer(cfg.SMTP.Host, cfg.SMTP.Port, cfg.SMTP.Username,
                                  cfg.SMTP.Password, cfg.SMTP.From);
  }
  // Reset links may be written to the log only on a local setup without HTTPS or integration.
  if (!developmentConfig(cfg)) {
    logger.Warn(
        "app: smtp is not configured: password resets are refused (no reset link is created, sent "
        "or logged); set smtp.host (and smtp.from) so users can reset their passwords");
    return std::make_shared<undeliveredMailer>(std::move(logger), mailOffNotice());
  }
  logger.Warn(
      "app: development mail: messages, password-reset links included, are written to the log "
      "instead of being sent");
  return service::NewLogMailer(std::move(logger));
}

Error undeliveredMailer::Send(const Context&, std::string_view to, std::string_view subject,
                              std::string_view) {
  log_.Warn("email not sent: SMTP is not configured (the message body is not logged)",
            {{"to", std::string(to)}, {"subject", std::string(subject)}});
  // Returned as an error so that the caller does not take the mail as sent.
  return service::ErrMailNotSent;
}

}  // namespace qv::app
