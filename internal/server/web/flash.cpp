/*
 * Carries short messages to a later request in a signed cookie, with no record kept on the server
 * side. set trims and limits the list, encode turns it into base64url JSON plus an HMAC joined by
 * a dot, and take clears the cookie and then checks size, signature, JSON and expiry before it
 * returns a message. Both directions share the key, the clock and the cookie name, so take accepts
 * a value just when it was signed under the same key and name.
 */
#include "internal/server/web/flash.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "internal/names/names.h"
#include "internal/platform/format/base64.h"
#include "internal/platform/format/text.h"
#include "internal/platform/http/cookie.h"
#include "internal/platform/json/json.h"

namespace qv::web {

namespace http = ::qv::platform::http;

namespace {

int64_t unixSeconds(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The first n code points of s (s is taken as UTF-8; a broken byte counts as one).
std::string cutCodePoints(std::string_view s, std::size_t n, bool* cut) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length: for é the first byte is 0xC3, and 0xC3 >> 5
    // is 6, so two bytes. A stray continuation byte falls through to 1, which keeps the loop
    // moving.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i = std::min(s.size(), i + len);
    ++count;
  }
  *cut = i < s.size();
  return std::string(s.substr(0, i));
}

std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

std::string fitFlashMessage(std::string_view message) {
  if (codePoints(message) <= flashCodec::kMaxMessage) return std::string(message);
  bool cut = false;
  // One code point is held back for the ellipsis: 399 plus 1 is 400, so set does not cut the
  // result a second time.
  std::string head = cutCodePoints(message, flashCodec::kMaxMessage - 1, &cut);
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  // A cut right before a blank already ends a word.
  if (!blank(message[head.size()])) {
    // With "check " repeated, 399 characters end in "che"; the last blank is at 395, 4 bytes back,
    // so head shrinks to 395. The distance is measured in bytes.
    std::size_t at = head.find_last_of(" \t\n\r");
    // Going back further than a long word would drop too much of the text.
    if (at != std::string::npos && head.size() - at <= 80) head.resize(at);
  }
  while (!head.empty() && (blank(head.back()) || head.back() == ',' || head.back() == ';' ||
                           head.back() == ':')) {
    head.pop_back();
  }
  return head + "\u2026";
}

bool systemRandom(std::span<unsigned char> out, std::string& err) {
  // RAND_bytes can also return -1 on failure, which a plain truth test would take for success.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return true;
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  err = buf;
  return false;
}

// Browsers accept a __Host- cookie only with Secure, Path=/ and no Domain, so the prefix is used
// just when the secure flag is set.
flashCodec::flashCodec(bool secure, const Clock* clock, const randomFill& random)
    : secure_(secure), clock_(clock ? clock : &SystemClock()), name_(secure ? "__Host-qv_flash" : "qv_flash") {
  std::string err;
  if (!random(key_, err)) {
    std::fprintf(stderr, "web: the secure random source failed while making the flash key: %s\n",
                 err.c_str());
    std::abort();
  }
}

flashCodec::flashCodec(bool secure, const Clock* clock, std::array<unsigned char, 32> key)
    : key_(key), secure_(secure), clock_(clock ? clock : &SystemClock()),
      name_(secure ? "__Host-qv_flash" : "qv_flash") {}

std::array<unsigned char, 32> flashCodec::mac(std::string_view encoded) const {
  // The cookie name is part of the signed text, so a value made for one name fails under the other
  // even with the same key.
  std::string msg = name_ + "|" + std::string(encoded);
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out.data(), &len);
  return out;
}

std::string flashCodec::encode(int64_t expiry, const std::vector<flashEntry>& entries) const {
  flashPayload p{expiry, entries};
  auto js = json::Marshal(p);
  std::string payload = base64::Encode(js.ok() ? *js : std::string("{}"), base64::kRawURL);
  auto sig = mac(payload);
  return payload + "." +
         base64::Encode(std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()),
                        base64::kRawURL);
}

void flashCodec::set(http::ResponseWriter& w, const std::vector<ui::Flash>& flashes) const {
  if (flashes.empty()) return;
  std::vector<flashEntry> entries;
  // The limit counts input positions, not kept messages: blank entries among the first five use up
  // a place.
  for (std::size_t i = 0; i < flashes.size() && i < static_cast<std::size_t>(kMaxFlashes); ++i) {
    std::string msg(qv::TrimSpace(flashes[i].Message));
    if (msg.empty()) continue;
    if (codePoints(msg) > kMaxMessage) {
      bool cut = false;
      msg = cutCodePoints(msg, kMaxMessage - 1, &cut) + "\u2026";
    }
    entries.push_back({flashes[i].Kind, std::move(msg)});
  }
  if (entries.empty()) return;
  int64_t expiry = unixSeconds(clock_->Now()) + kLifetime;
  std::string value = encode(expiry, entries);
  // Base64 adds a third: three messages of 399 é are 2394 bytes and already 3192 encoded, so the
  // last one is dropped and the rest signed again.
  while (value.size() > kMaxValue && entries.size() > 1) {
    entries.pop_back();
    value = encode(expiry, entries);
  }
  if (value.size() > kMaxValue) return;
  http::Cookie c;
  c.name = name_;
  c.value = std::move(value);
  c.path = "/";
  c.max_age = kLifetime;
  c.http_only = true;
  c.secure = secure_;
  c.same_site = http::SameSite::kLax;
  http::SetCookie(w.Header(), c);
}

std::vector<ui::Flash> flashCodec::take(http::ResponseWriter& w, const http::Request& r) const {
  auto value = http::CookieValue(r.header, name_);
  if (!value) return {};
  http::Cookie clear;
  clear.name = name_;
  clear.path = "/";
  // The cookie is cleared before the checks, so a refused value is dropped too and does not return
  // with each request.
  clear.max_age = 0;
  clear.http_only = true;
  clear.secure = secure_;
  clear.same_site = http::SameSite::kLax;
  http::SetCookie(w.Header(), clear);

  std::string_view v = *value;
  auto dot = v.find('.');
  if (dot == std::string_view::npos || dot == 0 || v.size() > kMaxValue) return {};
  std::string_view payload = v.substr(0, dot);
  auto sig = base64::Decode(v.substr(dot + 1), base64::kRawURL);
  if (!sig) return {};
  auto want = mac(payload);
  // CRYPTO_memcmp reads the given length from both buffers, so the sizes must be compared first;
  // its time does not depend on where the bytes differ.
  if (sig->size() != want.size() || CRYPTO_memcmp(sig->data(), want.data(), want.size()) != 0) {
    return {};
  }
  auto js = base64::Decode(payload, base64::kRawURL);
  if (!js) return {};
  flashPayload p;
  if (json::Unmarshal(*js, p)) return {};
  // The expiry second itself still counts: a flash set at 0 is accepted at 300 and refused at 301.
  if (p.e < unixSeconds(clock_->Now())) return {};
  std::vector<ui::Flash> out;
  for (std::size_t i = 0; i < p.f.size() && i < static_cast<std::size_t>(kMaxFlashes); ++i) {
    out.push_back({p.f[i].k, p.f[i].m});
  }
  return out;
}

}  // namespace qv::web
