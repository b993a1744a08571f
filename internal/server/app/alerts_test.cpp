/*
 * Runs the alerter and the mailer choice against a scripted SMTP server and an in-memory log. The
 * alert tests build a configuration, raise alerts and then close the alerter, because mails go out
 * in the background and close waits for them; after that they compare what the server received
 * with what was logged. The last two tests need no server: one checks text cleaning and cutting,
 * the other which mailer a configuration gets and what that mailer reports.
 */
#include "internal/server/app/alerts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/server/service/mail.h"
#include "internal/server/service/smtp_server_test.h"

namespace qv::app {
namespace {

using ::testing::HasSubstr;

// The subject and the decoded text body of each mail the server received.
struct Mail {
  // to stays empty when the server reported no recipient for the message.
  std::string to, subject, body;
};
// Pairs the i-th recipient event with the i-th data event, which fits only while each message has
// a single recipient.
std::vector<Mail> Mails(service::testing::SMTPServer& smtp) {
  std::vector<Mail> out;
  auto rcpts = smtp.Events("rcpt");
  auto data = smtp.Events("data");
  for (size_t i = 0; i < data.size(); i++) {
    std::string msg = service::testing::DataContent(data[i]);
    Mail m;
    if (i < rcpts.size()) m.to = std::string(rcpts[i].at("address").as_string());
    // The leading line break keeps the match at the start of a header line. The searched text is
    // 11 characters long, so the value starts at sp + 11; the search for its end starts at sp + 2
    // to step over that leading break. A folded subject would be cut at its first line.
    size_t sp = msg.find("\r\nSubject: ");
    if (sp != std::string::npos) {
      size_t end = msg.find("\r\n", sp + 2);
      m.subject = msg.substr(sp + 11, end - sp - 11);
    }
    // The first blank line ends the headers; without one the body counts as empty.
    size_t hb = msg.find("\r\n\r\n");
    std::string body = service::testing::DecodeQuotedPrintable(
        hb == std::string::npos ? "" : std::string_view(msg).substr(hb + 4));
    // Erasing the CR leaves the LF at p, so searching on from p neither skips nor repeats a line
    // break.
    for (size_t p = body.find("\r\n"); p != std::string::npos; p = body.find("\r\n", p)) {
      body.erase(p, 1);
    }
    m.body = body;
    out.push_back(m);
  }
  return out;
}

// The spaces around the alert address are deliberate: the mail test expects the recipient without
// them.
config::Config AlertConfig(int port) {
  config::Config c = config::DefaultConfig();
  c.BaseDomain = "example.com";
  c.SMTP.Host = "127.0.0.1";
  c.SMTP.Port = port;
  c.SMTP.From = "alerts@example.com";
  c.Cluster.AlertEmail = " ops@example.com ";
  c.ApplyDefaults();
  return c;
}

// Mailer and alerter write to the same sink, so a test sees the warnings of both in one text.
std::shared_ptr<alerter> AlerterFor(const config::Config& c, std::shared_ptr<log::MemorySink> logs) {
  log::Logger lg(logs, {log::Level::kDebug});
  return newAlerter(c, newMailer(c, lg), lg);
}

TEST(AlertsTest, MailHasTheExactSubjectAndBody) {
  service::testing::SMTPServer smtp({"--no-auth"});
  ASSERT_GT(smtp.Port(), 0);
  config::Config c = AlertConfig(smtp.Port());
  auto logs = std::make_shared<log::MemorySink>();
  auto a = AlerterFor(c, logs);
  a->Alert(Context(), "server.created", "Quorvane server edge-1: created", "Host: 192.0.2.7\nBy: staff");
  // close returns once the mail has finished, so the count below is final; 30 seconds bound a
  // hanging delivery.
  ASSERT_FALSE(a->close(WithTimeout(Context(), std::chrono::seconds(30)).first));
  ASSERT_TRUE(smtp.WaitFor("data")) << logs->Contents();
  auto mails = Mails(smtp);
  ASSERT_EQ(mails.size(), 1u) << logs->Contents();
  EXPECT_EQ(mails[0].to, "ops@example.com");
  EXPECT_EQ(mails[0].subject, "[Quorvane Tunnels] Quorvane server edge-1: created");
  std::string body = mails[0].body;
  std::string head =
      "Quorvane Tunnels security alert\n\nKind:    server.created\nSubject: Quorvane server "
      "edge-1: created\nTime:    ";
  // Must stop the test on a mismatch: with a body shorter than the head, the substr below would
  // start past the end and throw.
  ASSERT_EQ(body.substr(0, head.size()), head) << body;
  // The time differs on each run, so its 20 characters are skipped and not compared.
  std::string rest = body.substr(head.size() + 20);  // 2026-12-14T15:04:05Z
  EXPECT_EQ(rest,
            "\nServer:  http://dashboard.example.com/ (quorvane-server 0.2.1)\n\nHost: "
            "192.0.2.7\nBy: staff\n\nReview the change in the admin panel or the audit log. If "
            "you did not expect it,\nrotate the integration keys and check the edge servers.\n");
  EXPECT_THAT(logs->Contents(), HasSubstr("msg=\"security alert\" kind=server.created"));

  // After close an alert is logged only, without a further warning.
  a->Alert(Context(), "domain.deleted", "gone", "");
  EXPECT_EQ(smtp.Events("data").size(), 1u);
  EXPECT_THAT(logs->Contents(), ::testing::Not(HasSubstr("security alert not mailed")));
}

// The delayed answers keep all eight slots taken while the loop raises its alerts, so the ninth
// finds none free and is logged with a warning instead of mailed. With a fast server a slot could
// free up in time and nine mails would arrive.
TEST(AlertsTest, NineAlertsAtOnceWhileTheServerIsSlowGiveEightMails) {
  service::testing::SMTPServer smtp({"--no-auth", "--data-delay", "2"});
  ASSERT_GT(smtp.Port(), 0);
  auto logs = std::make_shared<log::MemorySink>();
  auto a = AlerterFor(AlertConfig(smtp.Port()), logs);
  for (int i = 0; i < 9; i++) a->Alert(Context(), "server.anomaly", "burst " + std::to_string(i), "");
  ASSERT_FALSE(a->close(WithTimeout(Context(), std::chrono::seconds(60)).first));
  std::string l = logs->Contents();
  // Every admitted mail has finished: the server answered each DATA. Its
  // report of the last ones may still be on the way through the pipe.
  for (int i = 0; i < 1000 && smtp.Events("data").size() < 8; i++) {
    // At most 1000 waits of 20 ms, about 20 seconds, so a missing report fails the expectation
    // below instead of hanging the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(smtp.Events("data").size(), 8u) << l;
  size_t n = 0;
  // Counts the occurrences, since a plain substring check would also pass if several alerts had
  // been refused.
  for (size_t p = l.find("too many alert emails"); p != std::string::npos;
       p = l.find("too many alert emails", p + 1)) {
    n++;
  }
  EXPECT_EQ(n, 1u) << l;
}

TEST(AlertsTest, AlertAddressWithoutSMTPOnlyLogs) {
  config::Config c = AlertConfig(25);
  // Cleared after the defaults were applied, so the alert address is still set while the mailer
  // choice sees no SMTP host.
  c.SMTP.Host = "";
  auto logs = std::make_shared<log::MemorySink>();
  auto a = AlerterFor(c, logs);
  a->Alert(Context(), "k", "s", "d");
  EXPECT_FALSE(a->close(Context()));
  EXPECT_THAT(logs->Contents(),
              HasSubstr("app: cluster.alert_email is set but smtp is not configured; security "
                        "alerts are only logged"));
}

TEST(AlertsTest, CleaningKindsSubjectsAndDetails) {
  // 70 characters with a line break at the 31st. The break becomes a space and counts towards the
  // limit: 30 + 1 + 33 = 64 are kept, and the ellipsis comes on top of them.
  std::string kind70 = std::string(30, 'k') + "\n" + std::string(39, 'k');
  std::string got = oneLine(kind70, 64);
  EXPECT_EQ(got, std::string(30, 'k') + " " + std::string(33, 'k') + "\xE2\x80\xA6");
  EXPECT_EQ(oneLine(std::string(200, 's'), 200), std::string(200, 's'));
  // The tab inside becomes a space and stays; the DEL becomes one too, but at the end, where it is
  // trimmed with the others.
  EXPECT_EQ(oneLine("  a\tb\x7f  ", 10), "a b");
  EXPECT_EQ(clip(std::string(4000, 'd'), 4000), std::string(4000, 'd'));
  EXPECT_EQ(clip(std::string(4001, 'd'), 4000), std::string(4000, 'd') + "\xE2\x80\xA6");
  // Each é takes two bytes, so a limit counted in bytes would keep just one of them.
  EXPECT_EQ(clip("ééé", 2), "éé\xE2\x80\xA6");
}

// The rows from "mylocalhost" to the API key each change one thing in a development set-up, and
// that alone must end it. "mylocalhost" shows that localhost has to be a whole label, not just the
// end of the name.
TEST(MailerChoiceTest, DevelopmentConfigurations) {
  struct Case {
    std::string base, scheme, tls, api_key;
    bool dev;
  } cases[] = {
      {"localhost", "", "off", "", true},
      {"localhost.", "", "off", "", true},
      {"app.localhost", "http", "off", "", true},
      {"mylocalhost", "", "off", "", false},
      {"localhost", "https", "off", "", false},
      {"localhost", "", "manual", "", false},
      {"localhost", "", "off", std::string(40, 'x'), false},
      {"example.com", "", "off", "", false},
      {"example.com", "", "acme", std::string(40, 'x'), false},
  };
  for (const auto& c : cases) {
    config::Config cfg = config::DefaultConfig();
    cfg.BaseDomain = c.base;
    cfg.PublicScheme = c.scheme;
    cfg.TLS.Mode = c.tls;
    cfg.Integration.APIKey = c.api_key;
    cfg.ApplyDefaults();
    EXPECT_EQ(developmentConfig(cfg), c.dev) << c.base << " " << c.scheme << " " << c.tls;
    auto logs = std::make_shared<log::MemorySink>();
    auto m = newMailer(cfg, log::Logger(logs, {log::Level::kDebug}));
    std::string l = logs->Contents();
    if (c.dev) {
      EXPECT_THAT(l, HasSubstr("app: development mail: messages, password-reset links included, "
                               "are written to the log instead of being sent"));
      // Mail written to the log counts as reaching somebody, so password resets stay possible in
      // development.
      EXPECT_FALSE(service::reachesNobody(m.get()));
    } else {
      EXPECT_THAT(l, HasSubstr("app: smtp is not configured: password resets are refused"));
      EXPECT_TRUE(service::reachesNobody(m.get()));
      // One short sentence and the keys, the same for every such set-up.
      EXPECT_EQ(service::MailOffNotice(m.get()),
                "smtp.host is not set, so no mail leaves this server. To turn it on, set "
                "smtp.host, smtp.port and smtp.from (and smtp.username with "
                "QUORVANE_SMTP_PASSWORD if the mail server asks for a login).");
      // The caller must get an error, and the body must stay out of the log because a reset mail
      // carries a usable link.
      Error e = m->Send(Context(), "u@example.com", "Reset", "secret link");
      EXPECT_TRUE(Is(e, service::ErrMailNotSent));
      EXPECT_THAT(logs->Contents(), ::testing::Not(HasSubstr("secret link")));
    }
  }
  // No server listens for this part: the mailer is only chosen, never asked to send. With SMTP
  // configured the choice logs nothing and has no notice to show.
  config::Config smtp = AlertConfig(2525);
  auto logs = std::make_shared<log::MemorySink>();
  auto m = newMailer(smtp, log::Logger(logs, {}));
  EXPECT_FALSE(service::reachesNobody(m.get()));
  EXPECT_EQ(service::MailOffNotice(m.get()), "");
  EXPECT_EQ(logs->Contents(), "");
}

}  // namespace
}  // namespace qv::app
