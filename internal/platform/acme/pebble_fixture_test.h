// A pebble and pebble-challtestsrv started by a test on loopback, with the
// test's own CA (openssl) on pebble's listener and the challenge listeners
// (plain HTTP and TLS) of this process served from a ChallengeRegistry.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "internal/platform/acme/acme.h"
#include "internal/platform/acme/cache.h"
#include "internal/platform/http/server.h"
#include "internal/platform/net/free_port_test.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/platform/tasks/sync_wait.h"

// Gives each test a private ACME world on loopback: child processes for the CA and its DNS, and
// listeners in this process that answer the CA's challenges. SetUp makes the keys, the listeners
// and the DNS peer; a test then calls StartPebble, whose configuration needs the ports SetUp
// chose. Options hands clients the same registry the listeners read, so what a client publishes
// there is what a validation finds. RunCo carries coroutines from test threads to the runtime's
// loop, and TearDown stops the children before it closes the listeners and deletes the directory.
extern char** environ;

namespace qv::platform::acme {

using namespace std::chrono_literals;

// Returns the child's pid, or -1 when it could not be started. The first argument must be a path,
// since posix_spawn does not search PATH. The given variables stand before the inherited ones.
inline pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& log) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envs(env);
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  std::vector<char*> envp;
  // Pointers are taken only once envs is complete: a growing vector moves its strings, and short
  // ones keep their characters inside the object.
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the order added, so stdout must be the log before stderr is duplicated
  // from it.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  // posix_spawn returns an error number and may leave pid unspecified; -1 is the value Stop
  // ignores.
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

inline void Stop(pid_t pid) {
  // For kill, 0 means the caller's process group and -1 every process it may signal, so neither
  // may get through.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // Blocks until the child has exited and reaps it, so its log is complete and no zombie remains.
  int st = 0;
  ::waitpid(pid, &st, 0);
}

inline bool Shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Leaf first: whether the first certificate of the chain names the host (SAN only).
inline bool LeafNames(const std::string& pem, const std::string& host) {
  // The BIO reads pem's bytes in place, and PEM_read_bio_X509 takes just the first certificate,
  // which is how a chain yields its leaf.
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (x == nullptr) return false;
  // A wildcard name matches too: x.d.test passes against *.d.test. The call returns 1 for a match,
  // 0 for none and a negative value on error, hence the comparison.
  bool ok = X509_check_host(x, host.c_str(), host.size(), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT,
                            nullptr) == 1;
  X509_free(x);
  return ok;
}

// A client hello of the tests: server name and offered protocols.
inline tls::ClientHelloInfo Hello(std::string name, std::vector<std::string> alpn = {}) {
  tls::ClientHelloInfo h;
  h.server_name = std::move(name);
  h.alpn = std::move(alpn);
  return h;
}

// The leaf of a served certificate as PEM text.
inline std::string LeafPEM(const tls::CertificatePtr& c) {
  // d2i_X509 advances the pointer it is given, so it gets this local one.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(c->LeafDER().data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(c->LeafDER().size()));
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* d = nullptr;
  // The data still belongs to the BIO, so it is copied into out before BIO_free.
  long n = BIO_get_mem_data(b, &d);
  std::string out(d, n);
  BIO_free(b);
  X509_free(x);
  return out;
}

class PebbleTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, but TearDown still runs; it must cope
  // with members that were not set yet.
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/qv_pebble_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ASSERT_TRUE(Shell("cd " + dir_ +
                    " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf"
                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                    " -keyout ca.key -out ca.pem -days 2 -subj /CN=qv-test-ca 2>/dev/null"
                    " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                    " -keyout pebble.key -out pebble.csr -subj /CN=localhost 2>/dev/null"
                    " && openssl x509 -req -in pebble.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                    " -out pebble.pem -days 2 -extfile ext.cnf 2>/dev/null"));
    registry_ = std::make_shared<ChallengeRegistry>();

    // Our own challenge listeners, the ones pebble validates against.
    auto ln = http::Listen(rt_.LoopExecutor(0), "127.0.0.1:0");
    ASSERT_TRUE(ln.ok());
    // Port 0 let the kernel choose; the real port is read back for pebble's configuration.
    http_port_ = (*ln)->Port();
    http_ = std::make_unique<http::Server>(rt_.LoopExecutor(0),
                                           HTTPChallengeHandler(registry_, nullptr));
    boost::asio::co_spawn(rt_.LoopExecutor(0), http_->Serve(*ln), boost::asio::detached);
    auto fallback = MakeALPNCertificate("localhost", "none");
    ASSERT_TRUE(fallback.ok());
    tls::TLSServerOptions to;
    to.certificate = *tls::Certificate::FromPEM(fallback->first, fallback->second);
    // The lambda holds its own reference to the registry, so a handshake does not depend on the
    // fixture's member.
    to.get_certificate = tls::ImmediateCertificate(
        [reg = registry_](const tls::ClientHelloInfo& h) { return reg->GetCertificate(h); });
    // A tls-alpn-01 validation succeeds only if the handshake negotiates acme-tls/1, so it must be
    // listed here.
    to.next_protos = {"http/1.1", "acme-tls/1"};
    auto tls = tls::TLSConfig::New(std::move(to));
    ASSERT_TRUE(tls.ok());
    auto tln = http::Listen(rt_.LoopExecutor(0), "127.0.0.1:0");
    ASSERT_TRUE(tln.ok());
    tls_port_ = (*tln)->Port();
    tls_ = std::make_unique<http::Server>(rt_.LoopExecutor(0), http::Func(
        [](Context, http::Request&, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
          (void)w.Write("not a challenge");
          co_return;
        }));
    boost::asio::co_spawn(rt_.LoopExecutor(0), tls_->Serve(*tln, *tls), boost::asio::detached);

    // Both peers start again on fresh ports when another process took one
    // first; each attempt logs to a fresh file.
    const std::string challlog = dir_ + "/challtestsrv.log";
    std::string why = net::testing::StartOnFreshPorts(
        [&] {
          // Ports are picked inside the launch step, so a repeated attempt does not reuse a port
          // that was taken.
          dns_port_ = net::testing::FreeLoopbackPort();
          mgmt_port_ = net::testing::FreeLoopbackPort();
          ::unlink(challlog.c_str());
          challtestsrv_ = Spawn(
              {"/usr/bin/pebble-challtestsrv", "-dns01", "127.0.0.1:" + std::to_string(dns_port_),
               "-management", "127.0.0.1:" + std::to_string(mgmt_port_), "-http01", "", "-https01",
               "", "-tlsalpn01", "", "-defaultIPv6", ""},
              {}, challlog);
          return net::testing::PeerLaunch{
              challtestsrv_,
              {{dns_port_, SOCK_DGRAM}, {dns_port_, SOCK_STREAM}, {mgmt_port_, SOCK_STREAM}}};
        },
        [&] { return ReadFile(challlog); },
        [&] {
          Stop(challtestsrv_);
          // Forgetting the reaped pid keeps TearDown from signalling an unrelated process that was
          // given the same number.
          challtestsrv_ = -1;
        });
    ASSERT_EQ(why, "") << "pebble-challtestsrv";
    ASSERT_TRUE(WaitHTTP("http://127.0.0.1:" + std::to_string(mgmt_port_) + "/", ""));
  }

  // A validity of 0 leaves pebble's own default; 9 adds "certificateValidityPeriod":9 to the
  // configuration. Tests must call this before Options, which needs the directory's port.
  void StartPebble(std::vector<std::string> env = {}, int validity_seconds = 0) {
    env.push_back("PEBBLE_VA_NOSLEEP=1");
    const std::string log = dir_ + "/pebble.log";
    std::string why = net::testing::StartOnFreshPorts(
        [&] {
          acme_port_ = net::testing::FreeLoopbackPort();
          pebble_mgmt_port_ = net::testing::FreeLoopbackPort();
          // The stream is a temporary, so the file is flushed and closed at the end of this
          // statement, before pebble reads it. httpPort and tlsPort send its validations to this
          // process's listeners.
          std::ofstream(dir_ + "/pebble.json")
              << R"({"pebble":{"listenAddress":"127.0.0.1:)" << acme_port_
              << R"(","managementListenAddress":"127.0.0.1:)" << pebble_mgmt_port_
              << R"(","certificate":")" << dir_ << R"(/pebble.pem","privateKey":")" << dir_
              << R"(/pebble.key","httpPort":)" << http_port_ << R"(,"tlsPort":)" << tls_port_
              << (validity_seconds
                      ? ",\"certificateValidityPeriod\":" + std::to_string(validity_seconds)
                      : "")
              << R"(,"ocspResponderURL":"","externalAccountBindingRequired":false}})";
          ::unlink(log.c_str());
          pebble_ = Spawn({"/usr/bin/pebble", "-config", dir_ + "/pebble.json", "-dnsserver",
                           "127.0.0.1:" + std::to_string(dns_port_)},
                          env, log);
          return net::testing::PeerLaunch{
              pebble_, {{acme_port_, SOCK_STREAM}, {pebble_mgmt_port_, SOCK_STREAM}}};
        },
        [&] { return ReadFile(log); },
        [&] {
          Stop(pebble_);
          pebble_ = -1;
        });
    ASSERT_EQ(why, "") << "pebble";
    ASSERT_TRUE(WaitHTTP(DirectoryURL(), dir_ + "/ca.pem"));
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }

  void TearDown() override {
    Stop(pebble_);
    Stop(challtestsrv_);
    if (http_) (void)http_->Close();
    if (tls_) (void)tls_->Close();
    // The logs have to be printed before the directory that holds them is removed.
    if (HasFailure()) {
      std::system(("cat " + dir_ + "/pebble.log " + dir_ + "/challtestsrv.log | tail -40").c_str());
    }
    std::system(("rm -rf " + dir_).c_str());
  }

  // Tries 100 times, 100 ms apart, so a port that refuses at once is given up after about 10 s. A
  // status below 500, even 404, shows that the server is up.
  bool WaitHTTP(const std::string& url, const std::string& ca) {
    http::ClientOptions o;
    o.ca_file = ca;
    o.timeout = 2s;
    http::Client c(o);
    for (int i = 0; i < 100; ++i) {
      http::ClientRequest req;
      req.url = url;
      if (auto r = c.DoBlocking(Context::Background(), req); r.ok() && r->status < 500) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Runs a coroutine of the client or cache from the test's thread.
  template <class T>
  T RunCo(boost::asio::awaitable<T> op) {
    return SyncWait(rt_.LoopExecutor(0), std::move(op));
  }

  // Makes pebble resolve a host to another loopback address, where none of
  // this process's challenge listeners answers: its validations fail.
  void PointAt(const std::string& host, const std::string& address) {
    http::Client c(http::ClientOptions{});
    http::ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(mgmt_port_) + "/add-a";
    req.body = R"({"host":")" + host + R"(.","addresses":[")" + address + R"("]})";
    auto r = c.DoBlocking(Context::Background(), req);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->status, 200);
  }

  std::string DirectoryURL() const {
    return "https://127.0.0.1:" + std::to_string(acme_port_) + "/dir";
  }

  std::shared_ptr<http::HTTPDoer> Doer() {
    http::ClientOptions o;
    o.ca_file = dir_ + "/ca.pem";
    o.follow_redirects = false;
    // 1u << 20 is 1,048,576 bytes, or 1 MiB.
    o.max_response_bytes = 1u << 20;
    return std::make_shared<http::ClientDoer>(o);
  }

  ClientOptions Options(std::vector<std::string> types, std::string email = "ops@example.com") {
    ClientOptions o;
    o.directory_url = DirectoryURL();
    o.email = std::move(email);
    o.http = Doer();
    // Each call opens the same directory, so clients built from separate calls share accounts and
    // certificates; the tests play a restart this way.
    auto st = FileStorage::Open(dir_ + "/storage");
    EXPECT_TRUE(st.ok());
    o.storage = *st;
    o.challenges = registry_;
    o.challenge_types = std::move(types);
    return o;
  }

  // Safe from the test's own threads.
  Context Limit() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 90s);
    // Tests call this from several threads at once, and push_back may reallocate the vector.
    std::lock_guard lk(cancels_mu_);
    cancels_.push_back(cancel);
    return ctx;
  }

  std::string dir_;
  // Declared before the servers, and so destroyed after them, because they run on its executor.
  Runtime rt_{1};
  std::shared_ptr<ChallengeRegistry> registry_;
  std::unique_ptr<http::Server> http_, tls_;
  int http_port_ = 0, tls_port_ = 0, dns_port_ = 0, mgmt_port_ = 0, acme_port_ = 0;
  int pebble_mgmt_port_ = 0;  // pebble's management listener ("/cert-status-by-serial/")
  // -1 means not running, so TearDown also works for a test that never started pebble.
  pid_t challtestsrv_ = -1, pebble_ = -1;
  std::mutex cancels_mu_;
  std::vector<CancelFunc> cancels_;
};

}  // namespace qv::platform::acme
