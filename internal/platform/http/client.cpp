// The outbound client over libcurl. Each call is one easy handle run on a
// multi handle of its own by the calling thread; the loop watches the
// context, the TLS handshake's and the response header's time limits, the
// open-socket callback runs the address guard on the resolved address, and
// the write callback enforces the answer's size cap or feeds the body sink.
//
// Keep-alive: a multi handle owns the connection cache of its transfers, so
// an idle connection is kept by parking the multi handle that ran its call
// (limited to that one connection) in the client's IdlePool; the next call
// to the same scheme, host and port takes it back and curl reuses the
// connection. A sweeper thread of the pool closes what stayed idle too long.
#include "internal/platform/http/client.h"

#include <cstdlib>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/format/text.h"
#include "internal/platform/tasks/runtime.h"

namespace qv::platform::http {

const Error ErrResponseTooLarge = Error::New("http client: response body exceeds the limit");
const Error ErrAddressRefused = Error::New("http client: address refused");
const Error ErrResponseHeaderTimeout =
    Error::New("http client: timeout awaiting response headers");

namespace detail {

// Idle connections, each in the multi handle that holds it, oldest first.
// Locks: mu_ guards idle_ and stop_; curl calls on a handle taken out of
// idle_ run without it.
class IdlePool {
 public:
  IdlePool(int per_host, std::chrono::nanoseconds idle) : per_host_(per_host), idle_for_(idle) {}
  ~IdlePool() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (sweeper_.joinable()) sweeper_.join();
    CloseAll();
  }

  // A parked multi handle whose connection goes to key, or null.
  CURLM* Take(const std::string& key) {
    std::vector<CURLM*> doomed;
    CURLM* out = nullptr;
    {
      std::lock_guard lk(mu_);
      auto now = std::chrono::steady_clock::now();
      for (auto it = idle_.end(); it != idle_.begin();) {
        --it;
        if (it->key != key) continue;
        if (now - it->since >= idle_for_) {
          doomed.push_back(it->multi);
        } else if (out == nullptr) {
          out = it->multi;
        } else {
          continue;
        }
        it = idle_.erase(it);
      }
    }
    for (CURLM* m : doomed) curl_multi_cleanup(m);
    return out;
  }

  // Parks m, whose finished call left its connection to key open.
  void Put(const std::string& key, CURLM* m) {
    std::vector<CURLM*> doomed;
    {
      std::lock_guard lk(mu_);
      if (stop_) {
        doomed.push_back(m);
      } else {
        idle_.push_back({key, m, std::chrono::steady_clock::now()});
        auto n = std::count_if(idle_.begin(), idle_.end(),
                               [&](const Entry& e) { return e.key == key; });
        for (auto it = idle_.begin(); n > per_host_ && it != idle_.end();) {
          if (it->key == key) {
            doomed.push_back(it->multi);
            it = idle_.erase(it);
            --n;
          } else {
            ++it;
          }
        }
        while (idle_.size() > kMaxIdleTotal) {
          doomed.push_back(idle_.front().multi);
          idle_.erase(idle_.begin());
        }
        if (!sweeper_.joinable()) sweeper_ = std::thread([this] { Sweep(); });
      }
    }
    cv_.notify_all();
    for (CURLM* x : doomed) curl_multi_cleanup(x);
  }

  int Count() {
    std::lock_guard lk(mu_);
    return static_cast<int>(idle_.size());
  }

  void CloseAll() {
    std::vector<Entry> all;
    {
      std::lock_guard lk(mu_);
      all.swap(idle_);
    }
    for (auto& e : all) curl_multi_cleanup(e.multi);
  }

 private:
  // Bounds the pool across hosts, so that a client of many hosts keeps at
  // most this many connections open while idle.
  static constexpr std::size_t kMaxIdleTotal = 64;

  struct Entry {
    std::string key;
    CURLM* multi;
    std::chrono::steady_clock::time_point since;
  };

