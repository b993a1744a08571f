/*
 * Exercises the rules of tunnel domains in two layers. Tables feed the plain functions (status
 * word, name, URL host, stored DNS state, move state), while the fixture tests call the Service
 * operations and then read back the store, the log and what the cluster, the alerts and the tunnel
 * directory recorded. Cloudflare is played by a TLS server on loopback that picks its answer from
 * a word inside the token. The fixture's SetUp must run before any operation, since it puts in
 * place the secrets box, the HTTP client, the API base and the connected server edge_ that the
 * inputs name.
 */
#include "internal/server/service/tunnel_domains.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "internal/platform/http/test_certs_test.h"
#include "internal/platform/http/test_util_test.h"
#include "internal/platform/tls/tls.h"
#include "internal/server/secretbox/secretbox.h"
#include "internal/server/service/cluster_calls.h"
#include "internal/server/service/infra_fixture_test.h"

namespace qv::service {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;
namespace tls = platform::tls;

// ---- Plain functions ----

TEST(TunnelDomainStatusWords, Table) {
  // One row is changed step by step, so each expectation depends on the fields left by the steps
  // before it.
  store::TunnelDomain d;
  d.Enabled = true;
  d.Origin = "api";
  d.ServerID = "srv_a";
  d.DNSOK = true;
  // An expiring certificate still serves, so it counts as active; a pending one does not.
  d.CertStatus = "expiring";
  EXPECT_EQ(TunnelDomainStatus(d, "acme"), "active");
  d.CertStatus = "pending";
  EXPECT_EQ(TunnelDomainStatus(d, "acme"), "pending_dns");
  // With TLS mode "off" the certificate has no say: the same pending row that was "pending_dns"
  // under "acme" is now "active".
  EXPECT_EQ(TunnelDomainStatus(d, "off"), "active");
  d.DNSOK = false;
  d.CertStatus = "active";
  EXPECT_EQ(TunnelDomainStatus(d, "acme"), "pending_dns");
  // While a started move has an old server still serving, failed DNS does not make the domain
  // pending: DNSOK is false here and the status is still "active".
  d.MoveStartedAt = Time(std::chrono::seconds(5));
  d.ServingServerID = "srv_b";
  EXPECT_EQ(TunnelDomainStatus(d, "acme"), "active");
  // Disabled wins over everything set so far, the running move included.
  d.Enabled = false;
  EXPECT_EQ(TunnelDomainStatus(d, "off"), "disabled");
  // A domain of origin "config" is active with neither DNSOK nor a certificate status set.
  store::TunnelDomain config;
  config.Enabled = true;
  config.Origin = "config";
  config.ServerID = "srv_main";
  EXPECT_EQ(TunnelDomainStatus(config, "acme"), "active");
}

TEST(TunnelDomainNames, Table) {
  struct Case {
    std::string input, want, message;
  };
  // Names are lower-cased and lose their final dot, and blank input counts as none. The long name
  // is 3 * 60 letters, 2 dots between them and the 8 characters of ".example", 190 in all, so it
  // is just one over the limit of 189.
  std::vector<Case> cases = {
      {"Tunnels.Example.COM.", "tunnels.example.com", ""},
      {"  ", "", "Enter the tunnel domain, e.g. tunnels.example.com."},
      {"localhost", "",
       "\"localhost\" is not a usable tunnel domain: use a domain with at least two labels, e.g. "
       "tunnels.example.com."},
      {"edge", "",
       "\"edge\" is not a usable tunnel domain: use a domain with at least two labels, e.g. "
       "tunnels.example.com."},
      {"203.0.113.5", "", "A tunnel domain must be a domain name, not an IP address."},
      {std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') + ".example",
       "", "A tunnel domain must be at most 189 characters long."},
  };
  // An empty message marks a case that must succeed; otherwise the public sentence must match
  // exactly, because staff read it as it stands.
  for (const auto& c : cases) {
    auto r = normalizeTunnelDomain(c.input);
    if (c.message.empty()) {
      ASSERT_TRUE(r.ok()) << c.input << ": " << r.error();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.input;
      EXPECT_EQ(PublicMessage(r.error()), c.message);
    }
  }
}

// The host comes back without port, path or IPv6 brackets, whether or not a port follows the
// bracket. Text without a scheme gives an empty host instead of being taken for one.
TEST(URLHosts, Table) {
  EXPECT_EQ(urlHost("http://app.example.com:8080/x"), "app.example.com");
  EXPECT_EQ(urlHost("tcp://tcp.example.com:20001"), "tcp.example.com");
  EXPECT_EQ(urlHost("https://[2001:db8::1]:443/"), "2001:db8::1");
  EXPECT_EQ(urlHost("https://[2001:db8::1]"), "2001:db8::1");
  EXPECT_EQ(urlHost("app.example.com"), "");
  EXPECT_EQ(formatTime(Time{}), "unknown");
  EXPECT_EQ(formatTime(Time(std::chrono::seconds(1700000000))), "2023-11-14T22:13:20Z");
}

// Broken stored text reads as no records, not as an error. That covers empty text, cut-off JSON
// and valid JSON that is an object where an array is expected.
TEST(DNSStateText, MalformedIsEmpty) {
  EXPECT_TRUE(parseDNSState("").empty());
  EXPECT_TRUE(parseDNSState("{").empty());
  EXPECT_TRUE(parseDNSState("{\"type\":\"A\"}").empty());
  // An unknown key ("managed") and an absent answers list do not spoil a record, and the name
  // keeps its final dot as stored.
  auto ok =
      parseDNSState(R"([{"type":"A","name":"x.","value":"1.2.3.4","status":"ok","managed":true}])");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].Name, "x.");
}

