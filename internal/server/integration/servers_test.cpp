// Edge servers, install jobs and tunnel domains through curl: a server that
// is queued for installation, refused bodies whose secret bytes read zero
// once answered, job logs, certificate uploads against both size limits, and
// deletes of what does not exist.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "internal/platform/json/json.h"
#include "internal/version/version.h"
#include "internal/server/integration/harness_test.h"

namespace qv::integration::testing {
namespace {

const std::string kFingerprint = "SHA256:" + std::string(43, 'Q');

// Serves the API and, once each request is answered, looks at the body
// buffer that the frame filled: every byte up to its capacity must be zero.
class Probe final : public http::Handler {
 public:
  explicit Probe(http::HandlerPtr next) : next_(std::move(next)) {}
  boost::asio::awaitable<void> Serve(Context ctx, http::Request& r,
                                     http::ResponseWriter& w) override {
    co_await next_->Serve(std::move(ctx), r, w);
    const std::string& b = r.buffered_body;
    std::lock_guard lk(mu);
    capacity.push_back(b.capacity());
    zero.push_back(std::all_of(b.data(), b.data() + b.capacity(), [](char c) { return c == 0; }));
  }
  std::mutex mu;
  std::vector<size_t> capacity;
  std::vector<bool> zero;

 private:
  http::HandlerPtr next_;
};

class InfraAPITest : public APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    wrap_ = [this](http::HandlerPtr h) {
      probe_ = std::make_shared<Probe>(std::move(h));
      return probe_;
    };
    rebuild([](config::Config& c) {
      c.Cluster.AllowInfraWithoutIPAllowlist = true;
      c.Cluster.AllowPrivateTargets = true;  // the documentation addresses below
    });
    secrets_.push_back(password_);
    secrets_.push_back(key_);
  }

  boost::json::value parse(const Resp& r) {
    auto v = json::ParseValue(r.body);
    EXPECT_TRUE(v.ok()) << r.body;
    return v.ok() ? *v : boost::json::value();
  }

  // The answer with the random IDs it names replaced by fixed words.
  static Resp redact(Resp r, const std::vector<std::pair<std::string, std::string>>& ids) {
    for (const auto& [id, word] : ids) {
      for (std::string* s : {&r.body}) {
        for (size_t at = s->find(id); at != std::string::npos; at = s->find(id, at))
          s->replace(at, id.size(), word);
      }
      for (auto& [k, v] : r.headers) {
        for (size_t at = v.find(id); at != std::string::npos; at = v.find(id, at))
          v.replace(at, id.size(), word);
      }
    }
    return r;
  }

  // The probe's record of the last request.
  std::pair<size_t, bool> lastBuffer() {
    std::lock_guard lk(probe_->mu);
    EXPECT_FALSE(probe_->zero.empty());
    if (probe_->zero.empty()) return {0, false};
    return {probe_->capacity.back(), probe_->zero.back()};
  }

  store::TunnelDomain makeDomain(const std::string& name) {
    store::TunnelDomain d;
    d.Domain = name;
    d.ServerID = "srv_main";
    d.DNSProvider = "manual";
    d.Enabled = true;
    qv::Error err = store_->CreateTunnelDomain(ctx_, d);
    EXPECT_FALSE(err) << err;
    return d;
  }

  // A file of a JSON upload body: a certificate of cert_bytes and a key
  // that fills the body up to total bytes.
  std::string uploadBody(size_t cert_bytes, size_t total) {
    std::string head = "{\"cert_pem\":\"" + std::string(cert_bytes, 'C') + "\",\"key_pem\":\"";
    std::string tail = "\"}";
    std::string path = dir_.file("upload-" + std::to_string(total) + ".json");
    std::ofstream(path, std::ios::binary)
        << head << std::string(total - head.size() - tail.size(), 'K') << tail;
    return path;
  }

  std::shared_ptr<Probe> probe_;
  const std::string password_ = "pw-Sesame-7f3a9c";
  const std::string key_ = "KEY-MATERIAL-e41d";
};