  // Closes each connection when its idle time is up. Entries are in the
  // order they were parked, so the front one is always the next due.
  void Sweep() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (idle_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto due = idle_.front().since + idle_for_;
      if (std::chrono::steady_clock::now() < due) {
        cv_.wait_until(lk, due);
        continue;
      }
      CURLM* m = idle_.front().multi;
      idle_.erase(idle_.begin());
      lk.unlock();
      curl_multi_cleanup(m);
      lk.lock();
    }
  }

  const long per_host_;
  const std::chrono::nanoseconds idle_for_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> idle_;
  bool stop_ = false;
  std::thread sweeper_;
};

}  // namespace detail

namespace {

constexpr std::chrono::nanoseconds kDefaultConnect = std::chrono::seconds(10);
constexpr std::chrono::nanoseconds kDefaultTLS = std::chrono::seconds(10);
constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(60);
constexpr std::chrono::nanoseconds kDefaultIdle = std::chrono::seconds(90);

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CallState {
  const Context* ctx = nullptr;
  const ClientOptions* opts = nullptr;
  const ClientRequest* req = nullptr;
  ClientResponse* resp = nullptr;
  bool too_large = false;
  bool sink_stopped = false;
  bool cut = false;  // the body reached the limit and the rest was left unread
  bool tls_timed_out = false;
  Error guard_err;
  CURL* curl = nullptr;
  std::chrono::steady_clock::time_point start;
  bool https = false;
  curl_socket_t fd = -1;  // the socket last opened for this call
  bool tls_started = false;
  std::chrono::steady_clock::time_point tls_start;
  // The response header's clock, restarted for each request of the call
  // (a followed redirect sends a new one): the request goes out, is fully
  // sent, and the final (not 1xx) answer's header ends.
  int head_status = 0;
  bool request_started = false;
  bool request_sent = false;
  bool headers_done = false;
  bool header_timed_out = false;
  std::chrono::steady_clock::time_point sent_at;
  // The body bytes the current request uploads: the call's body, or none
  // after a redirect that turns it into a GET (all but 307 and 308, as
  // curl follows them).
  curl_off_t upload_size = 0;
};

std::size_t OnWrite(char* p, std::size_t size, std::size_t n, void* ud) {
  auto* st = static_cast<CallState*>(ud);
  std::size_t len = size * n;
  if (st->req->body_sink) {
    if (st->resp->status == 0) st->resp->status = st->head_status;
    if (!st->req->body_sink(*st->resp, std::string_view(p, len))) {
      st->sink_stopped = true;
      return 0;  // stops the transfer
    }
    return len;
  }
  if (st->resp->body.size() + len > st->opts->max_response_bytes) {
    if (st->opts->cut_response_body) {
      st->resp->body.append(p, st->opts->max_response_bytes - st->resp->body.size());
      st->cut = true;
    } else {
      st->too_large = true;
    }
    return 0;  // stops the transfer: nothing more is read
  }
  st->resp->body.append(p, len);
  return len;
}

std::size_t OnHeader(char* p, std::size_t size, std::size_t n, void* ud) {
  auto* st = static_cast<CallState*>(ud);
  std::size_t len = size * n;
  std::string_view line(p, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim 100): start over.
    st->resp->header.clear();
    st->headers_done = false;
    auto sp = line.find(' ');
    st->head_status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    st->resp->status = st->head_status;
    return len;
  }
  if (line.empty()) {
    if (st->head_status >= 200) st->headers_done = true;
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view k = line.substr(0, colon), v = line.substr(colon + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  st->resp->header.Add(k, v);
  return len;
}

// Called before each request of the call goes out, the first and every
// followed redirect's.
int OnPrereq(void* ud, char*, char*, int, int) {
  auto* st = static_cast<CallState*>(ud);
  if (st->request_started) {
    int prev = st->head_status;
    if (prev != 307 && prev != 308) st->upload_size = 0;
  }
  st->request_started = true;
  st->request_sent = false;
  st->headers_done = false;
  return CURL_PREREQFUNC_OK;
}

int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* st = static_cast<CallState*>(ud);
  return st->ctx->Done() ? 1 : 0;
}

curl_socket_t OnOpenSocket(void* ud, curlsocktype purpose, struct curl_sockaddr* addr) {
  auto* st = static_cast<CallState*>(ud);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  if (st->opts->address_guard) {
    char ip[INET6_ADDRSTRLEN] = {0};
    if (addr->family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr->addr)->sin_addr, ip, sizeof ip);
    } else if (addr->family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr->addr)->sin6_addr, ip, sizeof ip);
    } else {
      st->guard_err = Error::New("unsupported address family");
      return CURL_SOCKET_BAD;
    }
    if (Error e = st->opts->address_guard(ip)) {
      st->guard_err =
          Error::WithCauses(fmt::format("{}: {}: {}", ErrAddressRefused.Message(), ip, e.Message()),
                            {ErrAddressRefused, e});
      return CURL_SOCKET_BAD;
    }
  }
  curl_socket_t fd = socket(addr->family, addr->socktype, addr->protocol);
  st->fd = fd;
  st->tls_started = false;
  return fd;
}