// ---- A stand-in for Cloudflare's API on loopback, over TLS with a CA of its own ----

class CloudflareStandIn {
 public:
  // Serves with the leaf certificate, signed by a CA made for this object alone; a client has to
  // be given ca() to accept it.
  CloudflareStandIn()
      : ca_(http::testing::MakeCert("Test CA", {}, nullptr)),
        leaf_(http::testing::MakeCert("localhost", {"localhost"}, &ca_)) {
    auto cert = tls::Certificate::FromPEM(leaf_.cert_pem, leaf_.key_pem);
    tls::TLSServerOptions so;
    so.certificate = *cert;
    auto tls = tls::TLSConfig::New(so);
    server_ = std::make_unique<http::testing::TestServer>(
        http::SyncFunc([this](http::ResponseWriter& w, const http::Request& r) { serve(w, r); }),
        http::ServerOptions{}, *tls);
  }
  // Release comes first, so that a handler still waiting in serve() returns at once and not after
  // its 20 seconds. The server is then reset by hand because mu_, cv_ and auths_ are declared
  // after it and would otherwise be destroyed before it, while handlers may still use them.
  ~CloudflareStandIn() {
    release();
    server_.reset();
  }
  // The address uses the name localhost because that is the only name the leaf certificate is made
  // for.
  std::string base() const { return "https://localhost:" + std::to_string(server_->port()); }
  const std::string& ca() const { return ca_.cert_pem; }
  // Lets silent requests finish. The flag stays set, so later ones no longer wait either.
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Returns a copy taken under the lock, since handlers may be appending at the same moment.
  std::vector<std::string> auths() {
    std::lock_guard lk(mu_);
    return auths_;
  }

 private:
  // Records the Authorization header first, then checks path and Accept, then answers by the word
  // found in the token. A token with none of the known words gets no answer until release().
  void serve(http::ResponseWriter& w, const http::Request& r) {
    std::string auth(r.header.Get("Authorization"));
    {
      std::lock_guard lk(mu_);
      // Recorded before the path check, so a request to a wrong path counts too. A client that
      // followed the redirect to /elsewhere would therefore show up as an extra entry.
      auths_.push_back(auth);
      if (r.path != "/client/v4/user/tokens/verify" ||
          r.header.Get("Accept") != "application/json") {
        w.WriteHeader(404);
        return;
      }
    }
    auto reply = [&](int status, std::string body) {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      (void)w.Write(body);
    };
    if (auth.find("active") != std::string::npos) {
      reply(200, R"({"success":true,"result":{"status":"active"}})");
    } else if (auth.find("disabled") != std::string::npos) {
      reply(200, R"({"success":true,"result":{"status":"disabled"}})");
    } else if (auth.find("forbidden") != std::string::npos) {
      reply(403, R"({"success":false})");
    } else if (auth.find("moved") != std::string::npos) {
      w.Header().Set("Location", base() + "/elsewhere");
      // A redirect in place of an answer; the client is expected to hand it back as it is, which
      // the service reports as "unavailable".
      w.WriteHeader(302);
    } else if (auth.find("garbled") != std::string::npos) {
      // Status 200 with a body that is not JSON: success must be read from the body, not from the
      // status alone.
      reply(200, "<html>");
    } else {  // never answers while the test runs
      // The wait gives up the mutex, so auths() and release() still get through. The 20 seconds
      // only bound a run in which release() is not called.
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, 20s, [&] { return released_; });
      reply(500, "{}");
    }
  }

  // Keep ca_ before leaf_: members are built in declaration order, and the leaf is signed with the
  // CA's key.
  http::testing::KeyCert ca_, leaf_;
  std::unique_ptr<http::testing::TestServer> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::string> auths_;
};

