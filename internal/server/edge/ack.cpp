// The acknowledgement of the interstitial: its key file, the signed cookie,
// the safe redirect target and the cross-site test of the form post.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/platform/errors/check.h"
#include "internal/platform/format/base64.h"
#include "internal/platform/format/text.h"
#include "internal/platform/net/host.h"
#include "internal/server/edge/edge.h"
#include "internal/server/edge/internal.h"

namespace qv::edge {

namespace {

constexpr std::string_view kKeyFile = "interstitial-ack.key";
constexpr std::size_t kKeyLen = 32;
// The fixed purpose label in front of every MAC input.
constexpr std::string_view kPurpose = "quorvane-interstitial-ack-v1";

// Reads errno, so it must run before any clean-up call that could overwrite it.
Error ErrnoError(std::string_view what) {
  return Errorf("{}: {}", what, std::strerror(errno));
}

// Reads the whole file; nullopt when it does not exist.
Result<std::optional<std::string>> ReadKeyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file counts as "no key yet". Any other failure, such as a denied permission,
    // is an error, so the caller does not go on to create a key.
    if (errno == ENOENT) return std::optional<std::string>();
    return Wrap(ErrnoError("open " + path), "edge: read the acknowledgement key");
  }
  std::string data;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is built before the close, which may change errno.
      Error e = ErrnoError("read " + path);
      ::close(fd);
      return Wrap(e, "edge: read the acknowledgement key");
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

Error WriteAllSync(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write");
    }
    // write may take only part of the data; the loop goes on with what is left.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return ErrnoError("sync");
  return {};
}

}  // namespace

// Returns the stored key or creates one, in at most three rounds. A round ends the call when the
// file is read, when this process links its own key into place, or on an error. Only a lost race
// starts the next round, which then reads the winner's file.
Result<std::string> LoadOrCreateAckKey(std::string_view data_dir) {
  std::string dir(qv::TrimSpace(data_dir));
  if (dir.empty()) return Error::New("edge: no data directory for the acknowledgement key");
  std::string path = (std::filesystem::path(dir) / kKeyFile).string();
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto got = ReadKeyFile(path);
    if (!got.ok()) return got.error();
    if (got->has_value()) {
      const std::string& k = **got;
      // A short file is refused and left as it is. A longer one is cut: of 40 bytes, the first 32
      // are the key.
      if (k.size() < kKeyLen) {
        return Errorf("edge: {} is too short; delete it to create a new key", path);
      }
      return k.substr(0, kKeyLen);
    }
    std::string key(kKeyLen, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeyLen) != 1) {
      return Error::New("edge: no randomness for the acknowledgement key");
    }
    // The key is written whole and synced under a temporary name, then
    // linked into place: no process ever reads a partial key, and a crash
    // leaves at most a stray temporary file, never a short key file.
    std::string tmpl = (std::filesystem::path(dir) / ".interstitial-ack.key.XXXXXX").string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return Wrap(ErrnoError("create " + tmpl), "edge: create the acknowledgement key");
    ::fchmod(fd, 0600);
    Error we = WriteAllSync(fd, key);
    // A close error is reported only when the write gave none, so the first cause is the one kept.
    if (::close(fd) != 0 && !we) we = ErrnoError("close");
    if (we) {
      ::unlink(tmpl.c_str());
      return Wrap(we, "edge: write the acknowledgement key");
    }
    // link fails with EEXIST when the name is taken, where a rename would replace the file. The
    // first key in place therefore stands, and every racing process ends up with it.
    int rc = ::link(tmpl.c_str(), path.c_str());
    // Saved because the unlink below may change errno; it is put back before ErrnoError reads it.
    int link_errno = errno;
    ::unlink(tmpl.c_str());
    if (rc != 0) {
      // Another process won the race: use its key.
      if (link_errno == EEXIST) continue;
      errno = link_errno;
      return Wrap(ErrnoError("link " + path), "edge: create the acknowledgement key");
    }
    // Syncing the directory makes the new name itself last through a crash. This is best effort:
    // the key is returned even when it fails.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    return key;
  }
  // Reached only when, three times over, the file was absent for the read and present for the
  // link.
  return Errorf("edge: create the acknowledgement key: {} keeps changing", path);
}

// A given key of 32 bytes or more is kept whole, not cut. Anything shorter is replaced by random
// bytes that are not stored here, so cookies signed with them fail under the next generated key.
std::string newAckKey(std::string_view given) {
  if (given.size() >= kKeyLen) return std::string(given);
  std::string key(kKeyLen, '\0');
  QV_CHECK(RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeyLen) == 1,
           "edge: no randomness for the acknowledgement key: RAND_bytes failed");
  return key;
}

