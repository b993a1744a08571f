/*
 * Builds a plain-text mail as an RFC 5322 message and passes it to the platform's SMTP client, or
 * writes a log line instead of sending. An SMTP send checks the settings, both addresses and the
 * subject first, then has buildMessage produce the whole text and gives the client the bare
 * addresses for the envelope. The two log mailers are one class, whose body flag decides both what
 * Send answers and what reachesNobody reports. Settings are fixed at construction, so each Send
 * starts from the same values.
 */
#include "internal/server/service/mail.h"

#include <fmt/format.h>

#include <ctime>

#include "internal/names/names.h"
#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/platform/smtp/smtp.h"
#include "internal/server/config/config.h"

namespace qv::service {

namespace smtp = platform::smtp;

const qv::Error ErrMailNotSent = qv::Error::New("email not sent: nobody receives it");

namespace {

// RFC 5322 date with a numeric zone, in the machine's local time.
std::string mailDate(Time t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the caller's own tm, so concurrent sends don't overwrite each other's
  // broken-down time as they could with localtime.
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %z", &tm);
  return buf;
}

class smtpMailer final : public Mailer {
 public:
  smtpMailer(config::SMTPConfig cfg, SMTPMailerOptions opts) : cfg_(std::move(cfg)), opts_(std::move(opts)) {
    cfg_.Host = std::string(qv::TrimSpace(cfg_.Host));
    cfg_.From = std::string(qv::TrimSpace(cfg_.From));
    if (cfg_.Port == 0) cfg_.Port = 587;
    timeout_ = opts_.timeout.count() < 1 ? std::chrono::nanoseconds(std::chrono::seconds(15))
                                         : opts_.timeout;
    // Must follow the port default: port 0 has become 587 by now and gives false, 465 gives true.
    // An explicit option wins either way, even false on port 465.
    implicitTLS_ = opts_.implicit_tls.value_or(cfg_.Port == 465);
  }

  qv::Error Send(const Context& ctx, std::string_view to, std::string_view subject,
                 std::string_view body) override {
    // The constructor can't report an error, so unusable settings surface here, on each Send. A
    // host of blanks was trimmed to empty and ends here too.
    if (cfg_.Host.empty()) return qv::Error::New("smtp: no server configured");
    if (cfg_.From.empty()) return qv::Error::New("smtp: no sender (smtp.from) configured");
    auto from = smtp::ParseAddress(cfg_.From);
    if (!from.ok()) {
      return Wrapf(from.error(), "smtp: invalid sender address {}", Quote(cfg_.From));
    }
    auto rcpt = smtp::ParseAddress(to);
    if (!rcpt.ok()) return Wrapf(rcpt.error(), "smtp: invalid recipient address {}", Quote(to));
    // A raw CR or LF in a header value would end the header and turn the rest of the subject into
    // header lines, so this comes before the message is built.
    if (subject.find_first_of("\r\n") != std::string_view::npos) {
      return qv::Error::New("smtp: subject must be a single line");
    }
    // The clock is a borrowed pointer and must outlive the mailer.
    Time at = (opts_.now ? *opts_.now : SystemClock()).Now();
    auto msg = buildMessage(cfg_.From, to, subject, body, at);
    if (!msg.ok()) return msg.error();
    smtp::Message m;
    m.host = cfg_.Host;
    m.port = static_cast<int>(cfg_.Port);
    m.implicit_tls = implicitTLS_;
    m.username = cfg_.Username;
    m.password = cfg_.Password;
    m.from = from->address;
    m.to = rcpt->address;
    m.data = std::move(*msg);
    m.timeout = timeout_;
    m.ca_pem = opts_.ca_pem;
    m.resolve = opts_.resolve;
    return smtp::Send(ctx, m);
  }

 private:
  config::SMTPConfig cfg_;
  SMTPMailerOptions opts_;
  std::chrono::nanoseconds timeout_;
  bool implicitTLS_ = false;
};

class logMailer final : public Mailer {
 public:
  logMailer(qv::log::Logger l, bool log_body) : l_(std::move(l)), logBody_(log_body) {}