class TunnelDomainsTest : public testing::InfraTest {
 protected:
  void SetUp() override {
    InfraTest::SetUp();
    auto box = secretbox::New("k1", std::string(32, 'K'), {});
    ASSERT_TRUE(box.ok()) << box.error();
    box_ = *box;
    svc_->Secrets = box_;
    svc_->CloudflareHTTP = NewCloudflareDoer(cf_.ca());
    svc_->CloudflareAPIBase = cf_.base();
    edge_ = makeServer("edge-a", "198.51.100.1", "20000-29999");
    // Marks edge_ as connected. A server without this counts as offline, as edge-o in
    // MoveChecksInOrder shows.
    cluster_->setRuntime(edge_.ID, true);
  }
  // Builds a create request on edge_ that is valid by default: provider "manual" needs no token,
  // and a token given with it would be refused.
  TunnelDomainInput input(const std::string& name, const std::string& provider = "manual",
                          const std::string& token = "") {
    TunnelDomainInput in;
    in.Domain = name;
    in.ServerID = edge_.ID;
    in.DNSProvider = provider;
    in.CloudflareAPIToken = token;
    return in;
  }
  CloudflareStandIn cf_;
  std::shared_ptr<secretbox::Box> box_;
  store::Server edge_;
};

// Separates a token that Cloudflare turns down ("validation", staff must change it) from a check
// that gave no usable answer ("unavailable", try again). The domain name can be reused in each
// case because no creation succeeds.
TEST_F(TunnelDomainsTest, TokenCheckAnswers) {
  struct Case {
    std::string token;
    std::string code;
    std::string message;
  };
  // The last three are malformed and break one rule each: 5 characters is under the minimum of 20,
  // 201 is one over the maximum, and the 27 characters with spaces have a fitting length but hold
  // something other than visible ASCII.
  std::vector<Case> cases = {
      {"tok-disabled-0123456789", "validation", "Cloudflare rejected the API token."},
      {"tok-forbidden-0123456789", "validation", "Cloudflare rejected the API token."},
      {"tok-moved-0123456789xx", "unavailable",
       "Cloudflare could not check the API token right now; try again."},
      {"tok-garbled-0123456789", "unavailable",
       "Cloudflare could not check the API token right now; try again."},
      {"short", "validation", "cloudflare_api_token must be 20 to 200 visible ASCII characters."},
      {std::string(201, 't'), "validation",
       "cloudflare_api_token must be 20 to 200 visible ASCII characters."},
      {"tok with a space 0123456789", "validation",
       "cloudflare_api_token must be 20 to 200 visible ASCII characters."},
  };
  for (const auto& c : cases) {
    auto r = svc_->CreateTunnelDomain(ctx_, input("cf.example.com", "cloudflare", c.token));
    ASSERT_FALSE(r.ok()) << c.token;
    EXPECT_EQ(CodeOf(r.error()), c.code) << c.token;
    EXPECT_EQ(PublicMessage(r.error()), c.message) << c.token;
  }
  // Malformed tokens never reached the API.
  EXPECT_EQ(cf_.auths().size(), 4u);
  EXPECT_EQ(cf_.auths()[0], "Bearer tok-disabled-0123456789");

  // Never answering: the caller's deadline cuts the check short.
  auto [short_ctx, cancel] = WithTimeout(ctx_, 500ms);
  auto r = svc_->CreateTunnelDomain(short_ctx,
                                    input("cf.example.com", "cloudflare", "tok-silent-0123456789"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(PublicMessage(r.error()),
            "Cloudflare could not be reached to check the API token; try again.");
  cf_.release();
  EXPECT_NE(logText().find("cloudflare token check failed"), std::string::npos);
  EXPECT_EQ(logText().find("tok-"), std::string::npos) << "a token reached the log";
}

// Follows one token from creation to storage: sealed in the row, bound to the row's ID, blank in
// the views and absent from the log.
TEST_F(TunnelDomainsTest, TheSealedTokenOpensOnlyWithItsDomainAndStaysOutOfViews) {
  const std::string token = "tok-active-0123456789";
  auto in = input("CF.Example.com", "cloudflare", token);
  in.IsDefault = true;
  auto r = svc_->CreateTunnelDomain(ctx_, in);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->TunnelDomain.Domain, "cf.example.com");
  // The view blanks the sealed text, so the stored row is read directly below to show that it was
  // in fact saved.
  EXPECT_TRUE(r->TunnelDomain.CloudflareTokenEnc.empty());
  EXPECT_EQ(r->TunnelDomain.CertSource, "acme");
  EXPECT_EQ(r->TunnelDomain.CertStatus, "pending");
  auto stored = store_->GetTunnelDomain(ctx_, r->TunnelDomain.ID);
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(stored->IsDefault);
  const std::string& sealed = stored->CloudflareTokenEnc;
  ASSERT_FALSE(sealed.empty());
  EXPECT_EQ(sealed.find(token), std::string::npos);
  // The second argument ties the sealed text to its row. Copied to a row with another ID, or
  // opened without that context, it does not open, so the format "tunnel_domain:" plus the ID must
  // stay the same for tokens already stored.
  auto opened = box_->Open(sealed, "tunnel_domain:" + stored->ID);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(std::string(opened->begin(), opened->end()), token);
  EXPECT_FALSE(box_->Open(sealed, "tunnel_domain:tdom_other").ok());
  EXPECT_FALSE(box_->Open(sealed, "").ok());
  auto list = svc_->ListTunnelDomains(ctx_);
  ASSERT_TRUE(list.ok());
  for (const auto& v : *list) EXPECT_TRUE(v.TunnelDomain.CloudflareTokenEnc.empty());
  EXPECT_EQ(logText().find(token), std::string::npos);
  // One creation tells the cluster once and raises one alert; a repeated notice would fail these
  // two lines.
  EXPECT_EQ(cluster_->ops(), std::vector<std::string>{"DomainChanged"});
  EXPECT_EQ(alerts_->kinds, std::vector<std::string>{"domain.created"});
  // Without a secrets box, no token is accepted or sent anywhere.
  svc_->Secrets = nullptr;
  size_t calls = cf_.auths().size();
  auto no_box = svc_->CreateTunnelDomain(ctx_, input("cf2.example.com", "cloudflare", token));
  EXPECT_EQ(CodeOf(no_box.error()), "unavailable");
  EXPECT_EQ(cf_.auths().size(), calls);
}

// Walks through the refusals of a creation and their sentences. Apart from the tested fault the
// inputs are valid, so each message belongs to one check.
TEST_F(TunnelDomainsTest, CreateChecksInOrder) {
  struct Case {
    TunnelDomainInput in;
    std::string message;
  };
  makeDomain("taken.example.com", edge_.ID);
  // Takes the input by value, so a case can swap the server without touching another one. A blank
  // ID counts as no choice, an unknown one as a wrong choice.
  auto with_server = [&](TunnelDomainInput in, std::string server) {
    in.ServerID = std::move(server);
    return in;
  };
  std::vector<Case> cases = {
      {with_server(input("new.example.com"), " "),
       "Choose the server that serves this domain (server_id)."},
      {with_server(input("new.example.com"), "srv_nope"), "Unknown server_id."},
      {input("new.example.com", "manual", "tok-active-0123456789"),
       "cloudflare_api_token is only used with dns_provider cloudflare."},
      {input("new.example.com", ""), "dns_provider must be \"cloudflare\" or \"manual\"."},
      {input("new.example.com", "cloudflare"),
       "dns_provider cloudflare needs cloudflare_api_token (Zone → DNS → Edit)."},
      {input("TAKEN.example.com"),
       "taken.example.com overlaps the tunnel domain taken.example.com."},
      {input("a.taken.example.com"),
       "a.taken.example.com overlaps the tunnel domain taken.example.com."},
      {input("example.com"), "example.com overlaps the tunnel domain taken.example.com."},
  };
  for (const auto& c : cases) {
    auto r = svc_->CreateTunnelDomain(ctx_, c.in);
    ASSERT_FALSE(r.ok()) << c.in.Domain;
    EXPECT_EQ(PublicMessage(r.error()), c.message);
  }
  EXPECT_TRUE(cf_.auths().empty()) << "no refusal above needs Cloudflare";
  // Above a customer's custom domain.
  auto u = makeUser("c@example.com");
  store::ReservedDomain rd;
  rd.UserID = u.ID;
  rd.Kind = "custom";
  rd.Hostname = "shop.customer.org";
  // Store writes return an error that is true on failure, so ASSERT_FALSE here means that the
  // write went through.
  ASSERT_FALSE(store_->CreateReservedDomain(ctx_, rd));
  // A tunnel domain may not sit above a customer's own hostname either: customer.org would take in
  // shop.customer.org.
  auto over = svc_->CreateTunnelDomain(ctx_, input("customer.org"));
  EXPECT_EQ(PublicMessage(over.error()),
            "customer.org contains shop.customer.org, a customer's custom domain.");
  // Without cluster operations nothing happens at all.
  service::ClusterLinks links = svc_->clusterLinks();
  links.Cluster = nullptr;
  svc_->AttachCluster(links);
  EXPECT_EQ(PublicMessage(svc_->CreateTunnelDomain(ctx_, input("x.example.org")).error()),
            "Cluster management is not available.");
}

// One patch can both change fields and move the domain. The fields are stored and announced first,
// so they hold even when the move is then refused.
TEST_F(TunnelDomainsTest, UpdateStoresTheOtherChangesBeforeTheMove) {
  auto target = makeServer("edge-b", "198.51.100.2", "20000-29999");
  cluster_->setRuntime(target.ID, true);
  auto d = makeDomain("move.example.com", edge_.ID);
  TunnelDomainPatch p;
  p.Enabled = false;
  p.ServerID = target.ID;
  auto r = svc_->UpdateTunnelDomain(ctx_, d.ID, p, false);
  ASSERT_TRUE(r.ok()) << r.error();
  std::vector<std::string> ops = cluster_->ops();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0], "DomainChanged");
  EXPECT_EQ(ops[1], "MoveDomain");
  EXPECT_FALSE(store_->GetTunnelDomain(ctx_, d.ID)->Enabled);

  // A move the cluster refuses leaves the stored changes and gives its rate back.
  auto d2 = makeDomain("move2.example.com", edge_.ID);
  // An error with its own code and sentence, as the cluster returns it. The service must pass both
  // on unchanged; the wrapping text "cluster: move" must not reach the public message.
  struct coded : CodedError {
    std::string ErrorText() const override {
      return "A move of move2.example.com is already in progress.";
    }
    std::string ServiceCode() const override { return "conflict"; }
  };
  // The move is refused by the cluster itself, after the service's own checks have passed and the
  // patch has been stored.
  cluster_->move_err = qv::Error::Typed(CodedErrorRef{std::make_shared<coded>()}, "cluster: move");
  TunnelDomainPatch p2;
  p2.Enabled = false;
  p2.ServerID = target.ID;
  auto refused = svc_->UpdateTunnelDomain(ctx_, d2.ID, p2, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(CodeOf(refused.error()), "conflict");
  EXPECT_EQ(PublicMessage(refused.error()), "A move of move2.example.com is already in progress.");
  EXPECT_FALSE(store_->GetTunnelDomain(ctx_, d2.ID)->Enabled);
  cluster_->move_err = {};
  // Nine more moves fit in the hour: the refused one was given back.
  for (int i = 0; i < 9; i++) {
    auto di = makeDomain("m" + std::to_string(i) + ".example.com", edge_.ID);
    TunnelDomainPatch pi;
    pi.ServerID = target.ID;
    auto ri = svc_->UpdateTunnelDomain(ctx_, di.ID, pi, false);
    EXPECT_TRUE(ri.ok()) << i << ": " << ri.error();
  }
  auto last = makeDomain("m-last.example.com", edge_.ID);
  TunnelDomainPatch pl;
  pl.ServerID = target.ID;
  EXPECT_EQ(PublicMessage(svc_->UpdateTunnelDomain(ctx_, last.ID, pl, false).error()),
            "Too many domain moves in the last hour; try again later.");
}

