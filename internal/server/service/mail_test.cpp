// The SMTP mailer against Debian's aiosmtpd (started by the test on a free
// loopback port, with a certificate made for the test), the message format
// and the log mailers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "internal/platform/format/base64.h"
#include "internal/platform/http/test_certs_test.h"
#include "internal/platform/log/log.h"
#include "internal/platform/net/free_port_test.h"
#include "internal/platform/tasks/clock.h"
#include "internal/server/service/mail.h"
#include "internal/server/service/smtp_server_test.h"
#include "internal/server/store/store_testutil.h"

namespace qv::service {
namespace {

namespace certs = platform::http::testing;
using testing::SMTPServer;

// Each test gets its own temporary directory with a new CA and server certificate, so the client
// can verify the server against ca_ without touching the system's trusted roots.
class MailTest : public ::testing::Test {
 protected:
  // The Date header is written in local time, and the expected message has +0000, so the zone is
  // fixed to UTC before any test runs.
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void SetUp() override {
    ca_ = certs::MakeCert("Quorvane Test CA", {}, nullptr);
    // Signed by ca_ and valid for mail.test, the name that Opts pins to loopback, so verification
    // of the host name can succeed on a local server.
    leaf_ = certs::MakeCert("mail.test", {"mail.test", "localhost"}, &ca_);
    cert_file_ = dir_.file("cert.pem");
    key_file_ = dir_.file("key.pem");
    std::ofstream(cert_file_) << leaf_.cert_pem;
    std::ofstream(key_file_) << leaf_.key_pem;
  }

  SMTPMailerOptions Opts(int port, bool pin_name = true) {
    SMTPMailerOptions o;
    o.ca_pem = ca_.cert_pem;
    if (pin_name) o.resolve = {"mail.test:" + std::to_string(port) + ":127.0.0.1"};
    // Static because the options keep only a pointer to the clock, which must still be valid when
    // Send runs long after this function has returned.
    static const FakeClock fixed(Time(std::chrono::seconds(1797498300)));  // 2026-12-17 09:05 UTC
    o.now = &fixed;
    return o;
  }

  static std::string Decode(const boost::json::object& data_event) {
    return testing::DataContent(data_event);
  }

