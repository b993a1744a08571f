// Ed25519 signatures of the handshake, the signed statements and the
// download tokens. Private keys are handed to OpenSSL straight from the
// caller's buffer; every copy made here is cleansed before it is released.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>

#include "internal/names/names.h"
#include "internal/platform/format/base64.h"
#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/platform/stream/stream.h"
#include "internal/server/clusterproto/auth.h"
#include "internal/server/clusterproto/detail.h"
#include "internal/server/clusterproto/ticket.h"

namespace qv::clusterproto {

// Shared by the handshake and the download check. Where a reason is worth telling,
// detail::WithDetail attaches it to this error.
const Error ErrAuthenticationFailed = Error::New("clusterproto: authentication failed");
// Kept apart from a failed authentication: VerifyChallengeFresh returns it when the caller demands
// a TLS binding and the challenge declares none.
const Error ErrUnboundChallenge =
    Error::New("clusterproto: the control server did not bind authentication to the TLS session");

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using detail::PkeyPtr;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// First line of the handshake and download texts. Statements start with kStatementLabel instead,
// so a signature made for one kind does not fit the other even under the same key.
constexpr std::string_view kCluster = "quorvane-cluster-v1";
constexpr std::string_view kStatementLabel = "quorvane-statement-v1";

// Puts a newline between pieces and none at the end. An empty last piece still leaves its
// separator, so a handshake text without an exporter ends in a newline.
std::string Join(std::initializer_list<std::string_view> pieces) {
  std::string out;
  bool first = true;
  for (std::string_view p : pieces) {
    if (!first) out.push_back('\n');
    first = false;
    out.append(p);
  }
  return out;
}

// Takes the same time wherever the first difference lies; only a difference in length returns
// early. Two empty inputs count as equal, so callers rule out an empty expected value first.
bool EqualConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Unpadded URL-safe base64 contains neither a dot nor a newline, which lets statements and tokens
// split on '.' and the signed texts on line ends. 32 bytes give 43 characters and 64 bytes give
// 86.
std::string B64(ByteView b) { return base64::Encode(AsText(b), base64::kRawURL); }

std::optional<Bytes> DecodeB64(std::string_view text) {
  return base64::DecodeBytes(text, base64::kRawURL, base64::Strictness::kStrict);
}

// Signs with a 64-byte key laid out as a 32-byte seed followed by the public key. OpenSSL gets the
// seed alone and derives the public half itself.
Result<Bytes> SignEd25519(ByteView private_key, std::string_view msg) {
  if (private_key.size() != 64) return Error::New("ed25519: bad private key length");
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, private_key.data(), 32));
  if (!pkey) return Errorf("ed25519: {}", detail::OpenSSLReason());
  MdCtxPtr ctx(EVP_MD_CTX_new());
  Bytes sig(64);
  size_t len = sig.size();
  // The digest argument is null because Ed25519 hashes internally and takes the message in one
  // call. The chain stops at the first failure, so a null context is never used.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len,
                     reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1 ||
      len != 64) {
    return Errorf("ed25519: {}", detail::OpenSSLReason());
  }
  return sig;
}

// Prepares a reusable signer by doing the key expansion once; SignInto then needs only the stored
// scalar, prefix and public key. On an early error return the destructor still wipes whatever was
// filled in.
Result<std::shared_ptr<const Ed25519Signer>> Ed25519Signer::New(ByteView private_key) {
  if (private_key.size() != 64) return Error::New("ed25519: bad private key length");
  // sodium_init returns 1 when the library is already running, so only a negative value is an
  // error.
  if (sodium_init() < 0) return Error::New("ed25519: libsodium did not start");
  std::shared_ptr<Ed25519Signer> s(new Ed25519Signer());
  // From the seed alone, as OpenSSL reads the key: the public half is
  // derived, never taken from the caller's bytes.
  std::array<uint8_t, 32> pub{};
  // Fills sk_ with the seed followed by the derived public key. SignInto reads the public key from
  // offset 32, and libsodium's own signing call takes the same layout.
  if (crypto_sign_seed_keypair(pub.data(), s->sk_.data(), private_key.data()) != 0) {
    return Error::New("ed25519: key expansion failed");
  }
  // The expanded key of RFC 8032 section 5.1.5: the clamped first half of
  // SHA-512(seed) is the secret scalar (kept reduced mod L, which leaves
  // every product mod L as it is), the second half keys the nonces.
  std::array<uint8_t, 64> h{};
  crypto_hash_sha512(h.data(), private_key.data(), 32);
  // Clearing the low three bits makes the scalar a multiple of 8, so 0xff becomes 0xf8. The next
  // two lines clear the top bit of the last byte and set the one below it, so 0x80 becomes 0x40.
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  // The reduction reads 64 little-endian bytes, so the 32-byte scalar is extended with zeros,
  // which keeps its value.
  std::array<uint8_t, 64> wide{};
  std::memcpy(wide.data(), h.data(), 32);
  crypto_core_ed25519_scalar_reduce(s->scalar_.data(), wide.data());
  std::memcpy(s->prefix_.data(), h.data() + 32, 32);
  sodium_memzero(h.data(), h.size());
  sodium_memzero(wide.data(), wide.size());
  // Handed out as const, so the key material stays as set here until the destructor wipes it.
  return std::shared_ptr<const Ed25519Signer>(std::move(s));
}