// The other half of the ordering rule: if the field changes cannot be stored, the cluster hears of
// neither the change nor the move.
TEST_F(TunnelDomainsTest, AFailingStoreWriteStartsNoMove) {
  auto target = makeServer("edge-b", "198.51.100.2");
  cluster_->setRuntime(target.ID, true);
  auto d = makeDomain("move.example.com", edge_.ID);
  // The trigger is added from outside with the sqlite3 command, which must be installed. It aborts
  // updates of tunnel_domains only, so the domain can still be read and the failure falls on the
  // write.
  std::string cmd = "sqlite3 " + dir_.file("quorvane.db") +
                    " \"CREATE TRIGGER no_update BEFORE UPDATE ON tunnel_domains BEGIN SELECT "
                    "RAISE(ABORT, 'refused'); END\"";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  TunnelDomainPatch p;
  p.Enabled = false;
  p.ServerID = target.ID;
  auto r = svc_->UpdateTunnelDomain(ctx_, d.ID, p, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeOf(r.error()), "internal");
  EXPECT_EQ(cluster_->count("MoveDomain"), 0);
  EXPECT_EQ(cluster_->count("DomainChanged"), 0);
  // The move's rate was given back: ten moves still fit.
  std::string drop = "sqlite3 " + dir_.file("quorvane.db") + " 'DROP TRIGGER no_update'";
  ASSERT_EQ(std::system(drop.c_str()), 0);
  // Ten successes use up the whole hour's allowance, so a slot kept by the failed attempt would
  // make the last one fail.
  for (int i = 0; i < 10; i++) {
    auto di = makeDomain("m" + std::to_string(i) + ".example.com", edge_.ID);
    TunnelDomainPatch pi;
    pi.ServerID = target.ID;
    EXPECT_TRUE(svc_->UpdateTunnelDomain(ctx_, di.ID, pi, false).ok()) << i;
  }
}