  store::testing::TempDir dir_;
  certs::KeyCert ca_, leaf_;
  std::string cert_file_, key_file_;
};

// Mixes CRLF and bare LF on purpose and adds a non-ASCII letter, a line that starts with a dot and
// a line too long for quoted-printable, so that one body covers the encoder's special cases.
std::string GoldenBody() {
  return "Bonjour caf\xc3\xa9,\r\n\r\n.leading dot line\n" + std::string(100, 'x') + "\n";
}

// The whole expected message. The 100 x's split into 75 plus a soft break "=", which fills the
// limit of 76 characters, and the remaining 25. The é becomes =C3=A9 in the body and in the
// subject, where underscores stand for spaces. The dot line has a single dot, since the doubling
// that SMTP uses in transit must be undone by the receiver.
const std::string kGoldenMessage =
    "From: \"Quorvane Tunnels\" <noreply@mail.test>\r\n"
    "To: <user@example.com>\r\n"
    "Subject: =?utf-8?q?R=C3=A9initialiser_votre_mot_de_passe?=\r\n"
    "Date: Thu, 17 Dec 2026 09:05:00 +0000\r\n"
    "Message-ID: <MSGID@mail.test>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=UTF-8\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "Bonjour caf=C3=A9,\r\n"
    "\r\n"
    ".leading dot line\r\n" +
    std::string(75, 'x') + "=\r\n" + std::string(25, 'x') + "\r\n";

// The ID is random, so it is replaced by a fixed word before comparing. The pattern also checks
// its form: an ID that isn't 20 characters from a-z and 2-7 stays in place and the comparison
// fails.
std::string WithoutMessageID(std::string msg) {
  return std::regex_replace(msg, std::regex("Message-ID: <[a-z2-7]{20}@"), "Message-ID: <MSGID@");
}

TEST_F(MailTest, STARTTLSWithAuthPlainDeliversTheGoldenMessage) {
  SMTPServer srv({"--starttls", cert_file_, key_file_});
  int port = srv.Port();
  ASSERT_NE(port, 0);
  auto m = NewSMTPMailer("mail.test", port, "mailer", "s3cret", "Quorvane Tunnels <noreply@mail.test>",
                         Opts(port));
  qv::Error err = m->Send(Context(), "user@example.com", "R\xc3\xa9initialiser votre mot de passe",
                          GoldenBody());
  ASSERT_FALSE(err) << err;
  ASSERT_TRUE(srv.WaitFor("data"));
  auto ehlo = srv.Events("ehlo");
  // A client must greet again after STARTTLS, because what the server said before encryption no
  // longer counts: the first EHLO is plain, the second under TLS.
  ASSERT_EQ(ehlo.size(), 2u);
  EXPECT_EQ(ehlo[0].at("hostname").as_string(), "localhost");
  EXPECT_FALSE(ehlo[0].at("tls").as_bool());
  EXPECT_TRUE(ehlo[1].at("tls").as_bool());
  auto auth = srv.Events("auth");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].at("mechanism").as_string(), "PLAIN");
  EXPECT_EQ(auth[0].at("login").as_string(), "mailer");
  // Shows that the password was sent only once the connection was encrypted.
  EXPECT_TRUE(auth[0].at("tls").as_bool());
  auto mail = srv.Events("mail");
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(mail[0].at("address").as_string(), "noreply@mail.test");  // no display name
  for (const auto& opt : mail[0].at("options").as_array()) {
    EXPECT_FALSE(std::string(opt.as_string()).starts_with("BODY=")) << opt;  // a 7-bit message
  }
  auto rcpt = srv.Events("rcpt");
  ASSERT_EQ(rcpt.size(), 1u);
  EXPECT_EQ(rcpt[0].at("address").as_string(), "user@example.com");
  EXPECT_EQ(WithoutMessageID(Decode(srv.Events("data")[0])), kGoldenMessage);
}

TEST_F(MailTest, ImplicitTLSDelivers) {
  SMTPServer srv({"--implicit", cert_file_, key_file_});
  int port = srv.Port();
  ASSERT_NE(port, 0);
  SMTPMailerOptions o = Opts(port);
  o.implicit_tls = true;  // the test's port stands in for 465
  auto m = NewSMTPMailer("mail.test", port, "mailer", "s3cret", "noreply@mail.test", o);
  qv::Error err = m->Send(Context(), "user@example.com", "Reset your password", "hello\n");
  ASSERT_FALSE(err) << err;
  ASSERT_TRUE(srv.WaitFor("data"));
  ASSERT_EQ(srv.Events("auth").size(), 1u);
  EXPECT_TRUE(srv.Events("auth")[0].at("tls").as_bool());
  std::string msg = Decode(srv.Events("data")[0]);
  // A plain ASCII subject must appear as written, without the encoded-word form that the golden
  // message has.
  EXPECT_NE(msg.find("\r\nSubject: Reset your password\r\n"), std::string::npos) << msg;
  EXPECT_TRUE(msg.starts_with("From: <noreply@mail.test>\r\n")) << msg;
}

