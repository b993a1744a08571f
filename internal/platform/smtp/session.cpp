// One SMTP session on libcurl. libcurl runs the protocol (EHLO with HELO as
// fall-back, STARTTLS, SASL PLAIN, MAIL, RCPT, DATA with dot-stuffing, QUIT);
// this file decides the TLS policy, watches the dialogue through the debug
// callback to know how far the session got and what the server announced,
// and turns libcurl's failures into the stage errors callers show.
#include <curl/curl.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "internal/platform/format/text.h"
#include "internal/platform/net/host.h"
#include "internal/platform/smtp/smtp.h"

namespace qv::platform::smtp {

const Error ErrUnencrypted = Error::New("unencrypted connection");

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

enum class stage { connect, tls, greeting, ehlo, starttls, auth, mail, rcpt, data, body, done };

// What the debug callback learns from the dialogue.
struct dialogue {
  stage at = stage::connect;
  bool connected = false;
  bool in_ehlo = false;
  std::set<std::string> caps;        // keywords of the latest EHLO reply
  std::set<std::string> ehlo_caps;   // being collected
  bool body_sent = false;
  bool refuse_no_auth = false;       // AUTH missing while a user name is set
  bool unencrypted = false;          // TLS required and no way to it
  bool need_auth = false;
  bool require_tls = false;
  bool tls_active = false;
  bool auth_sent = false;
  std::string last_reply;
};

// After each greeting: may the session go on towards authentication?
void judgeCapabilities(dialogue& d) {
  bool upgrade_next = !d.tls_active && d.caps.count("STARTTLS");
  if (upgrade_next) return;  // the answer comes with the greeting over TLS
  if (d.require_tls && !d.tls_active) {
    d.unencrypted = true;
  } else if (d.need_auth && !d.caps.count("AUTH")) {
    d.refuse_no_auth = true;
  }
}

void onReplyLine(dialogue& d, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.size() >= 3) d.last_reply = std::string(line);
  if (d.at == stage::connect || d.at == stage::tls) {
    d.at = stage::greeting;
  }
  if (d.in_ehlo && line.size() >= 4 && line.substr(0, 3) == "250") {
    std::string_view kw = line.substr(4);
    auto sp = kw.find(' ');
    std::string word = upper(kw.substr(0, sp));
    // "AUTH" without a mechanism offers nothing to authenticate with.
    bool empty_auth = word == "AUTH" && (sp == std::string_view::npos ||
                                         kw.find_first_not_of(' ', sp) == std::string_view::npos);
    if (!empty_auth) d.ehlo_caps.insert(word);
    if (line[3] == ' ') {
      d.in_ehlo = false;
      d.caps = d.ehlo_caps;
      judgeCapabilities(d);
    }
  } else if (d.in_ehlo && line.size() >= 4 && line[3] == ' ') {
    d.in_ehlo = false;  // EHLO refused: HELO follows, announcing nothing
    d.caps.clear();
    judgeCapabilities(d);
  }
}

void onCommand(dialogue& d, std::string_view cmd) {
  std::string u = upper(cmd.substr(0, std::min<std::size_t>(cmd.size(), 10)));
  if (u.starts_with("EHLO")) {
    d.at = stage::ehlo;
    d.in_ehlo = true;
    d.ehlo_caps.clear();
  } else if (u.starts_with("HELO")) {
    d.at = stage::ehlo;
  } else if (u.starts_with("STARTTLS")) {
    d.at = stage::starttls;
    d.tls_active = true;
  } else if (u.starts_with("AUTH")) {
    d.at = stage::auth;
    d.auth_sent = true;
  } else if (u.starts_with("MAIL")) {
    d.at = stage::mail;
  } else if (u.starts_with("RCPT")) {
    d.at = stage::rcpt;
  } else if (u.starts_with("DATA")) {
    d.at = stage::data;
  }
}

int debugCallback(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto& d = *static_cast<dialogue*>(user);
  std::string_view text(data, size);
  switch (type) {
    case CURLINFO_TEXT:
      if (text.starts_with("Connected to")) {
        d.connected = true;
        if (d.at == stage::connect) d.at = stage::tls;
      }
      break;
    case CURLINFO_HEADER_IN:
      // One or more reply lines.
      while (!text.empty()) {
        auto nl = text.find('\n');
        onReplyLine(d, text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
      }
      break;
    case CURLINFO_HEADER_OUT:
      onCommand(d, text);
      break;
    default:
      break;
  }
  return 0;
}

struct upload {
  std::string_view data;
  std::size_t off = 0;
  dialogue* d = nullptr;
};

size_t readCallback(char* buf, size_t size, size_t nitems, void* user) {
  auto& u = *static_cast<upload*>(user);
  // The last chance to stop before a byte of the message leaves: a server
  // that offered no authentication never gets the message.
  if (u.d->refuse_no_auth || u.d->unencrypted) return CURL_READFUNC_ABORT;
  u.d->at = stage::body;
  std::size_t n = std::min(size * nitems, u.data.size() - u.off);
  std::memcpy(buf, u.data.data() + u.off, n);
  u.off += n;
  if (u.off == u.data.size()) u.d->body_sent = true;
  return n;
}

struct progress {
  const Context* ctx;
  dialogue* d;
};

int xferCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& p = *static_cast<progress*>(user);
  if (p.ctx->Done()) return 1;
  // Stop as soon as the missing AUTH is known.
  return p.d->refuse_no_auth || p.d->unencrypted ? 1 : 0;
}