std::string Base64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

long Millis(std::chrono::nanoseconds d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Runs the transfer on the multi handle m so that the loop itself can watch
// the context (woken at once when it ends), the TLS handshake's and the
// response header's time limits. *kept tells whether the transfer left its
// connection open in m's cache.
CURLcode Perform(const Context& ctx, CURLM* m, CURL* c, CallState* st, bool* kept) {
  *kept = false;
  curl_multi_add_handle(m, c);
  CURLcode rc = CURLE_OK;
  bool stopped = false;
  {
    Registration reg = ctx.OnDone([m] { curl_multi_wakeup(m); });
    auto limit = st->opts->tls_timeout.count() > 0 ? st->opts->tls_timeout : kDefaultTLS;
    auto head_limit = st->opts->response_header_timeout;
    int running = 1;
    while (running) {
      if (curl_multi_perform(m, &running) != CURLM_OK) break;
      if (!running) break;
      if (ctx.Done()) {
        stopped = true;
        break;
      }
      if (head_limit.count() > 0 && st->request_started && !st->headers_done) {
        auto now = std::chrono::steady_clock::now();
        if (!st->request_sent) {
          curl_off_t up = 0;
          curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &up);
          if (up >= st->upload_size) {
            st->request_sent = true;
            st->sent_at = now;
          }
        } else if (now - st->sent_at > head_limit) {
          st->header_timed_out = true;
          stopped = true;
          break;
        }
      }
      // The handshake's clock starts when our socket is connected (curl
      // fills its own connect timer only later).
      curl_off_t app_us = 0;
      curl_easy_getinfo(c, CURLINFO_APPCONNECT_TIME_T, &app_us);
      if (st->https && app_us == 0 && st->fd >= 0) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        auto now = std::chrono::steady_clock::now();
        if (!st->tls_started &&
            getpeername(st->fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
          st->tls_started = true;
          st->tls_start = now;
        }
        if (st->tls_started && now - st->tls_start > limit) {
          st->tls_timed_out = true;
          stopped = true;
          break;
        }
      }
      curl_multi_poll(m, nullptr, 0, 50, nullptr);
    }
    reg.Reset();
  }
  int left = 0;
  bool done = false;
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) {
      rc = msg->data.result;
      done = true;
    }
  }
  if (stopped) rc = CURLE_ABORTED_BY_CALLBACK;
  if (done && !stopped && rc == CURLE_OK) {
    // The socket of the call's connection while it is still in m's cache.
    curl_socket_t fd = CURL_SOCKET_BAD;
    *kept = curl_easy_getinfo(c, CURLINFO_ACTIVESOCKET, &fd) == CURLE_OK && fd != CURL_SOCKET_BAD;
  }
  curl_multi_remove_handle(m, c);
  return rc;
}

