#include "tests/e2e/harness.h"

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <random>
#include <boost/asio/strand.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>

#include "internal/names/names.h"
#include "internal/platform/format/format.h"
#include "internal/platform/http/server.h"
#include "internal/platform/http/test_certs_test.h"
#include "internal/platform/log/log.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/platform/tls/tls.h"
#include "internal/server/config/config.h"
#include "internal/server/edge/edge.h"
#include "internal/server/meter/meter.h"
#include "internal/server/store/store.h"
#include "internal/server/tunnel/errors.h"
#include "internal/server/types/domains.h"

namespace qv::e2e {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = qv::platform::http;
namespace tls = qv::platform::tls;

std::string TokenDigest(std::string_view token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(token.data(), token.size(), md, &n, EVP_sha256(), nullptr);
  return HexEncode(md, n);
}

std::string NewAuthtoken() { return "qvn_" + names::RandomToken(32); }

namespace {

Result<store::User> storeAuthenticate(const std::shared_ptr<store::Store>& st, const Context& ctx,
                                      std::string_view token) {
  {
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
  }
}

boost::asio::awaitable<Result<store::User>> authenticateOnPool(std::shared_ptr<store::Store> st,
                                                               Context ctx, std::string token) {
  auto check = [st, ctx, token] { return storeAuthenticate(st, ctx, token); };
  auto op = Blocking(std::move(check));
  co_return co_await std::move(op);
}

}  // namespace

tunnel::AuthenticateFunc StoreAuthenticate(std::shared_ptr<store::Store> st) {
  return [st](Context ctx, std::string token) {
    return authenticateOnPool(st, std::move(ctx), std::move(token));
  };
}

struct Harness::Impl {
  HarnessOptions opts;
  std::unique_ptr<Runtime> rt;
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<store::Store> st;
  std::shared_ptr<tunnel::Registry> reg;
  std::shared_ptr<meter::Meter> meter;
  std::shared_ptr<edge::Edge> edge;
  Context meter_ctx;
  CancelFunc meter_cancel;
  std::string leaf_sha256;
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
Result<tls::CertificatePtr> MakeCertificate(const std::string& dir, const config::Config& cfg,
                                             std::string* ca_file, std::string* leaf_sha256) {
  auto ca = http::testing::MakeCert("quorvane e2e harness CA", {}, nullptr);
  std::vector<std::string> names = {"localhost", cfg.BaseDomain, "*." + cfg.BaseDomain};
  auto leaf = http::testing::MakeCert("localhost", names, &ca);
  if (ca.cert_pem.empty() || leaf.cert_pem.empty()) return Error::New("e2e: make certificate");
  *ca_file = (fs::path(dir) / "harness-ca.pem").string();
  std::ofstream f(*ca_file);
  f << ca.cert_pem;
  f.close();
  if (!f) return Errorf("e2e: write {}", *ca_file);
  auto cert = tls::Certificate::FromPEM(leaf.cert_pem + ca.cert_pem, leaf.key_pem);
  if (cert.ok()) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    const std::string& der = (*cert)->LeafDER();
    EVP_Digest(der.data(), der.size(), md, &n, EVP_sha256(), nullptr);
    leaf_sha256->assign(reinterpret_cast<const char*>(md), n);
  }
  return cert;
}

// 16 consecutive ports on the bind address that nobody holds now, below
// the kernel's ephemeral range so that outgoing connections rarely take
// them meanwhile.
Result<std::string> FreeTCPRange(const std::string& bind) {
  constexpr int kCount = 16;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(bind.empty() ? "127.0.0.1" : bind, ec);
  if (ec) addr = asio::ip::make_address("127.0.0.1");
  std::mt19937 rng{std::random_device{}()};
  asio::io_context io;
  for (int attempt = 0; attempt < 50; ++attempt) {
    int first = std::uniform_int_distribution<int>(20000, 32000 - kCount)(rng);
    bool free = true;
    for (int p = first; p < first + kCount && free; ++p) {
      asio::ip::tcp::acceptor a(io);
      a.open(addr.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), ec);
      if (!ec) a.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
      if (!ec) a.bind(asio::ip::tcp::endpoint(addr, static_cast<uint16_t>(p)), ec);
      if (ec) free = false;
    }
    if (free) return fmt::format("{}-{}", first, first + kCount - 1);
  }
  return Error::New("e2e: no free range of TCP ports");
}