Ed25519Signer::~Ed25519Signer() {
  sodium_memzero(sk_.data(), sk_.size());
  sodium_memzero(scalar_.data(), scalar_.size());
  sodium_memzero(prefix_.data(), prefix_.size());
}

namespace {

// SHA-512 of a 32-byte part, an optional second 32-byte part and the
// message, through OpenSSL with the digest fetched once and a context kept
// per thread (a signature hashes twice). False when OpenSSL fails.
bool sha512Of(uint8_t out[64], const uint8_t* a, const uint8_t* b, std::string_view msg) {
  // Fetched once for the process. If the fetch fails, md stays null and each call returns false,
  // which sends SignInto to its libsodium fallback.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                           &EVP_MD_CTX_free);
  unsigned int len = 0;
  bool ok = md != nullptr && ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1 &&
            EVP_DigestUpdate(ctx.get(), a, 32) == 1 &&
            (b == nullptr || EVP_DigestUpdate(ctx.get(), b, 32) == 1) &&
            EVP_DigestUpdate(ctx.get(), msg.data(), msg.size()) == 1 &&
            EVP_DigestFinal_ex(ctx.get(), out, &len) == 1 && len == 64;
  // Empties this thread's OpenSSL error queue, so that a later failure is not reported with the
  // reason of this one.
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace

Result<Bytes> Ed25519Signer::Sign(std::string_view msg) const {
  std::array<uint8_t, 64> sig{};
  if (Error err = SignInto(msg, sig)) return err;
  return Bytes(sig.begin(), sig.end());
}

Error Ed25519Signer::SignInto(std::string_view msg, std::array<uint8_t, 64>& sig) const {
  // RFC 8032 section 5.1.6: r = SHA-512(prefix || M) mod L, R = rB,
  // k = SHA-512(R || A || M) mod L, S = (r + k s) mod L.
  std::array<uint8_t, 64> h{};
  std::array<uint8_t, 32> r{};
  std::array<uint8_t, 32> k{};
  std::array<uint8_t, 32> ks{};
  // The public key is the second half of sk_; it is the A that goes into the hash for k.
  const uint8_t* pub = sk_.data() + 32;
  bool ok = sha512Of(h.data(), prefix_.data(), nullptr, msg);
  if (ok) {
    // Writes R into the first 32 bytes of sig, where the next hash reads it. The variant without
    // clamping is needed because r is already reduced mod L, and clamping would turn it into a
    // different nonce.
    crypto_core_ed25519_scalar_reduce(r.data(), h.data());
    // Fails only for r = 0 (a chance of 2^-252), which libsodium's own
    // signing below handles like any other nonce.
    ok = crypto_scalarmult_ed25519_base_noclamp(sig.data(), r.data()) == 0;
  }
  if (ok) ok = sha512Of(h.data(), sig.data(), pub, msg);
  if (ok) {
    // Completes the signature with S in bytes 32 to 63. The order is fixed: k depends on R, and S
    // needs both k and r.
    crypto_core_ed25519_scalar_reduce(k.data(), h.data());
    crypto_core_ed25519_scalar_mul(ks.data(), k.data(), scalar_.data());
    crypto_core_ed25519_scalar_add(sig.data() + 32, ks.data(), r.data());
  }
  // Runs on success and failure alike. Anyone who knows r or ks can work out the secret scalar
  // from the finished signature, so both are wiped; k follows from the signature, the public key
  // and the message, so it holds no secret.
  sodium_memzero(h.data(), h.size());
  sodium_memzero(r.data(), r.size());
  sodium_memzero(ks.data(), ks.size());
  if (ok) return {};
  // Reached when one of the steps above failed. It overwrites all 64 bytes of sig, so nothing from
  // the partial attempt remains.
  if (crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(msg.data()),
                           msg.size(), sk_.data()) != 0) {
    return Error::New("ed25519: signing failed");
  }
  return {};
}

// Reports every problem as false, be it a wrong length, an unusable key or a mismatch. The error
// queue is cleared on each path that called OpenSSL, because a failed check can leave entries
// behind.
bool VerifyEd25519(ByteView public_key, std::string_view msg, ByteView sig) {
  if (public_key.size() != 32 || sig.size() != 64) return false;
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), 32));
  if (!pkey) {
    ERR_clear_error();
    return false;
  }
  MdCtxPtr ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  ERR_clear_error();
  return ok;
}