TEST_F(InfraAPITest, ServerQueuedForInstallation) {
  Resp created = call("POST", "/servers",
                      R"({"name":"Edge 1","region":"eu","host":"203.0.113.7","ssh_user":"root",)"
                      R"("ssh_password":")" + password_ + R"(","ssh_host_key_fingerprint":")" +
                          kFingerprint + R"("})");
  ASSERT_EQ(created.status, 202) << created.body;
  auto v = parse(created);
  std::string id(v.at("server").at("id").as_string());
  std::string job(v.at("job").at("id").as_string());
  EXPECT_TRUE(id.starts_with("srv_") && id.size() == 24) << id;
  EXPECT_TRUE(job.starts_with("job_") && job.size() == 24) << job;
  golden("server_created", redact(created, {{id, "srv_NEW"}, {job, "job_NEW"}}));
  EXPECT_TRUE(lastBuffer().second);

  // The cluster double got the password once; whoever holds it last wipes it.
  {
    std::lock_guard lk(cluster_->mu);
    EXPECT_EQ(std::string(cluster_->handed.Password.begin(), cluster_->handed.Password.end()),
              password_);
    auto storage = std::span<const unsigned char>(cluster_->handed.Password.data(),
                                                  cluster_->handed.Password.capacity());
    cluster_->handed.Wipe();
    EXPECT_TRUE(std::all_of(storage.begin(), storage.end(), [](unsigned char c) { return c == 0; }));
  }
  ASSERT_EQ(cluster_->count("StartInstall"), 1);

  // The job as listed and read, with its log: remote lines marked.
  std::vector<store::JobLogLine> lines = {{0, {}, "cp", "probing"}, {0, {}, "remote", "ok"},
                                          {0, {}, "remote", "> done"}};
  ASSERT_FALSE(store_->AppendJobLog(ctx_, job, lines));
  golden("server_jobs", redact(call("GET", "/servers/" + id + "/jobs"), {{job, "job_NEW"}}));
  golden("server_job_log", redact(call("GET", "/servers/" + id + "/jobs/" + job),
                                  {{job, "job_NEW"}}));
  Resp after = call("GET", "/servers/" + id + "/jobs/" + job + "?after=" +
                               std::to_string(parse(call("GET", "/servers/" + id + "/jobs/" + job))
                                                  .at("log")
                                                  .as_array()[1]
                                                  .at("seq")
                                                  .as_int64()));
  ASSERT_EQ(after.status, 200);
  EXPECT_EQ(parse(after).at("log").as_array().size(), 1u);
  for (std::string bad : {"-1", "x", "1&after=2"}) {
    EXPECT_EQ(call("GET", "/servers/" + id + "/jobs/" + job + "?after=" + bad).status, 400) << bad;
  }
  golden("server_job_other",
         call("GET", "/servers/srv_main/jobs/" + job));

  // The control server's own view and the list of both.
  golden("server_main", redact(call("GET", "/servers/srv_main"),
                               {{"\"version\":\"" + std::string(version::Version) + "\"",
                                 "\"version\":\"VERSION\""}}));
  auto list = parse(call("GET", "/servers"));
  EXPECT_EQ(list.at("servers").as_array().size(), 2u);

  // A second server on the same host is taken; a second name too.
  Resp again = call("POST", "/servers",
                    R"({"name":"Edge 1","host":"203.0.113.8","ssh_password":")" + password_ +
                        R"(","ssh_host_key_fingerprint":")" + kFingerprint + R"("})");
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_TRUE(lastBuffer().second);
  EXPECT_EQ(cluster_->count("StartInstall"), 1);
}