TEST_F(MailTest, CredentialsNeverCrossAPlainConnectionToAnotherHost) {
  SMTPServer srv({"--plain-auth"});
  int port = srv.Port();
  ASSERT_NE(port, 0);
  auto pinned = NewSMTPMailer("mail.test", port, "mailer", "s3cret", "noreply@mail.test", Opts(port));
  qv::Error err = pinned->Send(Context(), "user@example.com", "s", "b");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "smtp: authenticate: unencrypted connection");
  EXPECT_TRUE(srv.Events("auth").empty());
  // The attempt stops before MAIL as well, so the message isn't sent without authentication
  // instead.
  EXPECT_TRUE(srv.Events("mail").empty());

  // To this machine by address, a plain session may authenticate.
  auto local = NewSMTPMailer("127.0.0.1", port, "mailer", "s3cret", "noreply@mail.test", Opts(port, false));
  err = local->Send(Context(), "user@example.com", "s", "b");
  ASSERT_FALSE(err) << err;
  ASSERT_TRUE(srv.WaitFor("data"));
  // One event in total: the refused attempt above left none, so this is the session to 127.0.0.1.
  ASSERT_EQ(srv.Events("auth").size(), 1u);
  EXPECT_FALSE(srv.Events("auth")[0].at("tls").as_bool());

  // Without a user name the plain session is allowed to any host.
  auto anonymous = NewSMTPMailer("mail.test", port, "", "", "noreply@mail.test", Opts(port));
  err = anonymous->Send(Context(), "user@example.com", "s", "b");
  EXPECT_FALSE(err) << err;
}

// A configured user name makes authentication mandatory. If the server doesn't offer it, Send
// fails with an error that names the server and the setting, and neither credentials nor message
// are handed over.
TEST_F(MailTest, ServerWithoutAuthGetsNoMessage) {
  SMTPServer srv({"--starttls", cert_file_, key_file_, "--no-auth"});
  int port = srv.Port();
  ASSERT_NE(port, 0);
  auto m = NewSMTPMailer("mail.test", port, "mailer", "s3cret", "noreply@mail.test", Opts(port));
  qv::Error err = m->Send(Context(), "user@example.com", "s", "b");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "smtp: mail.test:" + std::to_string(port) +
                               " does not offer authentication but smtp.username is set");
  EXPECT_TRUE(srv.Events("data").empty());
  EXPECT_TRUE(srv.Events("auth").empty());
}

TEST_F(MailTest, SilentServerTimesOut) {
  int port = 0;
  // Nothing ever accepts on this socket, but the kernel completes the connection by itself. The
  // client therefore gets past connecting and waits for a greeting that never comes, which is the
  // stage the error must name.
  int fd = platform::net::testing::BindLoopback(SOCK_STREAM, 4, &port);
  ASSERT_GE(fd, 0);
  SMTPMailerOptions o = Opts(port, false);
  // Replaces the default of 15 seconds so that the test ends quickly.
  o.timeout = std::chrono::milliseconds(700);
  auto m = NewSMTPMailer("127.0.0.1", port, "", "", "noreply@mail.test", o);
  qv::Error err = m->Send(Context(), "user@example.com", "s", "b");
  ::close(fd);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("smtp: greeting from 127.0.0.1:" + std::to_string(port) + ": "))
      << err;
  EXPECT_TRUE(err.Message().ends_with("(context deadline exceeded)")) << err;
  // The text is for people; callers test for the deadline with Is, so the error must keep its
  // cause through the added context.
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded));
}

TEST_F(MailTest, RefusalsBeforeConnecting) {
  // Nothing listens on this address: a refusal that needed a connection
  // would say "connect".
  auto m = NewSMTPMailer("192.0.2.1", 25, "", "", "Quorvane <noreply@mail.test>", {});
  EXPECT_EQ(m->Send(Context(), "u@example.com", "two\nlines", "b").Message(),
            "smtp: subject must be a single line");
  // The recipient is checked before the subject, and the parser's own reason follows the quoted
  // input.
  EXPECT_EQ(m->Send(Context(), "not an address", "s", "b").Message(),
            "smtp: invalid recipient address \"not an address\": mail: no angle-addr");
  // One blank as host: it isn't empty when passed in and is caught only because the constructor
  // trims it.
  EXPECT_EQ(NewSMTPMailer(" ", 25, "", "", "a@b.example", {})->Send(Context(), "u@example.com", "s", "b").Message(),
            "smtp: no server configured");
  EXPECT_EQ(NewSMTPMailer("h", 25, "", "", "", {})->Send(Context(), "u@example.com", "s", "b").Message(),
            "smtp: no sender (smtp.from) configured");
  // Only the start is compared, since the rest is the address parser's wording.
  EXPECT_TRUE(NewSMTPMailer("h", 25, "", "", "bad@", {})->Send(Context(), "u@example.com", "s", "b")
                  .Message()
                  .starts_with("smtp: invalid sender address \"bad@\": "));
}

