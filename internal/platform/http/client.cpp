// The outbound client over libcurl. Each call is one easy handle on the
// blocking pool; the progress callback polls the context, the open-socket
// callback runs the address guard on the resolved address, and the write
// callback enforces the answer's size cap.
#include "internal/platform/http/client.h"

#include <cstdlib>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <mutex>

#include "internal/platform/context/context.h"
#include "internal/platform/tasks/runtime.h"

namespace qv::platform::http {

const Error ErrResponseTooLarge = Error::New("http client: response body exceeds the limit");
const Error ErrAddressRefused = Error::New("http client: address refused");

namespace {

constexpr std::chrono::nanoseconds kDefaultConnect = std::chrono::seconds(10);
constexpr std::chrono::nanoseconds kDefaultTLS = std::chrono::seconds(10);
constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(60);

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CallState {
  const Context* ctx = nullptr;
  const ClientOptions* opts = nullptr;
  ClientResponse* resp = nullptr;
  bool too_large = false;
  bool cut = false;  // the body reached the limit and the rest was left unread
  bool tls_timed_out = false;
  Error guard_err;
  CURL* curl = nullptr;
  std::chrono::steady_clock::time_point start;
  bool https = false;
  curl_socket_t fd = -1;  // the socket last opened for this call
  bool tls_started = false;
  std::chrono::steady_clock::time_point tls_start;
};

std::size_t OnWrite(char* p, std::size_t size, std::size_t n, void* ud) {
  auto* st = static_cast<CallState*>(ud);
  std::size_t len = size * n;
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
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view k = line.substr(0, colon), v = line.substr(colon + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  st->resp->header.Add(k, v);
  return len;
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

// Runs the transfer on a multi handle so that the loop itself can watch the
// context (woken at once when it ends) and the TLS handshake's time limit.
CURLcode Perform(const Context& ctx, CURL* c, CallState* st) {
  CURLM* m = curl_multi_init();
  if (!m) return CURLE_OUT_OF_MEMORY;
  curl_multi_add_handle(m, c);
  CURLcode rc = CURLE_OK;
  bool stopped = false;
  {
    Registration reg = ctx.OnDone([m] { curl_multi_wakeup(m); });
    auto limit = st->opts->tls_timeout.count() > 0 ? st->opts->tls_timeout : kDefaultTLS;
    int running = 1;
    while (running) {
      if (curl_multi_perform(m, &running) != CURLM_OK) break;
      if (!running) break;
      if (ctx.Done()) {
        stopped = true;
        break;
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
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) rc = msg->data.result;
  }
  if (stopped) rc = CURLE_ABORTED_BY_CALLBACK;
  curl_multi_remove_handle(m, c);
  curl_multi_cleanup(m);
  return rc;
}

}  // namespace

Client::Client(ClientOptions opts) : opts_(std::move(opts)) {}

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
  st.resp = &resp;
  st.curl = c;
  st.start = std::chrono::steady_clock::now();
  st.https = req.url.size() > 8 && EqualFold(std::string_view(req.url).substr(0, 8), "https://");

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Every connection must go through the guard: no proxy from the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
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
  auto total = opts_.timeout.count() > 0 ? opts_.timeout : kDefaultTimeout;
  // When the context's deadline comes first, curl's own time-out stands for
  // it (and may fire a moment before the context notices).
  bool deadline_from_ctx = false;
  if (auto rem = ctx.Remaining(); rem && *rem <= total) {
    total = std::max(*rem, std::chrono::nanoseconds(std::chrono::milliseconds(1)));
    deadline_from_ctx = true;
  }
  curl_easy_setopt(
      c, CURLOPT_CONNECTTIMEOUT_MS,
      Millis(connect) + Millis(opts_.tls_timeout.count() > 0 ? opts_.tls_timeout : kDefaultTLS));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max(1L, Millis(total)));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, opts_.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(opts_.max_redirects));
  if (!opts_.cut_response_body) {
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

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = Perform(ctx, c, &st);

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

  std::string target = req.method + " " + req.url;
  if (rc == CURLE_WRITE_ERROR && st.cut && status != 0) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    if (st.guard_err) return Wrapf(st.guard_err, "http client: {}", target);
    if (st.too_large || rc == CURLE_FILESIZE_EXCEEDED)
      return Wrapf(ErrResponseTooLarge, "{}", target);
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      if (Error e = ctx.Err()) return Wrapf(e, "http client: {}", target);
      if (st.tls_timed_out) return Errorf("http client: {}: TLS handshake timed out", target);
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
