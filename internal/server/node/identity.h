// The edge node's identity: one Ed25519 key pair made on the node itself.
// GenerateIdentity writes the private key file for the installer; the node
// application loads it at every start and refuses a key file that other
// users could read.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"
#include "internal/server/clusterproto/auth.h"

namespace qv::node {

// "node: the node key file must not be readable by group or others"
extern const Error ErrKeyReadable;

// Writes a new private key (PKCS#8 PEM, mode 0600, owned by `owner` when
// one is named) to `path`, replacing an existing one atomically, and returns
// the public key as unpadded base64url.
Result<std::string> GenerateIdentity(std::string_view path, std::string_view owner);

// The node's private key from its key file.
Result<clusterproto::PrivateKey> loadIdentity(const std::string& path);

struct Owner {
  int uid = -1;
  int gid = -1;
};
// A user name, or a numeric user ID that names a user.
Result<Owner> lookupOwner(std::string_view owner);

}  // namespace qv::node