std::future<Error> ServeOn(Runtime& rt, http::Server& srv, http::ListenerPtr ln,
                           std::shared_ptr<tls::TLSConfig> tls) {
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
  cfg->TCP.BindAddr = opts.tcp_bind;
  cfg->TCP.PortRange = opts.tcp_port_range;
  if (cfg->TCP.PortRange.empty()) {
    auto range = FreeTCPRange(opts.tcp_bind);
    if (!range.ok()) return range.error();
    cfg->TCP.PortRange = *range;
  }
  impl->cfg = cfg;

  auto st = store::Open(cfg->Database);
  if (!st.ok()) return Wrapf(st.error(), "e2e: open database {}", cfg->Database);
  impl->st = *st;

  auto cert = MakeCertificate(cfg->DataDir, *cfg, &impl->ca_file, &impl->leaf_sha256);
  if (!cert.ok()) return cert.error();
  tls::TLSServerOptions topts;
  topts.certificate = *cert;
  // As the edge's TLS listeners: HTTP/2 for the clients that take it.
  topts.next_protos = {"h2", "http/1.1"};
  auto tls = tls::TLSConfig::New(topts);
  if (!tls.ok()) return tls.error();

  impl->rt = std::make_unique<Runtime>(opts.threads);
  log::Logger logger = cfg->NewLogger(std::cerr);

  // The listeners come first: the tunnels' public URLs carry the port that
  // the plain listener got, as a server writes its bound port back.
  auto pl = http::Listen(impl->rt->executor(), opts.listen);
  if (!pl.ok()) return Wrapf(pl.error(), "e2e: listen {}", opts.listen);
  auto tl = http::Listen(impl->rt->executor(), opts.tls_listen);
  if (!tl.ok()) return Wrapf(tl.error(), "e2e: listen {}", opts.tls_listen);
  impl->plain_ln = *pl;
  impl->tls_ln = *tl;
  if (cfg->PublicPort == 0) cfg->Listen.HTTP = impl->plain_ln->Addr();

  // The meter's notices go to the user's agents through the registry,
  // which is built after it.
  auto reg_slot = std::make_shared<std::weak_ptr<tunnel::Registry>>();
  meter::Options mo;
  mo.FlushInterval = opts.flush_interval;
  mo.Grace = opts.grace;
  mo.Logger = logger;
  mo.NotifyFn = [reg_slot](int64_t user_id, proto::Notice n) {
    if (auto r = reg_slot->lock()) r->NotifyUser(user_id, n);
  };
  impl->meter = meter::NewWithBackend(meter::StoreBackend(impl->st, "srv_main"), std::move(mo));

  tunnel::Options ro;
  ro.Cfg = cfg;
  ro.Store = impl->st;
  ro.Limiter = impl->meter;
  ro.Logger = logger;
  ro.Authenticate = StoreAuthenticate(impl->st);
  ro.Timing = opts.timing;
  ro.Domains = opts.domains;
  impl->reg = tunnel::NewRegistry(ro);
  *reg_slot = impl->reg;
  std::tie(impl->meter_ctx, impl->meter_cancel) = WithCancel(Context());
  impl->meter->Start(impl->meter_ctx);

  // The route table: the agent path; anything else is unknown here.
  auto reg = impl->reg;
  auto routes = http::Func([reg](Context ctx, http::Request& r,
                                 http::ResponseWriter& w) -> asio::awaitable<void> {
    if (r.path == "/_quorvane/tunnel") {
      co_await reg->ServeHTTP(ctx, r, w);
      co_return;
    }
    http::NotFound(w);
  });
  edge::Options eo;
  eo.Cfg = cfg;
  eo.Reg = impl->reg;
  eo.Dashboard = routes;
  eo.Lim = impl->meter;
  auto store_handle = impl->st;
  eo.Resv = [store_handle](const Context& ctx, std::string_view host) {
    return store_handle->GetReservedDomainByHostname(ctx, host);
  };
  eo.Logger = logger;
  eo.Domains = opts.domains;
  eo.PlainForward = cfg->PlainMoveForwarding();
  eo.Linger = opts.timing.Linger;
  if (opts.edge_options) opts.edge_options(eo);
  impl->edge = edge::New(std::move(eo));
  platform::http::HandlerPtr plain_handler = impl->edge->Handler(false);
  platform::http::HandlerPtr secure_handler = impl->edge->Handler(true);
  if (opts.wrap_edge) {
    plain_handler = opts.wrap_edge(std::move(plain_handler));
    secure_handler = opts.wrap_edge(std::move(secure_handler));
  }
  impl->plain = edge::NewServer(impl->rt->executor(), std::move(plain_handler), logger);
  impl->secure = edge::NewServer(impl->rt->executor(), std::move(secure_handler), logger);
  impl->plain_done = ServeOn(*impl->rt, *impl->plain, impl->plain_ln, nullptr);
  impl->tls_done = ServeOn(*impl->rt, *impl->secure, impl->tls_ln, *tls);
  return std::unique_ptr<Harness>(new Harness(std::move(impl)));
}