// Fixes the checks on a move's target and which of them force can override. Each server is
// prepared to fail one particular check.
TEST_F(TunnelDomainsTest, MoveChecksInOrder) {
  auto d = makeDomain("move.example.com", edge_.ID);
  // edge-d is also not marked as connected, yet the answer speaks of draining, so the admin state
  // is checked before the connection.
  auto draining = makeServer("edge-d", "198.51.100.3");
  ASSERT_FALSE(store_->SetServerAdminState(ctx_, draining.ID, "draining"));
  auto offline = makeServer("edge-o", "198.51.100.4");
  auto narrow = makeServer("edge-n", "198.51.100.5", "25000-25010");
  cluster_->setRuntime(narrow.ID, true);
  auto unsynced = makeServer("edge-u", "198.51.100.6");
  // Connected but with the last flag false; for a move that counts the same as not connected.
  cluster_->setRuntime(unsynced.ID, true, false);
  auto u = makeUser("p@example.com");
  store::ReservedPort rp;
  rp.UserID = u.ID;
  // Lies outside edge-n's range 25000-25010, so the customer would lose the port if the domain
  // moved there.
  rp.Port = 20001;
  rp.TunnelDomainID = d.ID;
  ASSERT_FALSE(store_->CreateReservedPort(ctx_, rp));
  // Returns the public refusal, or an empty string when the update went through.
  auto move = [&](const std::string& target, bool force = false) {
    TunnelDomainPatch p;
    p.ServerID = target;
    auto r = svc_->UpdateTunnelDomain(ctx_, d.ID, p, force);
    return r.ok() ? std::string() : PublicMessage(r.error());
  };
  EXPECT_EQ(move(" "), "server_id must name a server.");
  EXPECT_EQ(move("srv_nope"), "Unknown server_id.");
  EXPECT_EQ(move(draining.ID), "edge-d is draining; enable it before moving a domain to it.");
  EXPECT_EQ(move(offline.ID), "edge-o is not connected; move the domain when it is online.");
  EXPECT_EQ(move(unsynced.ID), "edge-u is not connected; move the domain when it is online.");
  EXPECT_EQ(move(narrow.ID),
            "Port 20001 is reserved on this domain but outside edge-n's range 25000-25010.");
  EXPECT_EQ(move(edge_.ID), "");  // its own server: nothing moves
  EXPECT_EQ(cluster_->count("MoveDomain"), 0);
  // The current server offline: only force moves.
  ASSERT_FALSE(store_->DeleteReservedPort(ctx_, u.ID, rp.ID));
  cluster_->setRuntime(edge_.ID, false);
  EXPECT_EQ(move(narrow.ID),
            "The current server edge-a is offline, so it cannot hand over the domain. Retry with "
            "force=true to move it anyway.");
  // Certificate rotations: three in seven days.
  store::TunnelDomain acme = *store_->GetTunnelDomain(ctx_, d.ID);
  // Makes the domain's certificate an "acme" one, since the limit tested next is that of Let's
  // Encrypt.
  acme.CertSource = "acme";
  ASSERT_FALSE(store_->UpdateTunnelDomain(ctx_, acme));
  Time t = clock_.Now();
  // All three lie within the last seven days. The oldest is 6 days old and leaves that window
  // first, so the next move is possible at t - 6d + 7d, one day from now.
  for (auto ago : {6 * 24h, 2 * 24h, 1h}) ASSERT_FALSE(store_->AppendRotation(ctx_, d.ID, t - ago));
  // Force gets past the offline server but not past the rotation limit.
  EXPECT_EQ(move(narrow.ID, true),
            "The certificate of move.example.com was replaced 3 times in the last 7 days (Let's "
            "Encrypt limit); move it again after " +
                formatTime(t - 6 * 24h + 7 * 24h) + ".");
}