  qv::Error Send(const Context&, std::string_view to, std::string_view subject,
                 std::string_view body) override {
    if (logBody_) {
      l_.Info("email not sent: SMTP is not configured",
              {{"to", to}, {"subject", subject}, {"body", body}});
      // Success, because with the body in the log the operator can still read and use the message.
      return {};
    }
    l_.Info("email not sent: SMTP is not configured (the message body is not logged)",
            {{"to", to}, {"subject", subject}, {"body_bytes", body.size()}});
    // Nobody receives it: say so, so that no caller counts it as sent.
    return ErrMailNotSent;
  }

  bool logsBody() const { return logBody_; }

 private:
  qv::log::Logger l_;
  bool logBody_;
};

}  // namespace

std::shared_ptr<Mailer> NewSMTPMailer(std::string_view host, int64_t port,
                                      std::string_view username, std::string_view password,
                                      std::string_view from, SMTPMailerOptions opts) {
  config::SMTPConfig cfg;
  cfg.Host = std::string(host);
  cfg.Port = port;
  cfg.Username = std::string(username);
  cfg.Password = std::string(password);
  cfg.From = std::string(from);
  return std::make_shared<smtpMailer>(std::move(cfg), std::move(opts));
}

std::shared_ptr<Mailer> NewLogMailer(qv::log::Logger logger) {
  return std::make_shared<logMailer>(std::move(logger), true);
}

std::shared_ptr<Mailer> newSilentLogMailer(qv::log::Logger logger) {
  return std::make_shared<logMailer>(std::move(logger), false);
}

// A null mailer counts as reaching nobody. The NobodyMailer test is a cast across to a second base
// class, so it works for a mailer that inherits both interfaces; a mailer that matches neither
// cast is taken to deliver.
bool reachesNobody(const Mailer* m) {
  if (m == nullptr) return true;
  if (auto* lm = dynamic_cast<const logMailer*>(m)) return !lm->logsBody();
  if (auto* nm = dynamic_cast<const NobodyMailer*>(m)) return nm->ReachesNobody();
  return false;
}

std::string MailOffNotice(const Mailer* m) {
  // The cast of a null pointer gives null, so a missing mailer yields an empty notice although
  // reachesNobody is true for it. The silent log mailer isn't a NobodyMailer and yields an empty
  // one as well.
  auto* nm = dynamic_cast<const NobodyMailer*>(m);
  return nm != nullptr && nm->ReachesNobody() ? nm->MailOffNotice() : std::string();
}

Result<std::string> buildMessage(std::string_view from, std::string_view to,
                                 std::string_view subject, std::string_view body, Time at) {
  auto f = smtp::ParseAddress(from);
  if (!f.ok()) return Wrapf(f.error(), "smtp: invalid sender address {}", Quote(from));
  auto t = smtp::ParseAddress(to);
  if (!t.ok()) return Wrapf(t.error(), "smtp: invalid recipient address {}", Quote(to));
  std::string domain = f->address.substr(f->address.rfind('@') + 1);
  std::string out;
  auto header = [&](std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  };
  header("From", smtp::FormatAddress(*f));
  header("To", smtp::FormatAddress(*t));
  header("Subject", smtp::NeedsEncoding(subject) ? smtp::QEncode(subject) : std::string(subject));
  header("Date", mailDate(at));
  header("Message-ID", "<" + names::RandomID("") + "@" + domain + ">");
  header("MIME-Version", "1.0");
  header("Content-Type", "text/plain; charset=UTF-8");
  header("Content-Transfer-Encoding", "quoted-printable");
  out += "\r\n";
  std::string lf;
  lf.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    // Drops the CR of each CRLF pair so that bodies with either line ending encode alike: "a\r\nb"
    // becomes "a\nb". A CR without an LF after it stays and is left to the encoder.
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    lf.push_back(body[i]);
  }
  std::string qp = smtp::QuotedPrintable(lf);
  out += qp;
  // The message has to end with a complete line: the body "x" goes out as "x" plus CRLF, while one
  // that already ends in a line break gets no second one.
  if (!qp.ends_with("\r\n")) out += "\r\n";
  return out;
}

}  // namespace qv::service