std::string Harness::AgentURL(bool tls) const {
  const auto& ln = tls ? impl_->tls_ln : impl_->plain_ln;
  return std::string(tls ? "wss://" : "ws://") + ln->Addr() + "/_quorvane/tunnel";
}

std::string Harness::EdgeAddr(bool tls) const { return (tls ? impl_->tls_ln : impl_->plain_ln)->Addr(); }
int Harness::EdgePort(bool tls) const { return (tls ? impl_->tls_ln : impl_->plain_ln)->Port(); }
std::string Harness::LeafSHA256() const { return impl_->leaf_sha256; }
std::string Harness::TCPPortRange() const { return impl_->cfg->TCP.PortRange; }

const std::string& Harness::CAFile() const { return impl_->ca_file; }
const std::shared_ptr<tunnel::Registry>& Harness::registry() const { return impl_->reg; }
const std::shared_ptr<meter::Meter>& Harness::meter() const { return impl_->meter; }
const std::shared_ptr<edge::Edge>& Harness::edge() const { return impl_->edge; }
const std::shared_ptr<store::Store>& Harness::store() const { return impl_->st; }
const config::Config& Harness::config() const { return *impl_->cfg; }
Runtime& Harness::runtime() { return *impl_->rt; }

Result<std::string> Harness::AddUser(const std::string& email, const std::string& status) {
  Context ctx;
  store::User u;
  u.Email = email;
  u.Name = email.substr(0, email.find('@'));
  u.Status = status;
  if (Error e = impl_->st->CreateUser(ctx, u)) {
    if (!Is(e, store::ErrEmailTaken)) return Wrapf(e, "e2e: create user {}", email);
    // A restart on the same data directory: the account is reused (with
    // its status) and gets a new authtoken, since the old one is stored
    // only as its digest.
    auto found = impl_->st->GetUserByEmail(ctx, email);
    if (!found.ok()) return Wrapf(found.error(), "e2e: find user {}", email);
    u = *found;
    if (u.Status != status) {
      if (Error se = impl_->st->SetUserStatus(ctx, u.ID, status)) {
        return Wrapf(se, "e2e: status of {}", email);
      }
    }
  }
  std::string token = NewAuthtoken();
  store::AuthToken t;
  t.UserID = u.ID;
  t.Name = "e2e";
  t.TokenHash = TokenDigest(token);
  t.Prefix = token.substr(0, 8);
  if (Error e = impl_->st->CreateAuthToken(ctx, t)) return Wrapf(e, "e2e: create authtoken");
  return token;
}