TEST_F(TunnelDomainsTest, LegacyClientsHoldTheDefaultDomainOnTheControlServer) {
  auto d = makeDomain("main.example.com", "srv_main", true);
  // Seen one day ago and so within the 30 days that hold the default domain in place. Unlike the
  // rotation limit, this hold gives way to force.
  cluster_->legacy = clock_.Now() - 24h;
  TunnelDomainPatch p;
  p.ServerID = edge_.ID;
  auto r = svc_->UpdateTunnelDomain(ctx_, d.ID, p, false);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(PublicMessage(r.error()).find("quorvane CLIs without broker support connected in the "
                                          "last 30 days (last seen " +
                                          formatTime(cluster_->legacy) + ")"),
            std::string::npos);
  EXPECT_TRUE(svc_->UpdateTunnelDomain(ctx_, d.ID, p, true).ok());
}

// Guards the rule that there is an enabled default domain, then follows a deletion from the
// refusal with its counts to the forced clean-up.
TEST_F(TunnelDomainsTest, DefaultFlagsAndDelete) {
  auto def = makeDomain("def.example.com", edge_.ID, true);
  auto other = makeDomain("other.example.com", edge_.ID);
  TunnelDomainPatch off;
  off.Enabled = false;
  EXPECT_EQ(PublicMessage(svc_->UpdateTunnelDomain(ctx_, def.ID, off, false).error()),
            "Choose another default domain first.");
  // Neither change is refused for the present state of the row; it is the result of both together
  // that is not allowed.
  TunnelDomainPatch both;
  both.Enabled = false;
  both.IsDefault = true;
  EXPECT_EQ(PublicMessage(svc_->UpdateTunnelDomain(ctx_, other.ID, both, false).error()),
            "A disabled domain cannot be the default domain.");
  // Force does not help here: the default role has to go to another domain first.
  EXPECT_EQ(PublicMessage(svc_->DeleteTunnelDomain(ctx_, def.ID, true)),
            "Choose another default domain first.");
  // An ID of 65 characters is answered like an unknown one, not as a malformed request.
  EXPECT_EQ(PublicMessage(svc_->DeleteTunnelDomain(ctx_, std::string(65, 'x'), false)),
            "Tunnel domain not found.");

  auto u = makeUser("p@example.com");
  store::ReservedPort rp;
  rp.UserID = u.ID;
  rp.Port = 20001;
  rp.TunnelDomainID = other.ID;
  ASSERT_FALSE(store_->CreateReservedPort(ctx_, rp));
  EXPECT_EQ(PublicMessage(svc_->DeleteTunnelDomain(ctx_, other.ID, false)),
            "Customers still have 0 reserved domains, 1 reserved TCP port and 0 live tunnels on "
            "other.example.com. Delete them first, or retry with force=true.");
  // Added only after the refusal above, which therefore counted 0 live tunnels. The host in
  // PublicURL lies under other.example.com, and its port is the reserved one.
  types::TunnelInfo t;
  t.ID = "tn_1";
  t.UserID = u.ID;
  t.Proto = "tcp";
  t.Port = 20001;
  t.PublicURL = "tcp://tcp.other.example.com:20001";
  directory_->add(t);
  // Forced deletion closes the live tunnel with a reason for the customer, removes the row and
  // tells the cluster, including which reserved ports became free to clean up.
  ASSERT_FALSE(svc_->DeleteTunnelDomain(ctx_, other.ID, true));
  ASSERT_EQ(directory_->closed.size(), 1u);
  EXPECT_EQ(directory_->closed[0].second, "The tunnel domain other.example.com was removed.");
  EXPECT_FALSE(store_->GetTunnelDomain(ctx_, other.ID).ok());
  ASSERT_EQ(cluster_->deleted.size(), 1u);
  EXPECT_EQ(cluster_->deleted[0].Name, "other.example.com");
  ASSERT_FALSE(cluster_->changes.empty());
  EXPECT_EQ(cluster_->changes[0].Ports, std::vector<int>{20001});
}