// Gives an empty ID for a key that is not 32 bytes long, so callers pass the public half of a
// private key, as in control_key.subspan(32).
std::string KeyIDOf(ByteView public_key) {
  if (public_key.size() != 32) return "";
  PublicKey pub;
  std::memcpy(pub.data(), public_key.data(), 32);
  return KeyID(pub);
}

// ---- Handshake ------------------------------------------------------------------

Result<Bytes> NewNonce() {
  Bytes n(32);
  if (RAND_bytes(n.data(), static_cast<int>(n.size())) != 1)
    return Errorf("clusterproto: random nonce: crypto/rand: {}", detail::OpenSSLReason());
  return n;
}

// Returns empty bytes, not an error, when there is no TLS or no export function; NewChallenge
// reads that as a connection without binding. Both ends must ask for the same label, no context
// and 32 bytes to get equal results.
Result<Bytes> Exporter(const platform::TLSInfo* tls, std::string_view label) {
  if (tls == nullptr || !tls->export_keying_material) return Bytes{};
  auto ekm = tls->export_keying_material(label, std::nullopt, 32);
  if (!ekm.ok()) return Wrap(ekm.error(), "clusterproto: TLS exporter");
  return Bytes(ekm->begin(), ekm->end());
}

// Ignores surrounding whitespace and accepts only text that decodes to exactly 32 bytes, which is
// 43 characters.
std::optional<Bytes> ParseNodeChallenge(std::string_view text) {
  auto raw = DecodeB64(qv::TrimSpace(text));
  if (!raw || raw->size() != 32) return std::nullopt;
  return raw;
}

// The texts differ in their second line, "cp-auth", "cp-auth-v2" or "node-auth", so a signature
// from one side or form cannot stand in for another.
std::string CPAuthPayload(std::string_view node_id, ByteView cp_nonce, ByteView exporter) {
  return Join({kCluster, "cp-auth", node_id, B64(cp_nonce), B64(exporter)});
}

std::string CPAuthPayloadFresh(std::string_view node_id, ByteView cp_nonce, ByteView dial_nonce,
                               ByteView exporter) {
  return Join({kCluster, "cp-auth-v2", node_id, B64(cp_nonce), B64(dial_nonce), B64(exporter)});
}

std::string NodeAuthPayload(std::string_view node_id, ByteView cp_nonce, ByteView node_nonce,
                            ByteView exporter) {
  return Join({kCluster, "node-auth", node_id, B64(cp_nonce), B64(node_nonce), B64(exporter)});
}

// Creates the control server's opening message with a new nonce. An empty exporter selects
// kBindingNone, and the same exporter goes into the signed text, so the declared binding and the
// signature have to agree.
Result<AuthChallenge> NewChallenge(ByteView control_key, std::string_view node_id,
                                   ByteView exporter, Time now) {
  if (control_key.size() != 64) return Error::New("clusterproto: invalid control key");
  auto nonce = NewNonce();
  if (!nonce.ok()) return nonce.error();
  AuthChallenge ch;
  ch.CPNonce = std::move(*nonce);
  ch.CPTime = now;
  ch.Binding = exporter.empty() ? kBindingNone : kBindingTLS;
  ch.ControlKID = KeyIDOf(control_key.subspan(32));
  auto sig = SignEd25519(control_key, CPAuthPayload(node_id, ch.CPNonce, exporter));
  if (!sig.ok()) return Wrap(sig.error(), "clusterproto");
  ch.CPSig = std::move(*sig);
  return ch;
}

