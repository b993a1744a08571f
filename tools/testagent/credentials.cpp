/*
 * Loads or makes the Ed25519 key that identifies a test agent, signs resume proofs with it and
 * puts one request to the broker. RunSession sends the public text in a broker request, keeps the
 * server id and resume credential from the answer, and on a later connection signs that id, the
 * time and the connection's exporter. Key and signature leave here as base64url text, and failures
 * come back as Result errors, except in PublicText, which returns an empty string.
 */
#include "tools/testagent/credentials.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/platform/http/client.h"
#include "internal/platform/json/json.h"
#include "internal/proto/codec.h"

namespace qv::testagent {

namespace {

EVP_PKEY* pkey(const std::shared_ptr<void>& k) { return static_cast<EVP_PKEY*>(k.get()); }

// The deleter travels with the pointer, so copies of a ClientKey share one key, freed with the
// last of them.
std::shared_ptr<void> own(EVP_PKEY* k) {
  return std::shared_ptr<void>(k, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
}

}  // namespace

std::string B64URL(std::string_view raw) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : raw) {
    // At most 4 bits are left over from earlier bytes, so 12 are pending at most and older ones
    // may shift out of acc unharmed. The single byte 0x4D gives 19 (T), then its last two bits
    // padded to 16 (Q): "TQ".
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

Result<ClientKey> ClientKey::LoadOrCreate(const std::string& path) {
  ClientKey k;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    EVP_PKEY* p = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (p == nullptr || EVP_PKEY_get_id(p) != EVP_PKEY_ED25519) {
      // Also reached with a null p, which EVP_PKEY_free ignores.
      EVP_PKEY_free(p);
      return Errorf("testagent: {} holds no Ed25519 private key", path);
    }
    k.key_ = own(p);
    return k;
  }
  // Only a missing file leads to a new key; one that exists but can't be opened is an error.
  if (errno != ENOENT) return Errorf("testagent: read {}: {}", path, std::strerror(errno));
  EVP_PKEY* p = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (p == nullptr) return Error::New("testagent: generate the client key");
  k.key_ = own(p);
  // O_EXCL makes this fail if the file has appeared since the fopen, so another process's key is
  // not overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return Errorf("testagent: create {}: {}", path, std::strerror(errno));
  FILE* f = ::fdopen(fd, "w");
  bool ok = f != nullptr && PEM_write_PrivateKey(f, p, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose comes first in the condition so that it runs even after a failed write; buffered data
  // may fail only here.
  if (f != nullptr) ok = std::fclose(f) == 0 && ok;
  if (!ok) return Errorf("testagent: write {}", path);
  return k;
}

std::string ClientKey::PublicText() const {
  unsigned char raw[32];
  size_t n = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(pkey(key_), raw, &n) != 1 || n != 32) return "";
  return B64URL(std::string_view(reinterpret_cast<const char*>(raw), n));
}

Result<std::string> ClientKey::Proof(std::string_view server_id, int64_t proof_time,
                                     std::string_view exporter) const {
  std::string msg = proto::ResumeProofPayload(server_id, proof_time, exporter);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char sig[64];
  size_t n = sizeof sig;
  // Ed25519 takes no separate digest, hence the null type, and signs the whole message in one
  // call.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, pkey(key_)) != 1 ||
      EVP_DigestSign(md.get(), sig, &n, reinterpret_cast<const unsigned char*>(msg.data()),
                     msg.size()) != 1) {
    return Error::New("testagent: sign the resume proof");
  }
  return B64URL(std::string_view(reinterpret_cast<const char*>(sig), n));
}

boost::asio::awaitable<Result<BrokerAnswer>> AskBroker(Context ctx, const std::string& url,
                                                      const std::string& credential,
                                                      const proto::BrokerRequest& req,
                                                      const std::string& ca_file) {
  auto body = json::Marshal(req);
  if (!body.ok()) co_return body.error();
  platform::http::ClientOptions co;
  co.ca_file = ca_file;
  co.user_agent = "quorvane-testagent";
  platform::http::Client client(co);
  platform::http::ClientRequest cr;
  cr.method = "POST";
  cr.url = url;
  cr.header.Set("Authorization", "Bearer " + credential);
  cr.header.Set("Content-Type", "application/json");
  cr.body = std::move(*body);
  auto got = co_await client.Do(std::move(ctx), std::move(cr));
  if (!got.ok()) co_return Wrapf(got.error(), "testagent: broker {}", url);
  BrokerAnswer a;
  a.status = got->status;
  a.body = got->body;
  while (!a.body.empty() && (a.body.back() == '\n' || a.body.back() == '\r')) a.body.pop_back();
  // A refusal is still a successful Result, so callers must check status before using resp. A body
  // that doesn't parse is an error whatever the status.
  Error e = a.status == 200 ? json::Unmarshal(a.body, a.resp) : json::Unmarshal(a.body, a.refusal);
  if (e) co_return Wrapf(e, "testagent: broker answer {} {}", a.status, a.body);
  co_return a;
}

}  // namespace qv::testagent
