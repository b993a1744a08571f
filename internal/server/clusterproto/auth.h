// Key formats of the cluster: Ed25519 keys as public-key text ("ed25519:"
// and unpadded base64url), key IDs, and private keys as PKCS#8 PEM blocks
// (with the PEM headers some key files carry). Plain functions without
// state, shared by the control server's key files and the node's identity.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/errors/time.h"
#include "internal/platform/memory/wipe.h"
#include "internal/server/clusterproto/messages.h"

namespace qv::platform {
struct TLSInfo;
}

namespace qv::clusterproto {

// A private key is the 32-byte seed followed by the 32-byte public key.
using PrivateKey = std::array<uint8_t, 64>;
using PublicKey = std::array<uint8_t, 32>;

inline constexpr std::string_view kPublicKeyPrefix = "ed25519:";

// The public half of a private key: its last 32 bytes.
PublicKey PublicOf(const PrivateKey& key);

// A new key pair from the system's secure random source.
Result<PrivateKey> GenerateKey();

// The first 16 lower-case hexadecimal digits of the SHA-256 of the key.
std::string KeyID(const PublicKey& pub);

// "ed25519:" followed by the unpadded base64url of the key.
std::string FormatPublicKey(const PublicKey& pub);
// Reads the public-key text; blanks around it are ignored.
Result<PublicKey> ParsePublicKey(std::string_view text);

// One PEM block: its type, its headers in order and its decoded bytes.
struct PEMBlock {
  std::string type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string bytes;