// Every refused body that carried a secret: answered with its reason, and
// the buffer the body was read into reads zero afterwards.
TEST_F(InfraAPITest, RefusedSecretBodiesAreWiped) {
  const std::string fp = R"(,"ssh_host_key_fingerprint":")" + kFingerprint + "\"";
  struct Case {
    std::string name, body;
  };
  const Case cases[] = {
      {"server_password_and_key", R"({"name":"edge-2","host":"203.0.113.9","ssh_password":")" +
                                      password_ + R"(","ssh_private_key":")" + key_ + "\"" + fp +
                                      "}"},
      {"secret_as_number", R"({"name":"edge-1","ssh_password":12345678})"},
      {"server_password_without_fingerprint",
       R"({"name":"edge-3","host":"203.0.113.9","ssh_password":")" + password_ + "\"}"},
      {"server_key_not_a_key",
       R"({"name":"edge-4","host":"203.0.113.9","ssh_private_key":")" + key_ + "\"" + fp + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    golden(c.name, call("POST", "/servers", c.body));
    auto [capacity, zero] = lastBuffer();
    EXPECT_GE(capacity, c.body.size());
    EXPECT_TRUE(zero);
  }
  EXPECT_EQ(cluster_->count("StartInstall"), 0);

  // A reinstall of a server that does not exist: the same holds.
  Resp re = call("POST", "/servers/srv_nope/reinstall",
                 R"({"ssh_password":")" + password_ + "\"" + fp + "}");
  EXPECT_EQ(re.status, 404) << re.body;
  EXPECT_TRUE(lastBuffer().second);
}

TEST_F(InfraAPITest, CertificateUploadLimits) {
  store::TunnelDomain d = makeDomain("tunnels.example.org");
  // 100 KiB with a 70 KiB certificate passes the body limit; the service
  // layer refuses the certificate's size.
  Resp big_cert = call("POST", "/tunnel-domains/" + d.ID + "/certificate", {},
                       {"-H", "Content-Type: application/json", "--data-binary",
                        "@" + uploadBody(70 * 1024, 100 * 1024)});
  golden("upload_cert_too_large", big_cert);
  // 150 KiB is above the upload limit of 144 KiB.
  Resp big_body = call("POST", "/tunnel-domains/" + d.ID + "/certificate", {},
                       {"-H", "Content-Type: application/json", "--data-binary",
                        "@" + uploadBody(70 * 1024, 150 * 1024)});
  golden("upload_body_too_large", big_body);
  // Also when the size is not declared ahead.
  Resp chunked = call("POST", "/tunnel-domains/" + d.ID + "/certificate", {},
                      {"-H", "Content-Type: application/json", "-H",
                       "Transfer-Encoding: chunked", "--data-binary",
                       "@" + uploadBody(70 * 1024, 150 * 1024)});
  EXPECT_EQ(chunked.status, 413);
  EXPECT_EQ(chunked.body, big_body.body);
  // The 144 KiB limit is for uploads only.
  Resp patch = call("PATCH", "/tunnel-domains/" + d.ID, {},
                    {"-H", "Content-Type: application/json", "--data-binary",
                     "@" + uploadBody(70 * 1024, 100 * 1024)});
  EXPECT_EQ(patch.status, 413);
  EXPECT_NE(patch.body.find("the limit is 64 KiB"), std::string::npos) << patch.body;
  EXPECT_EQ(cluster_->count("InstallCertificate"), 0);

  golden("upload_empty", call("POST", "/tunnel-domains/" + d.ID + "/certificate",
                              R"({"cert_pem":" ","key_pem":"k"})"));
  golden("upload_unknown_domain",
         call("POST", "/tunnel-domains/tdom_nope/certificate", R"({"cert_pem":"c","key_pem":"k"})"));
}

TEST_F(InfraAPITest, DeletesOfMissingThings) {
  for (std::string path : {"/servers/srv_nope", "/servers/srv_nope?compromised=true",
                           "/tunnel-domains/tdom_nope", "/tunnel-domains/tdom_nope?force=true",
                           "/plans/nope", "/tunnels/tn_nope", "/accounts/nobody"}) {
    Resp r = call("DELETE", path);
    EXPECT_EQ(r.status, 204) << path << " " << r.body;
    EXPECT_EQ(r.body, "") << path;
  }
  // What exists but may not go is still refused.
  golden("delete_control_server", call("DELETE", "/servers/srv_main"));
  golden("delete_bad_flag", call("DELETE", "/servers/srv_nope?compromised=maybe"));
}

}  // namespace
}  // namespace qv::integration::testing