Result<AuthChallenge> NewChallengeFresh(ByteView control_key, std::string_view node_id,
                                        ByteView dial_nonce, ByteView exporter, Time now) {
  auto ch = NewChallenge(control_key, node_id, exporter, now);
  // Without a 32-byte dial nonce the plain challenge goes back as it is, with NodeBound left unset
  // and a signature over the first form of the text.
  if (!ch.ok() || dial_nonce.size() != 32) return ch;
  auto sig =
      SignEd25519(control_key, CPAuthPayloadFresh(node_id, ch->CPNonce, dial_nonce, exporter));
  if (!sig.ok()) return Wrap(sig.error(), "clusterproto");
  // Replaces the signature NewChallenge made while keeping its CPNonce. NodeBound must be set
  // along with it, since the verifier uses that flag to choose which text to rebuild.
  ch->CPSig = std::move(*sig);
  ch->NodeBound = true;
  return ch;
}

Result<ChallengeCheck> VerifyChallengeFresh(ByteView control_public, std::string_view node_id,
                                            const AuthChallenge* ch, ByteView exporter,
                                            ByteView dial_nonce, bool require_binding) {
  if (ch == nullptr || control_public.size() != 32 || ch->CPNonce.size() != 32 ||
      ch->CPSig.size() != 64)
    return ErrAuthenticationFailed;
  ChallengeCheck out;
  // An unbound challenge leaves out.exporter empty even if the connection has one. Relabelling a
  // bound challenge as unbound therefore changes the rebuilt text, and the signature check fails.
  if (ch->Binding == kBindingNone) {
    if (require_binding) return ErrUnboundChallenge;
  } else if (ch->Binding == kBindingTLS) {
    if (exporter.empty())
      return detail::WithDetail(ErrAuthenticationFailed,
                                "TLS-bound challenge on a connection without TLS");
    out.exporter.assign(exporter.begin(), exporter.end());
  } else {
    return detail::WithDetail(ErrAuthenticationFailed, "unknown binding");
  }
  std::string msg;
  // The flag only picks the text to rebuild. Changing it in transit makes the signature fail,
  // because the two forms have different labels.
  if (ch->NodeBound) {
    if (dial_nonce.size() != 32)
      return detail::WithDetail(ErrAuthenticationFailed,
                                "node-bound challenge without a node nonce");
    msg = CPAuthPayloadFresh(node_id, ch->CPNonce, dial_nonce, out.exporter);
  } else {
    msg = CPAuthPayload(node_id, ch->CPNonce, out.exporter);
  }
  if (!VerifyEd25519(control_public, msg, ch->CPSig)) return ErrAuthenticationFailed;
  // Tells the caller whether the signature covered its own dial nonce, and with it whether the
  // challenge was made for this connection attempt.
  out.node_bound = ch->NodeBound;
  return out;
}

// The node's answer signs the server's nonce together with a new one of its own, under the
// exporter of the same connection. The caller has to pass the cp_nonce and exporter of the
// challenge it verified.
Result<AuthResponse> NewAuthResponse(ByteView node_key, std::string_view node_id, ByteView cp_nonce,
                                     ByteView exporter) {
  if (node_key.size() != 64) return Error::New("clusterproto: invalid node key");
  auto nonce = NewNonce();
  if (!nonce.ok()) return nonce.error();
  AuthResponse r;
  r.NodeID = node_id;
  r.KID = KeyIDOf(node_key.subspan(32));
  r.NodeNonce = std::move(*nonce);
  auto sig = SignEd25519(node_key, NodeAuthPayload(node_id, cp_nonce, r.NodeNonce, exporter));
  if (!sig.ok()) return Wrap(sig.error(), "clusterproto");
  r.NodeSig = std::move(*sig);
  return r;
}

