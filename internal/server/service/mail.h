// Outgoing mail: the SMTP mailer (one message per call over a fresh
// connection: implicit TLS on port 465, else STARTTLS when offered), the
// message it builds, and the log mailers that stand in without SMTP.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <vector>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"
#include "internal/platform/log/log.h"
#include "internal/platform/tasks/clock.h"
#include "internal/server/service/interfaces.h"

namespace qv::service {

// "email not sent: nobody receives it": what a mailer that reaches nobody
// answers, so that no caller counts a dropped message (a security alert,
// say) as sent.
extern const qv::Error ErrMailNotSent;

// The SMTP mailer's settings; tests reach the internals through it.
struct SMTPMailerOptions {
  std::chrono::nanoseconds timeout{};  // below 1 ns: 15 s
  // Forces implicit TLS (normally exactly port 465).
  std::optional<bool> implicit_tls;
  // A preset TLS configuration: trusted roots instead of the system's.
  std::string ca_pem;
  // "host:port:address" pins for the connection (tests use them to point a
  // host name at loopback).
  std::vector<std::string> resolve;
  const Clock* now = nullptr;  // absent: the wall clock
};

// The SMTP mailer for the settings (host and sender trimmed, port 0 -> 587).
std::shared_ptr<Mailer> NewSMTPMailer(std::string_view host, int64_t port,
                                      std::string_view username, std::string_view password,
                                      std::string_view from, SMTPMailerOptions opts = {});

// A log mailer that logs bodies: for local development setups only, where
// the log is how the operator reads a reset link.
std::shared_ptr<Mailer> NewLogMailer(qv::log::Logger logger);
// A log mailer that drops messages without logging their bodies; it reaches
// nobody, so Send answers ErrMailNotSent after the log line.
std::shared_ptr<Mailer> newSilentLogMailer(qv::log::Logger logger);

// True for a log mailer that logs no bodies and for a NobodyMailer that says so.
bool reachesNobody(const Mailer* m);
// The MailOffNotice of a NobodyMailer that reaches nobody; empty for any
// other mailer.
std::string MailOffNotice(const Mailer* m);

// The message: From, To, Subject, Date, Message-ID, MIME-Version,
// Content-Type, Content-Transfer-Encoding, then the quoted-printable body.
Result<std::string> buildMessage(std::string_view from, std::string_view to,
                                 std::string_view subject, std::string_view body, Time at);

}  // namespace qv::service