Result<std::vector<std::string>> Harness::AddUsers(const std::string& email, int n,
                                                  const std::string& plan_slug) {
  Context ctx;
  auto& st = *impl_->st;
  auto plan = plan_slug.empty() ? st.DefaultPlan(ctx) : st.GetPlanBySlug(ctx, plan_slug);
  if (!plan.ok()) return Wrapf(plan.error(), "e2e: plan {}", plan_slug);
  auto at = email.find('@');
  if (at == std::string::npos) return Errorf("e2e: bad e-mail address {}", email);
  std::string local = email.substr(0, at), domain = email.substr(at + 1);
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::vector<std::string> tokens;
  tokens.reserve(static_cast<std::size_t>(std::max(n, 0)));
  // One transaction for all rows: thousands of single-row commits would
  // take minutes on a loaded disk.
  Error err = st.inTx(ctx, [&](store::Tx& tx) -> Error {
    for (int i = 0; i < n; ++i) {
      std::string name = fmt::format("{}-{}", local, i);
      std::string addr = name + "@" + domain;
      // Users of an earlier run on the same data directory are reused:
      // active again, on the plan, with one more authtoken.
      auto u = tx.Exec(ctx,
                       "INSERT INTO users (email, name, plan_id, status, created_at) "
                       "VALUES (?, ?, ?, 'active', ?) ON CONFLICT (email) DO UPDATE SET "
                       "plan_id = excluded.plan_id, status = 'active'",
                       {addr, name, plan->ID, now});
      if (!u.ok()) return Wrapf(u.error(), "e2e: create user {}", addr);
      int64_t uid = 0;
      if (Error e = tx.QueryRow(ctx, "SELECT id FROM users WHERE email = ?", {addr}).Scan(&uid)) {
        return Wrapf(e, "e2e: find user {}", addr);
      }
      std::string token = NewAuthtoken();
      auto t = tx.Exec(ctx,
                       "INSERT INTO auth_tokens (user_id, name, token_hash, prefix, created_at) "
                       "VALUES (?, 'e2e', ?, ?, ?)",
                       {uid, TokenDigest(token), token.substr(0, 8), now});
      if (!t.ok()) return Wrapf(t.error(), "e2e: create authtoken of {}", addr);
      tokens.push_back(std::move(token));
    }
    return Error();
  });
  if (err) return err;
  return tokens;
}

Error Harness::Shutdown(std::chrono::nanoseconds limit) {
  if (impl_->shut) return Error();
  impl_->shut = true;
  Context ctx;
  CancelFunc cancel;
  std::tie(ctx, cancel) = WithTimeout(Context(), limit);
  Error err = impl_->reg->ShutdownBlocking(ctx);
  cancel();
  // The servers only end here; what the shutdown reports is the registry's.
  (void)impl_->plain->Close();
  (void)impl_->secure->Close();
  if (impl_->plain_done.valid()) impl_->plain_done.wait_for(std::chrono::seconds(5));
  if (impl_->tls_done.valid()) impl_->tls_done.wait_for(std::chrono::seconds(5));
  // The meter's last flush books what the tunnels counted.
  auto closed = std::make_shared<std::promise<Error>>();
  auto closed_f = closed->get_future();
  auto m = impl_->meter;
  asio::co_spawn(impl_->rt->executor(), m->Close(),
                 [closed](std::exception_ptr, Error e) { closed->set_value(e); });
  if (closed_f.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
    Error ce = closed_f.get();
    if (!err && ce) err = ce;
  }
  impl_->meter_cancel();
  return err;
}

}  // namespace qv::e2e
