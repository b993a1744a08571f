#include "tests/e2e/harness.h"

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>

#include "internal/names/names.h"
#include "internal/platform/format/format.h"
#include "internal/platform/http/server.h"
#include "internal/platform/http/test_certs_test.h"
#include "internal/platform/http/tls.h"
#include "internal/platform/log/log.h"
#include "internal/server/config/config.h"
#include "internal/server/store/store.h"
#include "internal/server/tunnel/errors.h"

namespace qv::e2e {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = qv::platform::http;

std::string TokenDigest(std::string_view token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(token.data(), token.size(), md, &n, EVP_sha256(), nullptr);
  return HexEncode(md, n);
}

std::string NewAuthtoken() { return "qvn_" + names::RandomToken(32); }

tunnel::AuthenticateFunc StoreAuthenticate(std::shared_ptr<store::Store> st) {
  return [st](const Context& ctx, std::string_view token) -> Result<store::User> {
    auto t = st->GetAuthTokenByHash(ctx, TokenDigest(token));
    if (!t.ok()) {
      if (Is(t.error(), store::ErrNotFound)) return Error::New("e2e: invalid authtoken");
      return Error::WithCauses("e2e: look up authtoken: " + t.error().Message(),
                               {tunnel::ErrAuthUnavailable, t.error()});
    }
    if (t->Revoked()) return Error::New("e2e: invalid authtoken");
    auto u = st->GetUser(ctx, t->UserID);
    if (!u.ok()) {
      if (Is(u.error(), store::ErrNotFound)) return Error::New("e2e: invalid authtoken");
      return Error::WithCauses("e2e: load user: " + u.error().Message(),
                               {tunnel::ErrAuthUnavailable, u.error()});
    }
    if (!u->Active()) return tunnel::ErrSessionSuspended;
    return *u;
  };
}

struct Harness::Impl {
  HarnessOptions opts;
  std::unique_ptr<Runtime> rt;
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<store::Store> st;
  std::shared_ptr<tunnel::Registry> reg;
  std::unique_ptr<http::Server> plain, secure;
  http::ListenerPtr plain_ln, tls_ln;
  std::future<Error> plain_done, tls_done;
  std::string ca_file;
  bool shut = false;
};

Harness::Harness(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Harness::~Harness() { (void)Shutdown(); }

namespace {

Result<std::string> WriteDefaultConfig(const std::string& dir) {
  std::string path = (fs::path(dir) / "harness.yml").string();
  std::ofstream f(path);
  if (!f) return Errorf("e2e: write {}", path);
  f << "# Written by the e2e harness.\n"
    << "base_domain: e2e.localhost\n"
    << "data_dir: " << dir << "\n"
    << "log_level: warn\n";
  f.close();
  if (!f) return Errorf("e2e: write {}", path);
  return path;
}

// A certificate authority of its own and a leaf for localhost and the base
// domain's hosts; the authority is kept in the data directory so that agents
// can trust it.
Result<http::CertificatePtr> MakeCertificate(const std::string& dir, const config::Config& cfg,
                                             std::string* ca_file) {
  auto ca = http::testing::MakeCert("quorvane e2e harness CA", {}, nullptr);
  std::vector<std::string> names = {"localhost", cfg.BaseDomain, "*." + cfg.BaseDomain};
  auto leaf = http::testing::MakeCert("localhost", names, &ca);
  if (ca.cert_pem.empty() || leaf.cert_pem.empty()) return Error::New("e2e: make certificate");
  *ca_file = (fs::path(dir) / "harness-ca.pem").string();
  std::ofstream f(*ca_file);
  f << ca.cert_pem;
  f.close();
  if (!f) return Errorf("e2e: write {}", *ca_file);
  return http::Certificate::FromPEM(leaf.cert_pem + ca.cert_pem, leaf.key_pem);
}

std::future<Error> ServeOn(Runtime& rt, http::Server& srv, http::ListenerPtr ln,
                           std::shared_ptr<http::TLSConfig> tls) {
  auto p = std::make_shared<std::promise<Error>>();
  auto f = p->get_future();
  asio::co_spawn(asio::make_strand(rt.executor()), srv.Serve(std::move(ln), std::move(tls)),
                 [p](std::exception_ptr, Error e) { p->set_value(e); });
  return f;
}

}  // namespace

Result<std::unique_ptr<Harness>> Harness::Start(HarnessOptions opts) {
  auto impl = std::make_unique<Impl>();
  impl->opts = opts;
  std::string path = opts.config_path;
  if (path.empty()) {
    if (opts.data_dir.empty()) return Error::New("e2e: a configuration or a data directory is required");
    std::error_code ec;
    fs::create_directories(opts.data_dir, ec);
    if (ec) return Errorf("e2e: create {}: {}", opts.data_dir, ec.message());
    auto written = WriteDefaultConfig(opts.data_dir);
    if (!written.ok()) return written.error();
    path = *written;
  }
  auto loaded = config::Load(path);
  if (!loaded.ok()) return Wrapf(loaded.error(), "e2e: load {}", path);
  auto cfg = std::make_shared<config::Config>(*loaded);
  if (!opts.data_dir.empty() && cfg->DataDir != opts.data_dir) {
    cfg->DataDir = opts.data_dir;
    cfg->Database.clear();
    cfg->ApplyDefaults();
  }
  {
    std::error_code ec;
    fs::create_directories(cfg->DataDir, ec);
    if (ec) return Errorf("e2e: create {}: {}", cfg->DataDir, ec.message());
  }
  impl->cfg = cfg;

  auto st = store::Open(cfg->Database);
  if (!st.ok()) return Wrapf(st.error(), "e2e: open database {}", cfg->Database);
  impl->st = *st;

  auto cert = MakeCertificate(cfg->DataDir, *cfg, &impl->ca_file);
  if (!cert.ok()) return cert.error();
  http::TLSServerOptions topts;
  topts.certificate = *cert;
  auto tls = http::TLSConfig::New(topts);
  if (!tls.ok()) return tls.error();

  impl->rt = std::make_unique<Runtime>(opts.threads);
  tunnel::Options ro;
  ro.Cfg = cfg;
  ro.Store = impl->st;
  ro.Logger = cfg->NewLogger(std::cerr);
  ro.Authenticate = StoreAuthenticate(impl->st);
  ro.Timing = opts.timing;
  impl->reg = tunnel::NewRegistry(ro);

  auto reg = impl->reg;
  auto handler = http::Func([reg](Context ctx, http::Request& r,
                                  http::ResponseWriter& w) -> asio::awaitable<void> {
    if (r.path == "/_quorvane/tunnel") {
      co_await reg->ServeHTTP(ctx, r, w);
      co_return;
    }
    http::NotFound(w);
  });
  auto pl = http::Listen(impl->rt->executor(), opts.listen);
  if (!pl.ok()) return Wrapf(pl.error(), "e2e: listen {}", opts.listen);
  auto tl = http::Listen(impl->rt->executor(), opts.tls_listen);
  if (!tl.ok()) return Wrapf(tl.error(), "e2e: listen {}", opts.tls_listen);
  impl->plain_ln = *pl;
  impl->tls_ln = *tl;
  impl->plain = std::make_unique<http::Server>(impl->rt->executor(), handler);
  impl->secure = std::make_unique<http::Server>(impl->rt->executor(), handler);
  impl->plain_done = ServeOn(*impl->rt, *impl->plain, impl->plain_ln, nullptr);
  impl->tls_done = ServeOn(*impl->rt, *impl->secure, impl->tls_ln, *tls);
  return std::unique_ptr<Harness>(new Harness(std::move(impl)));
}

std::string Harness::AgentURL(bool tls) const {
  const auto& ln = tls ? impl_->tls_ln : impl_->plain_ln;
  return std::string(tls ? "wss://" : "ws://") + ln->Addr() + "/_quorvane/tunnel";
}

const std::string& Harness::CAFile() const { return impl_->ca_file; }
const std::shared_ptr<tunnel::Registry>& Harness::registry() const { return impl_->reg; }
const std::shared_ptr<store::Store>& Harness::store() const { return impl_->st; }
const config::Config& Harness::config() const { return *impl_->cfg; }
Runtime& Harness::runtime() { return *impl_->rt; }

Result<std::string> Harness::AddUser(const std::string& email, const std::string& status) {
  Context ctx;
  store::User u;
  u.Email = email;
  u.Name = email.substr(0, email.find('@'));
  u.Status = status;
  if (Error e = impl_->st->CreateUser(ctx, u)) return Wrapf(e, "e2e: create user {}", email);
  std::string token = NewAuthtoken();
  store::AuthToken t;
  t.UserID = u.ID;
  t.Name = "e2e";
  t.TokenHash = TokenDigest(token);
  t.Prefix = token.substr(0, 8);
  if (Error e = impl_->st->CreateAuthToken(ctx, t)) return Wrapf(e, "e2e: create authtoken");
  return token;
}

Error Harness::Shutdown(std::chrono::nanoseconds limit) {
  if (impl_->shut) return Error();
  impl_->shut = true;
  Context ctx;
  CancelFunc cancel;
  std::tie(ctx, cancel) = WithTimeout(Context(), limit);
  Error err = impl_->reg->ShutdownBlocking(ctx);
  cancel();
  impl_->plain->Close();
  impl_->secure->Close();
  if (impl_->plain_done.valid()) impl_->plain_done.wait_for(std::chrono::seconds(5));
  if (impl_->tls_done.valid()) impl_->tls_done.wait_for(std::chrono::seconds(5));
  return err;
}

}  // namespace qv::e2e