TEST_F(MailTest, MessageFormat) {
  Time at = Time(std::chrono::seconds(1797498300));
  auto crlf = buildMessage("Quorvane Tunnels <noreply@mail.test>", "user@example.com",
                           "R\xc3\xa9initialiser votre mot de passe", GoldenBody(), at);
  ASSERT_TRUE(crlf.ok());
  EXPECT_EQ(WithoutMessageID(*crlf), kGoldenMessage);
  std::string lf_body = GoldenBody();
  // The same text with bare LF throughout. Both versions must give the same message, which holds
  // only if CRLF pairs are folded before encoding; otherwise the CRs could be encoded as data.
  lf_body = std::regex_replace(lf_body, std::regex("\r\n"), "\n");
  auto lf = buildMessage("Quorvane Tunnels <noreply@mail.test>", "user@example.com",
                         "R\xc3\xa9initialiser votre mot de passe", lf_body, at);
  EXPECT_EQ(WithoutMessageID(*lf), WithoutMessageID(*crlf));
  auto plain = buildMessage("noreply@mail.test", "Someone <user@example.com>", "Reset your password", "x", at);
  ASSERT_TRUE(plain.ok());
  // The recipient's display name is kept in the header and put in quotes.
  EXPECT_NE(plain->find("\r\nTo: \"Someone\" <user@example.com>\r\n"), std::string::npos);
  EXPECT_NE(plain->find("\r\nSubject: Reset your password\r\n"), std::string::npos);
  // The blank line ends the headers, and the body "x", which has no line break, gets one.
  EXPECT_TRUE(plain->ends_with("\r\n\r\nx\r\n"));
}

TEST_F(MailTest, LogMailersAndWhoTheyReach) {
  auto sink = std::make_shared<log::MemorySink>();
  log::Logger l(sink, {});
  auto silent = newSilentLogMailer(l);
  auto loud = NewLogMailer(l);
  EXPECT_TRUE(reachesNobody(silent.get()));
  EXPECT_FALSE(reachesNobody(loud.get()));
  // An SMTP mailer counts as reaching people by its type alone; no connection is tried.
  EXPECT_FALSE(reachesNobody(NewSMTPMailer("h", 25, "", "", "a@b.example", {}).get()));
  // Inherits both interfaces side by side, which is how a mailer outside mail.cpp declares itself
  // undelivered. reachesNobody gets it as a Mailer and has to find the other base at run time.
  struct nobody final : Mailer, NobodyMailer {
    qv::Error Send(const Context&, std::string_view, std::string_view, std::string_view) override {
      return ErrMailNotSent;
    }
    bool ReachesNobody() const override { return true; }
  } undelivered;
  EXPECT_TRUE(reachesNobody(&undelivered));

  EXPECT_TRUE(Is(silent->Send(Context(), "u@example.com", "Subj", "secret link"), ErrMailNotSent));
  // No error here, unlike the silent mailer, because the body can be read in the log.
  EXPECT_FALSE(loud->Send(Context(), "u@example.com", "Subj", "visible link"));
  std::string logs = sink->Contents();
  EXPECT_EQ(logs.find("secret link"), std::string::npos) << "a silent mailer logged a body";
  // The size is logged in place of the text: "secret link" has 11 bytes.
  EXPECT_NE(logs.find("body_bytes=11"), std::string::npos);
  EXPECT_NE(logs.find("msg=\"email not sent: SMTP is not configured (the message body is not logged)\""),
            std::string::npos) << logs;
  EXPECT_NE(logs.find("visible link"), std::string::npos);
}

}  // namespace
}  // namespace qv::service
