// The end-to-end harness: a control server's agent path without the rest of
// the assembly. It reads the YAML configuration, opens a real SQLite file,
// builds the tunnel registry on the store-backed authority and limiter with
// an authenticate function over the store's authtokens, and serves
// "/_quorvane/tunnel" on a plain and a TLS loopback listener (with a
// certificate it makes itself). Tests and the harness command use it.
#pragma once

#include <memory>
#include <string>

#include "internal/platform/errors/errors.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/tunnel/registry.h"

namespace qv::config {
class Config;
}
namespace qv::store {
class Store;
}

namespace qv::e2e {

struct HarnessOptions {
  // The YAML configuration; empty: one is written into data_dir (base
  // domain "e2e.localhost", TLS off, the data directory below).
  std::string config_path;
  // Overrides the configuration's data_dir (the SQLite file, the
  // certificate); required when there is no configuration file.
  std::string data_dir;
  std::string listen = "127.0.0.1:0";      // plain agent listener
  std::string tls_listen = "127.0.0.1:0";  // TLS agent listener
  int threads = 2;                         // event-loop threads
  tunnel::Timing timing;                   // shortened waits for tests
};

// The agents' token check over the store's authtokens: the lower-case hex
// SHA-256 of the token looked up; an unknown or revoked token is refused
// as invalid, a user who is not active gives ErrSessionSuspended, any other
// failure wraps ErrAuthUnavailable. The token itself is never logged.
tunnel::AuthenticateFunc StoreAuthenticate(std::shared_ptr<store::Store> st);

// "qvn_" and 32 random bytes in base64url, as authtokens are.
std::string NewAuthtoken();
std::string TokenDigest(std::string_view token);

class Harness {
 public:
  static Result<std::unique_ptr<Harness>> Start(HarnessOptions opts);
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // "ws://127.0.0.1:PORT/_quorvane/tunnel" and the "wss://" one.
  std::string AgentURL(bool tls) const;
  // The PEM file of the self-made certificate, which agents trust as CA,
  // and the name it carries.
  const std::string& CAFile() const;
  std::string ServerName() const { return "localhost"; }

  const std::shared_ptr<tunnel::Registry>& registry() const;
  const std::shared_ptr<store::Store>& store() const;
  const config::Config& config() const;
  Runtime& runtime();

  // A fixture account: a user on the default plan (status "active" or
  // "suspended") with one new authtoken, which is returned.
  Result<std::string> AddUser(const std::string& email, const std::string& status = "active");

  // Shuts the registry down (agents hear "server_shutdown") and stops the
  // listeners; the destructor does it too.
  Error Shutdown(std::chrono::nanoseconds limit = std::chrono::seconds(5));

  struct Impl;

 private:
  explicit Harness(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::e2e
