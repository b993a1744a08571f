// Key formats of the cluster: Ed25519 keys as public-key text ("ed25519:"
// and unpadded base64url), key IDs, and private keys as PKCS#8 PEM blocks
// (with the PEM headers some key files carry). Plain functions without
// state, shared by the control server's key files and the node's identity.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/errors/errors.h"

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

// Overwrites the key with zeros.
void Wipe(PrivateKey& k);

}  // namespace qv::clusterproto