  // The value of the first header of that name, empty when absent.
  std::string Header(std::string_view name) const;
};

// The first PEM block of the text; false when there is none.
bool DecodePEM(std::string_view text, PEMBlock& out);
std::string EncodePEM(const PEMBlock& block);

// The PKCS#8 (RFC 8410) encoding of the key.
Result<std::string> MarshalPKCS8(const PrivateKey& key);
// Reads PKCS#8 bytes. Errors: the parser's reason for bytes that are not
// PKCS#8 (wrapping ErrNotPKCS8), ErrNotEd25519 for another algorithm.
Result<PrivateKey> ParsePKCS8(std::string_view der);
extern const Error ErrNotPKCS8;    // "x509: malformed PKCS#8 private key"
extern const Error ErrNotEd25519;  // "clusterproto: not an Ed25519 private key"

// The key as one PEM block "PRIVATE KEY"; "clusterproto: %w" on failure.
Result<std::string> MarshalPrivateKey(const PrivateKey& key);
// Reads the first PEM block of the text: "clusterproto: no PKCS#8 PRIVATE
// KEY block", "clusterproto: %w" for bytes that are not PKCS#8,
// "clusterproto: not an Ed25519 private key".
Result<PrivateKey> ParsePrivateKey(std::string_view pem);

// ---- Signatures -------------------------------------------------------------

using ByteView = std::span<const uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
inline std::string_view AsText(ByteView b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// Unpadded base64url of the bytes.
std::string B64(ByteView b);
// Reads unpadded base64url, strictly (no stray bits in the last character).
std::optional<Bytes> DecodeB64(std::string_view text);

// The pure Ed25519 signature of msg by a 64-byte private key (seed and public
// key); fails for a key of another size.
Result<Bytes> SignEd25519(ByteView private_key, std::string_view msg);
// An Ed25519 private key made ready once for many signatures, for a key
// that signs on every request (the ticket key). Making an OpenSSL key object
// derives the public point, which costs as much as a signature, and
// OpenSSL's Ed25519 arithmetic takes about twice as long as libsodium's, so
// this signer expands the seed once (the secret scalar, the nonce prefix and
// the public key) and signs with libsodium's base-point multiplication and
// scalar arithmetic around OpenSSL's SHA-512, which is the faster of the two
// over a ticket's 700 bytes, hashed twice per signature. The steps are those
// of RFC 8032 section 5.1.6, so the signatures are the same bytes as
// libsodium's crypto_sign_detached gives (Ed25519 is deterministic); every
// verification stays with OpenSSL. Signing is safe from any number of
// threads at once; the expanded key is wiped when the signer goes.
class Ed25519Signer {
 public:
  // Fails for a key of another size than 64 bytes (seed and public key).
  static Result<std::shared_ptr<const Ed25519Signer>> New(ByteView private_key);
  ~Ed25519Signer();
  Ed25519Signer(const Ed25519Signer&) = delete;
  Ed25519Signer& operator=(const Ed25519Signer&) = delete;

  // The signature of msg, as SignEd25519 gives it.
  Result<Bytes> Sign(std::string_view msg) const;
  // The same into a caller's 64 bytes, for a path that signs on every
  // request and keeps the signature on its stack.
  Error SignInto(std::string_view msg, std::array<uint8_t, 64>& sig) const;

 private:
  Ed25519Signer() = default;
  std::array<uint8_t, 64> sk_{};      // seed and public key, as libsodium keeps them
  std::array<uint8_t, 32> scalar_{};  // the clamped secret scalar, reduced mod L
  std::array<uint8_t, 32> prefix_{};  // the second half of SHA-512(seed): the nonce's key
};
// True when sig is a valid signature of msg under a 32-byte public key.
bool VerifyEd25519(ByteView public_key, std::string_view msg, ByteView sig);

// The key ID of a public key given as bytes ("" unless 32 bytes).
std::string KeyIDOf(ByteView public_key);

// ---- Handshake ----------------------------------------------------------------

inline constexpr std::string_view kExporterLabel = "EXPORTER-quorvane-cluster-v1";
inline constexpr std::string_view kBindingTLS = "tls-exporter";
inline constexpr std::string_view kBindingNone = "none";

extern const Error ErrAuthenticationFailed;  // "clusterproto: authentication failed"
// "clusterproto: the control server did not bind authentication to the TLS session"
extern const Error ErrUnboundChallenge;

// 32 bytes from the secure random source.
Result<Bytes> NewNonce();
// The 32-byte exporter of the TLS session for the label with no context;
// no TLS state gives an empty value.
Result<Bytes> Exporter(const platform::TLSInfo* tls, std::string_view label);
// The dial nonce of its header value: trimmed, strict b64 of exactly 32 bytes.
std::optional<Bytes> ParseNodeChallenge(std::string_view text);

std::string CPAuthPayload(std::string_view node_id, ByteView cp_nonce, ByteView exporter);
std::string CPAuthPayloadFresh(std::string_view node_id, ByteView cp_nonce, ByteView dial_nonce,
                               ByteView exporter);
std::string NodeAuthPayload(std::string_view node_id, ByteView cp_nonce, ByteView node_nonce,
                            ByteView exporter);

Result<AuthChallenge> NewChallenge(ByteView control_key, std::string_view node_id,
                                   ByteView exporter, Time now);
Result<AuthChallenge> NewChallengeFresh(ByteView control_key, std::string_view node_id,
                                        ByteView dial_nonce, ByteView exporter, Time now);

struct ChallengeCheck {
  Bytes exporter;  // what the signature covered: the node's own, or empty for "none"
  bool node_bound = false;
};
Result<ChallengeCheck> VerifyChallengeFresh(ByteView control_public, std::string_view node_id,
                                            const AuthChallenge* challenge, ByteView exporter,
                                            ByteView dial_nonce, bool require_binding);

Result<AuthResponse> NewAuthResponse(ByteView node_key, std::string_view node_id, ByteView cp_nonce,
                                     ByteView exporter);
Error VerifyAuthResponse(ByteView node_public, std::string_view node_id, ByteView cp_nonce,
                         const AuthResponse* response, ByteView exporter);

// ---- Statements and downloads ------------------------------------------------------

struct Statement {
  int V = 0;
  std::string Purpose;  // "remove" or "upgrade"
  std::string NodeID;
  Bytes Nonce;
  std::string Version;
  std::string Arch;
  std::string SHA256;
  bool AllowDowngrade = false;
  int64_t NotAfter = 0;

  // The first fault of the members, or none.
  Error validate() const;
  bool operator==(const Statement&) const = default;
};
QV_JSON_FIELDS(Statement, QV_FIELD(V, "v"), QV_FIELD(Purpose, "purpose"),
               QV_FIELD(NodeID, "node_id"), QV_FIELD_OMITEMPTY(Nonce, "nonce"),
               QV_FIELD_OMITEMPTY(Version, "version"), QV_FIELD_OMITEMPTY(Arch, "arch"),
               QV_FIELD_OMITEMPTY(SHA256, "sha256"),
               QV_FIELD_OMITEMPTY(AllowDowngrade, "allow_downgrade"),
               QV_FIELD(NotAfter, "not_after"))

inline constexpr size_t kMaxStatement = 4096;

Result<std::string> SignStatement(ByteView control_key, Statement st);
Result<Statement> VerifyStatement(ByteView control_public, std::string_view text, Time now);
Result<Statement> VerifyRemoval(ByteView control_public, std::string_view text,
                                std::string_view node_id, ByteView node_nonce, Time now);
Result<Statement> VerifyUpgrade(ByteView control_public, std::string_view text,
                                std::string_view node_id, Time now);

// The node's signature of a binary download: "<unix>.<b64 sig>".
Result<std::string> SignDownload(ByteView node_key, std::string_view node_id, std::string_view path,
                                 Time now);
Error VerifyDownload(ByteView node_public, std::string_view node_id, std::string_view request_uri,
                     std::string_view token, Time now);

}  // namespace qv::clusterproto
