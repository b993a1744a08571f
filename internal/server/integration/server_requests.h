// The request records of the server routes that carry SSH secrets, shared
// with the tests that check how those secrets are wiped.
#pragma once

#include <string>

#include "internal/server/integration/internal.h"
#include "internal/server/types/records.h"

namespace qv::integration {

struct CreateServerRequest final : secretHolder {
  std::string Name;
  std::string Region;
  std::string Host;
  int SSHPort = 0;
  std::string SSHUser;
  secretString SSHPassword;
  secretString SSHPrivateKey;
  secretString SSHPrivateKeyPassphrase;
  std::string SSHHostKeyFingerprint;
  std::string TCPPortRange;
  void wipeSecrets() override {
    SSHPassword.wipe();
    SSHPrivateKey.wipe();
    SSHPrivateKeyPassphrase.wipe();
  }
};
QV_JSON_FIELDS(CreateServerRequest, QV_FIELD(Name, "name"), QV_FIELD(Region, "region"),
               QV_FIELD(Host, "host"), QV_FIELD(SSHPort, "ssh_port"),
               QV_FIELD(SSHUser, "ssh_user"), QV_FIELD(SSHPassword, "ssh_password"),
               QV_FIELD(SSHPrivateKey, "ssh_private_key"),
               QV_FIELD(SSHPrivateKeyPassphrase, "ssh_private_key_passphrase"),
               QV_FIELD(SSHHostKeyFingerprint, "ssh_host_key_fingerprint"),
               QV_FIELD(TCPPortRange, "tcp_port_range"))

struct ReinstallServerRequest final : secretHolder {
  int SSHPort = 0;
  std::string SSHUser;
  secretString SSHPassword;
  secretString SSHPrivateKey;
  secretString SSHPrivateKeyPassphrase;
  std::string SSHHostKeyFingerprint;
  void wipeSecrets() override {
    SSHPassword.wipe();
    SSHPrivateKey.wipe();
    SSHPrivateKeyPassphrase.wipe();
  }
};
QV_JSON_FIELDS(ReinstallServerRequest, QV_FIELD(SSHPort, "ssh_port"),
               QV_FIELD(SSHUser, "ssh_user"), QV_FIELD(SSHPassword, "ssh_password"),
               QV_FIELD(SSHPrivateKey, "ssh_private_key"),
               QV_FIELD(SSHPrivateKeyPassphrase, "ssh_private_key_passphrase"),
               QV_FIELD(SSHHostKeyFingerprint, "ssh_host_key_fingerprint"))

// The secrets of a request in a credentials record: the buffers move, so
// only the record refers to them from here on.
template <class R>
types::SSHCredentials takeCredentials(R& req) {
  types::SSHCredentials c;
  c.Password = req.SSHPassword.take();
  c.PrivateKey = req.SSHPrivateKey.take();
  c.Passphrase = req.SSHPrivateKeyPassphrase.take();
  return c;
}

}  // namespace qv::integration
