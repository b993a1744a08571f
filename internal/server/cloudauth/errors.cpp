// The package's error values and small text helpers.
#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "internal/platform/format/format.h"
#include "internal/platform/format/utf8.h"
#include "internal/server/cloudauth/internal.h"
#include "internal/server/netguard/netguard.h"

namespace qv::cloudauth {

// Defines the error values that callers match with Is, builds the typed errors that carry a
// payload beside them, and holds the text helpers for signing, trimming, masking and cleaning what
// the cloud service sends. newError and Rejected pair a payload, reached with AsError or
// AsRejected, with causes that Is can find. cleanName and sanitizeReason both rest on trimSpace.
const qv::Error ErrVerifyUnavailable =
    qv::Error::New("cloudauth: API key verification is temporarily unavailable");
// Must stay below ErrVerifyUnavailable: objects in one source file are initialised in order of
// definition, and this one copies it.
const qv::Error ErrVerifyBudget = qv::Error::WithCauses(
    "cloudauth: API key verification is temporarily unavailable: the verification budget is "
    "exhausted",
    {ErrVerifyUnavailable});
const qv::Error ErrKeyInvalid = qv::Error::New("cloudauth: the API key is invalid, revoked or expired");
const qv::Error ErrCloudAccountSuspended =
    qv::Error::New("cloudauth: the Quorvane account is suspended");

qv::Error newError(std::string code, std::string message, std::vector<qv::Error> wraps) {
  std::string text = message;
  // The list sits one level down so that Is finds every value in it.
  qv::Error list = qv::Error::WithCauses(text, std::move(wraps));
  // Without causes the typed error gets an empty error to wrap, not an empty list that repeats its
  // text.
  if (list.Causes().empty()) list = {};
  return qv::Error::Typed(Error{std::move(code), std::move(message)}, std::move(text),
                          std::move(list));
}

const Error* AsError(const qv::Error& err) { return qv::As<Error>(err); }

qv::Error Rejected(std::string reason) {
  std::string text = "cloudauth: API key rejected (" + reason + ")";
  // Compared exactly, so " Suspended" would count as an invalid key; this line also has to run
  // before reason is moved away.
  qv::Error kind = reason == "suspended" ? ErrCloudAccountSuspended : ErrKeyInvalid;
  return qv::Error::Typed(RejectedError{std::move(reason)}, std::move(text), kind);
}

const RejectedError* AsRejected(const qv::Error& err) { return qv::As<RejectedError>(err); }

std::string Sign(std::string_view secret, std::string_view prefix, std::string_view body) {
  // Fetched once and shared by later calls; the context below belongs to one call.
  static EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* c = EVP_MAC_CTX_new(hmac);
  char digest[] = "SHA256";
  // Length 0 makes OpenSSL measure the string itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                         OSSL_PARAM_construct_end()};
  // EVP_MAC_init takes a null key pointer as no key given, so an empty secret passes a real
  // address with length 0.
  static const unsigned char kNoKey[1] = {0};
  const auto* key = secret.empty() ? kNoKey : reinterpret_cast<const unsigned char*>(secret.data());
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  bool ok = c != nullptr && EVP_MAC_init(c, key, secret.size(), params) == 1 &&
            EVP_MAC_update(c, reinterpret_cast<const unsigned char*>(prefix.data()),
                           prefix.size()) == 1 &&
            EVP_MAC_update(c, reinterpret_cast<const unsigned char*>("."), 1) == 1 &&
            EVP_MAC_update(c, reinterpret_cast<const unsigned char*>(body.data()), body.size()) ==
                1 &&
            EVP_MAC_final(c, out, &len, sizeof out) == 1;
  EVP_MAC_CTX_free(c);
  // A failure gives a value that no peer's signature equals.
  if (!ok) return "sha256=";
  return "sha256=" + HexEncode(out, len);
}

std::string trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  // ASCII white space first, then Unicode white space at the ends.
  while (b < e) {
    auto [r, n] = utf8::DecodeOrError(s, b);
    if (n == 0 || !utf8::IsSpace(r)) break;
    b += n;
  }
  while (e > b) {
    size_t start = e - 1;
    // Steps back over at most three continuation bytes to the lead byte: for U+3000 (E3 80 80)
    // start moves back two.
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) {
      --start;
    }
    char32_t r = 0;
    size_t n = utf8::Decode(s, start, &r);
    // A length that does not reach e exactly means broken UTF-8, which ends the trimming and stays
    // in the text.
    if (n != e - start || !utf8::IsSpace(r)) break;
    e = start;
  }
  return std::string(s.substr(b, e - b));
}

std::string cleanName(std::string_view name) {
  std::string kept;
  kept.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    auto [r, n] = utf8::DecodeOrError(name, i);
    if (n == 0) break;
    i += n;
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029 ||
        r == utf8::kRuneError) {
      continue;
    }
    utf8::Append(kept, r);
  }
  // Trimmed after the filter, since a dropped control character can expose a blank at either end.
  std::string t = trimSpace(kept);
  size_t count = 0, i = 0;
  while (i < t.size() && count < 100) {
    auto [r, n] = utf8::DecodeOrError(t, i);
    i += n;
    ++count;
  }
  // The cut falls between characters, as i advances by whole ones. It can leave a blank at the
  // end, so a cut name may have fewer than 100 characters.
  if (i < t.size()) return trimSpace(std::string_view(t).substr(0, i));
  return t;
}

std::string sanitizeReason(std::string_view reason) {
  std::string r = trimSpace(reason);
  for (char& c : r) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Checked after trimming, so blanks around the reason do not count towards the 32 bytes.
  if (r.empty() || r.size() > 32) return "invalid_key";
  for (char c : r) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return "invalid_key";
  }
  return r;
}

std::string maskKey(std::string_view key) {
  // A key of exactly six bytes becomes stars, as its first six bytes would be all of it.
  if (key.size() > 6) return std::string(key.substr(0, 6)) + "…";
  return std::string(key.size(), '*');
}

std::string normalizeIP(std::string_view ip) {
  // Text that does not parse as an address gives an empty string, not an error.
  netguard::Addr a = netguard::Addr::Parse(trimSpace(ip));
  if (!a.IsValid()) return "";
  return a.Unmap().String();
}

void secretString::wipe() { SecureWipe(s_); }

}  // namespace qv::cloudauth