std::string ackMAC(std::string_view key, std::string_view host, int64_t expiry) {
  // Host and expiry are both part of the signed text, so changing either one in a cookie makes its
  // MAC wrong.
  std::string msg = fmt::format("{}|{}|{}", kPurpose, host, expiry);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string ackValue(std::string_view key, std::string_view host, int64_t expiry) {
  // The expiry stands in clear before the dot, since acknowledged needs it to compute the MAC
  // again. The 32 MAC bytes become 43 characters of unpadded base64url.
  return fmt::format("{}.{}", expiry, base64::Encode(ackMAC(key, host, expiry), base64::kRawURL));
}

// Browsers take a "__Host-" cookie only with Secure, Path=/ and no Domain, so plain HTTP needs a
// name without the prefix.
std::string ackCookieName(bool secure) { return secure ? "__Host-qv_warn_ack" : "qv_warn_ack"; }

// True as soon as one cookie of the expected name passes every test. A bad one is skipped rather
// than ending the search, so a valid one after it still counts.
bool acknowledged(std::string_view key, const platform::http::Request& r, bool secure,
                  int64_t now) {
  std::string host = platform::net::HostWithoutPort(r.host);
  std::string want = ackCookieName(secure);
  for (std::string_view line : r.header.Values("Cookie")) {
    while (!line.empty()) {
      auto semi = line.find(';');
      std::string_view part = qv::TrimSpace(line.substr(0, semi));
      // The line moves on before any of the continues below, which is what makes the loop end.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (qv::TrimSpace(part.substr(0, eq)) != want) continue;
      std::string_view value = qv::TrimSpace(part.substr(eq + 1));
      auto dot = value.find('.');
      // The largest int64_t has 19 digits, so a longer expiry is dropped before conversion.
      if (dot == std::string_view::npos || dot > 19) continue;
      std::string_view exp_text = value.substr(0, dot);
      int64_t exp = 0;
      bool digits = !exp_text.empty();
      for (std::size_t i = 0; i < exp_text.size() && digits; ++i) {
        char c = exp_text[i];
        if (i == 0 && c == '-' && exp_text.size() > 1) continue;
        if (c < '0' || c > '9') digits = false;
      }
      if (!digits) continue;
      try {
        exp = std::stoll(std::string(exp_text));
      } catch (...) {
        // 19 digits can still overflow: 9999999999999999999 makes stoll throw, and the cookie is
        // skipped.
        continue;
      }
      // The window is the week that serveContinue grants (604800 s) plus 60 s for clocks that
      // differ. With now = 1000, expiries from 1001 to 605860 pass.
      if (!(now < exp && exp <= now + 604860)) continue;
      auto mac = base64::Decode(value.substr(dot + 1), base64::kRawURL, base64::Strictness::kStrict);
      // The length must be settled first, as the comparison below reads 32 bytes from both sides.
      if (!mac || mac->size() != 32) continue;
      std::string want_mac = ackMAC(key, host, exp);
      // Takes the same time wherever the bytes differ, so the timing tells nothing about the right
      // MAC.
      if (CRYPTO_memcmp(mac->data(), want_mac.data(), 32) == 0) return true;
    }
  }
  return false;
}

namespace {

bool acceptableLocation(std::string_view s) {
  if (s.empty() || s.front() != '/' || s.size() > 2048) return false;
  // Browsers read "//host" and "/\host" as another host, not as a local path.
  if (s.size() >= 2 && (s[1] == '/' || s[1] == '\\')) return false;
  for (unsigned char c : s) {
    // Control bytes, line breaks among them, must not get into the Location header.
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

// Rebuilds the target from its parsed path and query, which drops the fragment: "/docs?x=1#top"
// becomes "/docs?x=1". Whatever fails a test on the way becomes "/", so the caller always has a
// place to redirect to.
std::string safeLocation(std::string_view s) {
  if (!acceptableLocation(s) || s == "/") return "/";
  auto u = boost::urls::parse_uri_reference(s);
  if (!u) return "/";
  if (u->has_scheme() || u->has_authority() || u->has_userinfo()) return "/";
  std::string out(u->encoded_path());
  if (u->has_query()) {
    out += "?";
    out += u->encoded_query();
  }
  // The rebuilt text is tested again because it, not the input, is what gets sent.
  return acceptableLocation(out) ? out : "/";
}

bool crossSiteRequest(const platform::http::Request& r) {
  std::string_view sfs = r.header.Get("Sec-Fetch-Site");
  // When the browser sends this header it decides alone and Origin is not read. "same-site", a
  // sibling subdomain for instance, counts as cross-site.
  if (!sfs.empty()) return !(sfs == "same-origin" || sfs == "none");
  std::string_view origin = qv::TrimSpace(r.header.Get("Origin"));
  if (origin.empty() || origin == "null") return false;
  auto u = boost::urls::parse_uri(origin);
  if (!u || u->encoded_host().empty()) return true;
  // Ports are dropped on both sides, so only the host names have to agree.
  return platform::net::HostWithoutPort(std::string(u->encoded_host())) !=
         platform::net::HostWithoutPort(r.host);
}

bool acceptsHTML(const platform::http::Headers& h) {
  for (std::string_view v : h.Values("Accept")) {
    std::string low = qv::ToLowerASCII(v);
    if (low.find("text/html") != std::string::npos) return true;
  }
  return false;
}

// The cheap header tests come first; the cookie search with its HMAC runs only for a GET that
// looks like a browser's page load.
bool wantsInterstitial(std::string_view key, const platform::http::Request& r, bool secure,
                       int64_t now) {
  if (r.method != "GET") return false;
  if (r.header.Has("Quorvane-Skip-Browser-Warning")) return false;
  if (!acceptsHTML(r.header)) return false;
  if (r.header.Get("User-Agent").find("Mozilla") == std::string_view::npos) return false;
  return !acknowledged(key, r, secure, now);
}

}  // namespace qv::edge