// Compares two hourly limits: a forced DNS check counts even when it fails, while an upload counts
// only when the cluster accepts it.
TEST_F(TunnelDomainsTest, VerifyAndUploadWindows) {
  auto d = makeDomain("v.example.com", edge_.ID);
  cluster_->check_err = Errorf("dns check: lookup failed");
  // Thirty forced checks fill the hour although the lookup fails each time; the 31st is refused.
  for (int i = 0; i < 30; i++) {
    auto r = svc_->VerifyTunnelDomain(ctx_, d.ID, true);
    ASSERT_TRUE(r.ok()) << i << ": " << r.error();  // a failed check is not a failed request
  }
  EXPECT_EQ(PublicMessage(svc_->VerifyTunnelDomain(ctx_, d.ID, true).error()),
            "Too many forced DNS checks in the last hour; try again later.");
  EXPECT_TRUE(svc_->VerifyTunnelDomain(ctx_, d.ID, false).ok());  // unforced checks never count
  // One minute more than the window, so the earlier checks have dropped out of it.
  clock_.Advance(61min);
  EXPECT_TRUE(svc_->VerifyTunnelDomain(ctx_, d.ID, true).ok());

  // Exactly 64 KiB, the largest size allowed: one character more is refused, while this one is
  // accepted further down.
  std::string cert(65536, 'c');
  EXPECT_EQ(PublicMessage(svc_->UploadDomainCertificate(ctx_, d.ID, cert + "c", "k").error()),
            "The certificate and the key must be at most 64 KiB each.");
  EXPECT_EQ(PublicMessage(svc_->UploadDomainCertificate(ctx_, d.ID, " ", "k").error()),
            "Paste the certificate chain (cert_pem) and its private key (key_pem).");
  struct coded : CodedError {
    std::string ErrorText() const override { return "The certificate does not match the key."; }
    std::string ServiceCode() const override { return "validation"; }
  };
  cluster_->cert_err =
      qv::Error::Typed(CodedErrorRef{std::make_shared<coded>()}, "certs: mismatch");
  // Twelve is more than the ten uploads allowed per hour. If refused uploads counted, the eleventh
  // would already give the limit's message instead of the certificate's.
  for (int i = 0; i < 12; i++) {
    EXPECT_EQ(PublicMessage(svc_->UploadDomainCertificate(ctx_, d.ID, cert, "k").error()),
              "The certificate does not match the key.");
  }
  cluster_->cert_err = {};
  // The full allowance is still there after the refusals; the upload after these ten is one too
  // many.
  for (int i = 0; i < 10; i++) {
    EXPECT_TRUE(svc_->UploadDomainCertificate(ctx_, d.ID, cert, "k").ok()) << i;
  }
  EXPECT_EQ(PublicMessage(svc_->UploadDomainCertificate(ctx_, d.ID, cert, "k").error()),
            "Too many certificate uploads in the last hour; try again later.");
}

