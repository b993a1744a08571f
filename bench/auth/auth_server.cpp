// The hello route three ways on one port, for bench/auth/run.sh:
//   GET /bare    the synchronous hello handler alone
//   GET /bearer  the same behind RequireBearer
//   GET /cookie  the same behind the session middleware
// on a real SQLite file holding 500 accounts with 20 authtokens each (10,000
// tokens) and one login session.
// Usage: auth_hello_server <threads> <dir>; it writes <dir>/port,
// <dir>/tokens (one clear token a line) and <dir>/cookie (the session
// cookie's "name=value"), then serves until SIGINT or SIGTERM.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "bench/lib/stop_signals.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/http/server.h"
#include "internal/platform/log/log.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/auth/auth.h"
#include "internal/server/store/store.h"

namespace http = qv::platform::http;

namespace {

constexpr int kUsers = 500;
constexpr int kTokensPerUser = 20;
constexpr int kBatch = 400;  // rows per INSERT

// Keeps the headers of the login answer.
class captureWriter final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return h_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  qv::Error Write(std::string_view) override { return {}; }
  void Flush() override {}
  int StatusCode() const override { return status_; }

 private:
  http::Headers h_;
  int status_ = 0;
};

int fail(const char* what, const qv::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.Message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  qv::bench::StopSignals stop;  // before any thread starts
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <threads> <dir>\n", argv[0]);
    return 2;
  }
  int threads = std::atoi(argv[1]);
  std::string dir = argv[2];
  qv::Context ctx;

  auto opened = qv::store::Open(dir + "/quorvane.db");
  if (!opened.ok()) return fail("open store", opened.error());
  std::shared_ptr<qv::store::Store> st = *opened;

  // Accounts, then their tokens in multi-row inserts (one transaction each),
  // marked as used now so that the first minute writes no last-use times.
  std::vector<int64_t> users;
  for (int i = 0; i < kUsers; ++i) {
    qv::store::User u;
    u.Email = "bench" + std::to_string(i) + "@example.com";
    if (qv::Error err = st->CreateUser(ctx, u)) return fail("create user", err);
    users.push_back(u.ID);
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::ofstream tokens(dir + "/tokens");
  std::vector<qv::store::Value> args;
  std::deque<std::string> texts;  // the values only point at their text
  std::string sql;
  int rows = 0;
  auto flush = [&]() -> qv::Error {
    if (rows == 0) return {};
    auto r = st->DB().ExecArgs(ctx, sql, args);
    sql.clear();
    args.clear();
    texts.clear();
    rows = 0;
    return r.ok() ? qv::Error() : r.error();
  };
  for (int64_t user : users) {
    for (int k = 0; k < kTokensPerUser; ++k) {
      qv::auth::NewToken t = qv::auth::NewAuthToken();
      tokens << t.token << "\n";
      sql += rows == 0 ? "INSERT INTO auth_tokens (user_id, name, token_hash, prefix, created_at, "
                         "last_used_at) VALUES (?, ?, ?, ?, ?, ?)"
                       : ", (?, ?, ?, ?, ?, ?)";
      const std::string& hash = texts.emplace_back(t.hash);
      const std::string& prefix = texts.emplace_back(t.prefix);
      args.insert(args.end(), {user, "bench", hash, prefix, now, now});
      if (++rows == kBatch) {
        if (qv::Error err = flush()) return fail("insert tokens", err);
      }
    }
  }
  if (qv::Error err = flush()) return fail("insert tokens", err);
  tokens.close();

  auto mgr = qv::auth::NewManager(st, false, qv::log::Logger());
  // One login session, made the way the website makes it.
  std::string cookie;
  {
    auto u = st->GetUser(ctx, users.front());
    if (!u.ok()) return fail("load user", u.error());
    http::Request r;
    r.ctx = ctx;
    r.remote_addr = "127.0.0.1:1";
    captureWriter w;
    if (qv::Error err = mgr->Login(w, r, *u)) return fail("login", err);
    std::string set(w.Header().Get("Set-Cookie"));
    cookie = set.substr(0, set.find(';'));
  }
  std::ofstream(dir + "/cookie") << cookie << "\n";

  auto hello = http::SyncHandlerOf([](http::ResponseWriter& w, const http::Request&) {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write("Hello, World!");
  });
  http::HandlerPtr bare = http::Sync(hello);
  http::HandlerPtr bearer = http::Sync(mgr->RequireBearer(hello));
  http::HandlerPtr session = http::Sync(mgr->Middleware(hello));
  auto root = http::Func([=](qv::Context c, http::Request& req,
                             http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    if (req.path == "/bearer") {
      co_await bearer->Serve(c, req, w);
    } else if (req.path == "/cookie") {
      co_await session->Serve(c, req, w);
    } else {
      co_await bare->Serve(c, req, w);
    }
  });

  qv::Runtime rt(threads);
  auto ln = http::Listen(rt.executor(), "127.0.0.1:0");
  if (!ln.ok()) return fail("listen", ln.error());
  http::Server srv(rt.executor(), root);
  boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), srv.Serve(*ln),
                        boost::asio::detached);
  std::ofstream(dir + "/port") << (*ln)->Port() << "\n";

  stop.Wait();
  (void)srv.Close();
  (void)st->Close();
  return 0;
}