Error VerifyAuthResponse(ByteView node_public, std::string_view node_id, ByteView cp_nonce,
                         const AuthResponse* r, ByteView exporter) {
  if (r == nullptr || node_public.size() != 32 || cp_nonce.size() != 32 ||
      r->NodeNonce.size() != 32 || r->NodeSig.size() != 64)
    return ErrAuthenticationFailed;
  // An empty expected ID is refused first, since it would otherwise match an empty NodeID in the
  // response.
  if (node_id.empty() || !EqualConstantTime(r->NodeID, node_id))
    return detail::WithDetail(ErrAuthenticationFailed, "node id mismatch");
  if (!VerifyEd25519(node_public, NodeAuthPayload(node_id, cp_nonce, r->NodeNonce, exporter),
                     r->NodeSig))
    return ErrAuthenticationFailed;
  return {};
}

// ---- Statements ----------------------------------------------------------------------

Error Statement::validate() const {
  // Called before signing and again after verifying, so both sides apply the same rules. Each
  // purpose has required members of its own, and an unknown purpose is refused.
  if (V != 1)
    return detail::WithDetail(ErrMalformedCredential,
                              fmt::format("unsupported statement version {}", V));
  if (NodeID.empty()) return detail::WithDetail(ErrMalformedCredential, "node_id is required");
  if (NotAfter <= 0) return detail::WithDetail(ErrMalformedCredential, "not_after is required");
  if (Purpose == "remove") {
    if (Nonce.size() != 32)
      return detail::WithDetail(ErrMalformedCredential,
                                "a removal statement needs the connection's 32-byte node nonce");
    return {};
  }
  if (Purpose == "upgrade") {
    // 64 characters is the hex length of a 32-byte SHA-256 digest.
    if (Version.empty() || Arch.empty() || SHA256.size() != 64)
      return detail::WithDetail(ErrMalformedCredential,
                                "an upgrade statement needs version, arch and a hex sha256");
    return {};
  }
  return detail::WithDetail(ErrMalformedCredential, "unknown purpose");
}

Result<std::string> SignStatement(ByteView control_key, Statement st) {
  if (control_key.size() != 64) return Error::New("clusterproto: invalid control key");
  // A caller may leave V at zero and get version 1. st is passed by value, so the caller's copy
  // stays unchanged.
  if (st.V == 0) st.V = 1;
  QV_RETURN_IF_ERROR(st.validate());
  auto js = json::Marshal(st);
  if (!js.ok()) return Wrap(js.error(), "clusterproto");
  std::string payload = B64(AsBytes(*js));
  // The signature covers the base64 payload and not the JSON, so a verifier checks the text it
  // received and never has to reproduce the same JSON.
  auto sig = SignEd25519(control_key, std::string(kStatementLabel) + "\n" + payload);
  if (!sig.ok()) return Wrap(sig.error(), "clusterproto");
  std::string text = payload + "." + B64(*sig);
  // VerifyStatement refuses texts above the same limit, so an oversized statement fails here
  // instead of at the node.
  if (text.size() > kMaxStatement)
    return detail::WithDetail(
        ErrMalformedCredential,
        fmt::format("statement is {} bytes (limit {})", text.size(), kMaxStatement));
  return text;
}

Result<Statement> VerifyStatement(ByteView control_public, std::string_view text, Time now) {
  // Measured before trimming, so surrounding whitespace counts towards the limit.
  if (text.size() > kMaxStatement) return detail::WithDetail(ErrMalformedCredential, "too long");
  text = qv::TrimSpace(text);
  size_t dot = text.find('.');
  // Requires exactly one dot with a non-empty payload before it.
  if (dot == std::string_view::npos || dot == 0 ||
      text.substr(dot + 1).find('.') != std::string_view::npos)
    return detail::WithDetail(ErrMalformedCredential, "expected payload.signature");
  std::string_view payload = text.substr(0, dot);
  auto sig = DecodeB64(text.substr(dot + 1));
  if (!sig || sig->size() != 64)
    return detail::WithDetail(ErrMalformedCredential, "signature encoding");
  // Comes before the payload is decoded, so the JSON parser sees only bytes the control key has
  // signed.
  if (!VerifyEd25519(control_public, std::string(kStatementLabel) + "\n" + std::string(payload),
                     *sig))
    return ErrInvalidSignature;
  auto raw = DecodeB64(payload);
  if (!raw) return detail::WithDetail(ErrMalformedCredential, "payload encoding");
  Statement st;
  if (Error err = json::Unmarshal(AsText(*raw), st))
    return Error::WithCauses(ErrMalformedCredential.Message() + ": statement",
                             {ErrMalformedCredential, err});
  QV_RETURN_IF_ERROR(st.validate());
  // The last second still counts: with NotAfter at 1000, a clock at 1000 passes and 1001 is
  // expired.
  if (st.NotAfter < now.Unix()) return ErrCredentialExpired;
  return st;
}