// The pool's key of a URL: scheme, host and port; empty when it does not parse.
std::string PoolKey(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return {};
  std::string key;
  char *scheme = nullptr, *host = nullptr, *port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    key = ToLowerASCII(scheme) + "://" + ToLowerASCII(host) + ":" + port;
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return key;
}

long Seconds(std::chrono::nanoseconds d) {
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return static_cast<long>(std::max<decltype(s)>(1, s));
}

}  // namespace

Client::Client(ClientOptions opts) : opts_(std::move(opts)) {
  if (opts_.max_idle_per_host > 0) {
    pool_ = std::make_shared<detail::IdlePool>(
        opts_.max_idle_per_host,
        opts_.idle_timeout.count() > 0 ? opts_.idle_timeout : kDefaultIdle);
  }
}

int Client::IdleConnections() const { return pool_ ? pool_->Count() : 0; }

void Client::CloseIdleConnections() const {
  if (pool_) pool_->CloseAll();
}

boost::asio::awaitable<Result<ClientResponse>> Client::Do(Context ctx, ClientRequest req) const {
  // A named callable: g++ 12 destroys class temporaries in co_await operands twice.
  auto call = [this, ctx, req = std::move(req)] { return DoBlocking(ctx, req); };
  co_return co_await qv::BlockingTransfer(std::move(call));
}