struct easyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct slistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  std::string h = ToLowerASCII(host);
  if (!h.empty() && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost" || h == "::1") return true;
  // 127.0.0.0/8 written as a dotted quad.
  int parts = 0, value = -1, first = -1;
  for (std::size_t i = 0; i <= h.size(); ++i) {
    if (i == h.size() || h[i] == '.') {
      if (value < 0 || value > 255) return false;
      if (parts == 0) first = value;
      ++parts;
      value = -1;
    } else if (h[i] >= '0' && h[i] <= '9') {
      value = (value < 0 ? 0 : value * 10) + (h[i] - '0');
      if (value > 255) return false;
    } else {
      return false;
    }
  }
  return parts == 4 && first == 127;
}

Error Send(const Context& parent, const Message& m) {
  globalInit();
  auto timeout = m.timeout.count() < 1 ? std::chrono::nanoseconds(std::chrono::seconds(15))
                                       : m.timeout;
  auto [ctx, cancel] = WithTimeout(parent, timeout);
  const std::string addr = net::JoinHostPort(m.host, m.port);

  std::unique_ptr<CURL, easyDeleter> curl(curl_easy_init());
  if (!curl) return Error::New("smtp: cannot start a session");
  CURL* c = curl.get();

  std::string url = fmt::format("{}://{}/{}", m.implicit_tls ? "smtps" : "smtp", addr, m.helo_name);
  dialogue d;
  d.need_auth = !m.username.empty();
  upload up{m.data, 0, &d};
  progress prog{&ctx, &d};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, debugCallback);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &d);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, xferCallback);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &prog);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, readCallback);
  curl_easy_setopt(c, CURLOPT_READDATA, &up);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(m.data.size()));

  auto limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  if (auto left = ctx.Remaining()) {
    limit_ms = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(*left).count());
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_ms));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit_ms));

  // TLS: verified against the system's roots (or the given ones), at least
  // TLS 1.2. Credentials leave only over TLS, except to this machine.
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_blob ca{};
  if (!m.ca_pem.empty()) {
    ca.data = const_cast<char*>(m.ca_pem.data());
    ca.len = m.ca_pem.size();
    ca.flags = CURL_BLOB_COPY;
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
  }
  const bool require_tls = !m.implicit_tls && d.need_auth && !IsLoopbackHost(m.host);
  d.require_tls = require_tls;
  d.tls_active = m.implicit_tls;
  if (!m.implicit_tls) {
    curl_easy_setopt(c, CURLOPT_USE_SSL,
                     static_cast<long>(require_tls ? CURLUSESSL_ALL : CURLUSESSL_TRY));
  }
  if (d.need_auth) {
    curl_easy_setopt(c, CURLOPT_USERNAME, m.username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, m.password.c_str());
    curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  }
  std::unique_ptr<curl_slist, slistDeleter> resolve;
  for (const auto& r : m.resolve) resolve.reset(curl_slist_append(resolve.release(), r.c_str()));
  if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());

  std::string from = "<" + m.from + ">";
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  std::unique_ptr<curl_slist, slistDeleter> rcpt(curl_slist_append(nullptr, ("<" + m.to + ">").c_str()));
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) return {};

  std::string why = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
  while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
  Error cause = Error::New(why);
  Error err;
  if (d.unencrypted || (rc == CURLE_USE_SSL_FAILED && require_tls)) {
    err = Wrap(ErrUnencrypted, "smtp: authenticate");
  } else if (d.refuse_no_auth || (rc == CURLE_LOGIN_DENIED && d.need_auth && !d.auth_sent)) {
    // libcurl gives up without a word when no mechanism is offered.
    err = Errorf("smtp: {} does not offer authentication but smtp.username is set", addr);
  } else if (rc == CURLE_LOGIN_DENIED || d.at == stage::auth) {
    err = Wrap(cause, "smtp: authenticate");
  } else if (!d.connected && (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
                              rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_ABORTED_BY_CALLBACK)) {
    err = Wrap(cause, fmt::format("smtp: connect {}", addr));
  } else if (d.at == stage::tls && m.implicit_tls) {
    err = Wrap(cause, fmt::format("smtp: TLS handshake with {}", addr));
  } else if (d.at == stage::tls || (d.at == stage::greeting && d.last_reply.empty())) {
    err = Wrap(cause, fmt::format("smtp: greeting from {}", addr));
  } else if (d.at == stage::starttls) {
    err = Wrap(cause, fmt::format("smtp: STARTTLS with {}", addr));
  } else if (d.at == stage::ehlo || d.at == stage::greeting) {
    // The upgrade's handshake shows as a failure right after the EHLO that
    // announced STARTTLS.
    if (rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_PEER_FAILED_VERIFICATION) {
      err = Wrap(cause, fmt::format("smtp: STARTTLS with {}", addr));
    } else {
      err = Wrap(cause, fmt::format("smtp: greeting from {}", addr));
    }
  } else if (d.at == stage::mail) {
    err = Wrap(cause, "smtp: MAIL FROM");
  } else if (d.at == stage::rcpt) {
    err = Wrap(cause, "smtp: RCPT TO");
  } else if (d.at == stage::data) {
    err = Wrap(cause, "smtp: DATA");
  } else if (d.at == stage::body && !d.body_sent) {
    err = Wrap(cause, "smtp: write message");
  } else {
    err = Wrap(cause, "smtp: message rejected");
  }
  Error done = ctx.Err();
  // libcurl's own clock may notice the limit a moment before the context does.
  if (!done && rc == CURLE_OPERATION_TIMEDOUT) done = ErrDeadlineExceeded;
  if (done) {
    err = Error::WithCauses(fmt::format("{} ({})", err.Message(), done.Message()), {err, done});
  }
  return err;
}

}  // namespace qv::platform::smtp