Result<Statement> VerifyRemoval(ByteView control_public, std::string_view text,
                                std::string_view node_id, ByteView node_nonce, Time now) {
  auto st = VerifyStatement(control_public, text, now);
  if (!st.ok()) return st;
  if (st->Purpose != "remove")
    return detail::WithDetail(ErrMalformedCredential, "not a removal statement");
  // Ties the removal to one connection through the node's nonce. An empty node ID or nonce is
  // refused before anything is compared.
  if (node_id.empty() || st->NodeID != node_id || node_nonce.empty() ||
      !EqualConstantTime(AsText(node_nonce), AsText(st->Nonce)))
    return detail::WithDetail(ErrWrongAudience, "removal statement for another node or connection");
  return st;
}

// Checks the purpose and the node on top of VerifyStatement. An upgrade is tied to a node and an
// expiry and carries no connection nonce, unlike a removal.
Result<Statement> VerifyUpgrade(ByteView control_public, std::string_view text,
                                std::string_view node_id, Time now) {
  auto st = VerifyStatement(control_public, text, now);
  if (!st.ok()) return st;
  if (st->Purpose != "upgrade")
    return detail::WithDetail(ErrMalformedCredential, "not an upgrade statement");
  if (node_id.empty() || st->NodeID != node_id)
    return detail::WithDetail(ErrWrongAudience, "upgrade statement for another node");
  return st;
}

// ---- Downloads -----------------------------------------------------------------------

namespace {
std::string DownloadString(std::string_view node_id, std::string_view unix_text,
                           std::string_view path) {
  std::string s = Join({kCluster, "download", ""});
  s.append(node_id);
  s.append(unix_text);
  s.append(path);
  return s;
}
}  // namespace

// Produces the Unix time in seconds, a dot and the 86-character signature. The verifier reads the
// time from the token, so the same digits go into the signed text.
Result<std::string> SignDownload(ByteView node_key, std::string_view node_id, std::string_view path,
                                 Time now) {
  if (node_key.size() != 64) return Error::New("clusterproto: invalid node key");
  std::string ts = std::to_string(now.Unix());
  auto sig = SignEd25519(node_key, DownloadString(node_id, ts, path));
  if (!sig.ok()) return Wrap(sig.error(), "clusterproto");
  return ts + "." + B64(*sig);
}

// request_uri must match the path the node signed byte for byte. Any check that fails gives
// ErrAuthenticationFailed, with a detail only when the time is outside the window.
Error VerifyDownload(ByteView node_public, std::string_view node_id, std::string_view request_uri,
                     std::string_view token, Time now) {
  token = qv::TrimSpace(token);
  size_t dot = token.find('.');
  if (dot == std::string_view::npos || node_public.size() != 32) return ErrAuthenticationFailed;
  std::string_view ts = token.substr(0, dot);
  int64_t sec = 0;
  auto [p, ec] = std::from_chars(ts.data(), ts.data() + ts.size(), sec);
  auto sig = DecodeB64(token.substr(dot + 1));
  // from_chars stops at the first character that is not part of the number, so "12x" parses as 12
  // and is caught only because p is not at the end.
  if (ts.empty() || ec != std::errc() || p != ts.data() + ts.size() || !sig || sig->size() != 64)
    return ErrAuthenticationFailed;
  constexpr auto kWindow = std::chrono::seconds(60);
  // Worked out in 128 bits because the time comes from the token: subtracting a value near the
  // lowest int64 from the current time would overflow 64 bits.
  __int128 skew = static_cast<__int128>(now.Unix()) - sec;
  // Clocks may differ by 60 seconds either way, limits included, so a skew of 60 passes and 61
  // fails.
  if (skew > kWindow.count() || skew < -kWindow.count())
    return detail::WithDetail(ErrAuthenticationFailed,
                              "signature time outside ±" + FormatDuration(kWindow));
  if (!VerifyEd25519(node_public, DownloadString(node_id, ts, request_uri), *sig))
    return ErrAuthenticationFailed;
  return {};
}

}  // namespace qv::clusterproto