Result<ClientResponse> Client::DoBlocking(const Context& ctx, const ClientRequest& req) const {
  if (Error e = ctx.Err()) return e;
  GlobalInit();
  CURL* c = curl_easy_init();
  if (!c) return Error::New("http client: curl init failed");
  ClientResponse resp;
  CallState st;
  st.ctx = &ctx;
  st.opts = &opts_;
  st.req = &req;
  st.resp = &resp;
  st.curl = c;
  st.start = std::chrono::steady_clock::now();
  st.https = req.url.size() > 8 && EqualFold(std::string_view(req.url).substr(0, 8), "https://");
  st.upload_size = static_cast<curl_off_t>(req.body.size());

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Every connection must go through the guard: no proxy from the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // The pool, when there is one, keeps connections for the next call.
  std::shared_ptr<detail::IdlePool> pool = pool_;
  if (pool) {
    curl_easy_setopt(c, CURLOPT_MAXAGE_CONN,
                     Seconds(opts_.idle_timeout.count() > 0 ? opts_.idle_timeout : kDefaultIdle));
  } else {
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  }
  if (opts_.tcp_keepalive.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, Seconds(opts_.tcp_keepalive));
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, Seconds(opts_.tcp_keepalive));
  }
  if (opts_.tls_minimum == TLSMinimum::kTLS12) {
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  } else if (opts_.tls_minimum == TLSMinimum::kTLS13) {
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
  }
  if (opts_.http1_only) {
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  }
  curl_easy_setopt(c, CURLOPT_USERAGENT, opts_.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : req.header.fields()) {
    hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  }
  // No "Expect: 100-continue" round trip for bodies.
  hdrs = curl_slist_append(hdrs, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);

  auto connect = opts_.connect_timeout.count() > 0 ? opts_.connect_timeout : kDefaultConnect;
  bool unlimited = opts_.timeout.count() < 0;
  auto total = opts_.timeout.count() > 0 ? opts_.timeout : kDefaultTimeout;
  // When the context's deadline comes first, curl's own time-out stands for
  // it (and may fire a moment before the context notices).
  bool deadline_from_ctx = false;
  if (auto rem = ctx.Remaining(); rem && (unlimited || *rem <= total)) {
    total = std::max(*rem, std::chrono::nanoseconds(std::chrono::milliseconds(1)));
    deadline_from_ctx = true;
    unlimited = false;
  }
  curl_easy_setopt(
      c, CURLOPT_CONNECTTIMEOUT_MS,
      Millis(connect) + Millis(opts_.tls_timeout.count() > 0 ? opts_.tls_timeout : kDefaultTLS));
  if (!unlimited) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max(1L, Millis(total)));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, opts_.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(opts_.max_redirects));
  if (!opts_.cut_response_body && !req.body_sink) {
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(opts_.max_response_bytes));
  }

  curl_blob ca_blob{};
  if (!opts_.ca_pem.empty()) {
    ca_blob.data = const_cast<char*>(opts_.ca_pem.data());
    ca_blob.len = opts_.ca_pem.size();
    ca_blob.flags = CURL_BLOB_COPY;
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca_blob);
  } else if (!opts_.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, opts_.ca_file.c_str());
  } else {
    // The system's roots as OpenSSL-based runtimes take them: SSL_CERT_FILE
    // (a PEM file) and SSL_CERT_DIR (hashed directories, colon-separated,
    // which OpenSSL's directory look-up splits itself) replace Debian's
    // bundle when either is set. libcurl ignores both on its own.
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dirs = std::getenv("SSL_CERT_DIR");
    bool have_file = file != nullptr && *file != '\0';
    bool have_dirs = dirs != nullptr && *dirs != '\0';
    if (have_file || have_dirs) {
      curl_easy_setopt(c, CURLOPT_CAINFO, have_file ? file : nullptr);
      curl_easy_setopt(c, CURLOPT_CAPATH, have_dirs ? dirs : nullptr);
    }
  }
  std::string pin;
  if (!opts_.pin_spki_sha256.empty()) {
    pin = "sha256//" + Base64(opts_.pin_spki_sha256);
    curl_easy_setopt(c, CURLOPT_PINNEDPUBLICKEY, pin.c_str());
    if (opts_.skip_chain_verify_with_pin) {
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    }
  }

  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &st);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &st);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, OnPrereq);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &st);

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  std::string key = pool ? PoolKey(req.url) : std::string();
  CURLM* m = key.empty() ? nullptr : pool->Take(key);
  if (m == nullptr) {
    m = curl_multi_init();
    if (m != nullptr) curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, 1L);
  }
  bool kept = false;
  CURLcode rc = m == nullptr ? CURLE_OUT_OF_MEMORY : Perform(ctx, m, c, &st, &kept);

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  char* eff = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff);
  if (eff) resp.effective_url = eff;
  char* ip = nullptr;
  curl_easy_getinfo(c, CURLINFO_PRIMARY_IP, &ip);
  if (ip) resp.remote_ip = ip;
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(c);
  if (m != nullptr) {
    // After redirects the connection left open is the last URL's.
    std::string kept_key = kept && pool ? PoolKey(resp.effective_url) : std::string();
    if (!kept_key.empty()) {
      pool->Put(kept_key, m);
    } else {
      curl_multi_cleanup(m);
    }
  }

  std::string target = req.method + " " + req.url;
  if (rc == CURLE_WRITE_ERROR && st.cut && status != 0) rc = CURLE_OK;
  if (rc == CURLE_WRITE_ERROR && st.sink_stopped) {
    rc = CURLE_OK;
    resp.sink_stopped = true;
  }
  if (rc != CURLE_OK) {
    if (st.guard_err) return Wrapf(st.guard_err, "http client: {}", target);
    if (st.too_large || rc == CURLE_FILESIZE_EXCEEDED)
      return Wrapf(ErrResponseTooLarge, "{}", target);
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      if (Error e = ctx.Err()) return Wrapf(e, "http client: {}", target);
      if (st.tls_timed_out) return Errorf("http client: {}: TLS handshake timed out", target);
      if (st.header_timed_out) return Wrapf(ErrResponseHeaderTimeout, "{}", target);
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      if (Error e = ctx.Err()) return Wrapf(e, "http client: {}", target);
      if (deadline_from_ctx) return Wrapf(ErrDeadlineExceeded, "http client: {}", target);
      return Errorf("http client: {}: timed out: {}", target,
                    errbuf[0] ? errbuf : curl_easy_strerror(rc));
    }
    return Errorf("http client: {}: {}", target, errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  resp.status = static_cast<int>(status);
  return resp;
}

}  // namespace qv::platform::http