TEST_F(TunnelDomainsTest, ViewRecordsAndStatus) {
  store::Server upd = edge_;
  // Replaces the address the server was created with. The view derives the required records from
  // the server as it is now, not from the last check.
  upd.PublicIPv4 = "203.0.113.5";
  ASSERT_FALSE(store_->UpdateServer(ctx_, upd));
  auto d = makeDomain("view.example.com", edge_.ID);
  ASSERT_FALSE(store_->SetTunnelDomainDNS(
      ctx_, d.ID, false, Time{},
      R"([{"type":"A","name":"view.example.com.","value":"203.0.113.5","status":"wrong"},)"
      R"({"type":"A","name":"*.view.example.com","value":"203.0.113.1","status":"ok"}])",
      "", clock_.Now()));
  auto v = svc_->GetTunnelDomain(ctx_, d.ID);
  ASSERT_TRUE(v.ok()) << v.error();
  ASSERT_EQ(v->DNSRecords.size(), 2u);
  EXPECT_EQ(v->DNSRecords[0].Status, "wrong");
  EXPECT_EQ(v->DNSRecords[1].Value, "203.0.113.5");
  EXPECT_EQ(v->DNSRecords[1].Status, "missing");  // the address changed since the check
  EXPECT_EQ(v->ServerName, "edge-a");
  EXPECT_EQ(v->Status, "pending_dns");
  EXPECT_EQ(v->Certificate.Status, "none");
}


// The move state of the view: how long a started move has waited for DNS
// and what DNS answers instead of the target's address.
TEST(TunnelDomainMoveTest, MoveStatesFromTheRow) {
  const Time start = Time::FromUnix(1700000000);
  const Time now = start + std::chrono::seconds(95);
  // One record of each status. Only the wrong and the missing one may appear in the waiting
  // message; the AAAA record is fine and stays out of it.
  std::vector<DNSRecord> recs = {{"A", "m.test", "192.0.2.9", "wrong", {"192.0.2.1"}},
                                 {"A", "*.m.test", "192.0.2.9", "missing", {}},
                                 {"AAAA", "m.test", "2001:db8::9", "ok", {"2001:db8::9"}}};
  store::TunnelDomain d;
  d.ServerID = "srv_new";
  EXPECT_FALSE(MoveOf(d, recs, "old", "new", now)) << "not moving";

  // During a move ServerID already names the target, and ServingServerID names the old server
  // until the flip.
  d.ServingServerID = "srv_old";
  d.MoveStartedAt = start;
  struct Case {
    std::string name;
    bool dns_ok;
    Time checked;
    // A check made before the start says nothing about the new target, so its result is ignored
    // even when it was good. The last case keeps the wrong and missing records and still gives
    // "dns_ok", so that state follows the row's DNSOK and check time.
    std::string state, message;
  } cases[] = {
      {"not checked since the start", false, start - std::chrono::seconds(1), "waiting_for_dns",
       "Waiting for the first DNS check against new. old serves the domain until then."},
      {"an old check's dns_ok does not count", true, start - std::chrono::seconds(1),
       "waiting_for_dns",
       "Waiting for the first DNS check against new. old serves the domain until then."},
      {"checked, wrong and missing", false, start + std::chrono::seconds(90), "waiting_for_dns",
       "Waiting for DNS to point at new: A m.test answers 192.0.2.1 instead of 192.0.2.9; A "
       "*.m.test has no address (it must be 192.0.2.9). old serves the domain until then."},
      {"checked and fine", true, start + std::chrono::seconds(90), "dns_ok",
       "DNS points at new; serving passes to it once DNS has pointed there for the hold time."},
  };
  for (const auto& c : cases) {
    d.DNSOK = c.dns_ok;
    d.DNSCheckedAt = c.checked;
    auto m = MoveOf(d, recs, "old", "new", now);
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(m->State, c.state) << c.name;
    EXPECT_EQ(m->Message, c.message) << c.name;
    // now is 95 seconds after the start; the wait is measured from there, not from the last DNS
    // check.
    EXPECT_EQ(m->WaitingSeconds, 95) << c.name;
    EXPECT_EQ(m->FromServerID, "srv_old") << c.name;
    EXPECT_EQ(m->StartedAt, start) << c.name;
  }
  // After the flip there is no separate serving server any more. The move is still reported, now
  // from MoveFlippedAt, and the waiting time drops to 0.
  d.ServingServerID.clear();
  d.MoveFlippedAt = start + std::chrono::seconds(60);
  auto m = MoveOf(d, recs, "srv_new", "new", now);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->State, "flipped");
  EXPECT_EQ(m->WaitingSeconds, 0);
  EXPECT_EQ(m->FlippedAt, d.MoveFlippedAt);
}

}  // namespace
}  // namespace qv::service
