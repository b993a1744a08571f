// The end-to-end harness: a control server's edge without the rest of the
// assembly. It reads the YAML configuration, opens a real SQLite file,
// builds the usage meter on the store backend (notices to the agents), the
// tunnel registry on the store-backed authority with the meter as limiter
// and an authenticate function over the store's authtokens, TCP tunnels on
// loopback, and serves the public edge (whose route table holds
// "/_quorvane/tunnel") on a plain and a TLS loopback listener (with a
// certificate it makes itself). Tests and the harness command use it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/tunnel/registry.h"

namespace qv::config {
class Config;
}
namespace qv::store {
class Store;
}
namespace qv::meter {
class Meter;
}
namespace qv::edge {
class Edge;
struct Options;
}
namespace qv::types {
class DomainSource;
}

namespace qv::e2e {

struct HarnessOptions {
  // The YAML configuration; empty: one is written into data_dir (base
  // domain "e2e.localhost", TLS off, the data directory below).
  std::string config_path;
  // Overrides the configuration's data_dir (the SQLite file, the
  // certificate); required when there is no configuration file.
  std::string data_dir;
  std::string listen = "127.0.0.1:0";      // plain edge listener (agents and visitors)
  std::string tls_listen = "127.0.0.1:0";  // TLS edge listener
  int threads = 2;                         // event-loop threads
  tunnel::Timing timing;                   // shortened waits for tests
  // TCP tunnels bind here; an empty range takes 16 consecutive ports that
  // are free now, chosen at random below the kernel's ephemeral range.
  std::string tcp_bind = "127.0.0.1";
  std::string tcp_port_range;
  // The meter's flush period (0: 30 s) and grace (0: 10 s, negative: none).
  std::chrono::nanoseconds flush_interval{};
  std::chrono::nanoseconds grace{};
  // The tunnel domains of the registry and the edge; null: the
  // configuration's base domain.
  std::shared_ptr<types::DomainSource> domains;
  // Last changes to the edge's options (a pin function, a dashboard URL).
  std::function<void(edge::Options&)> edge_options;
  // Wraps the edge's handlers before they are served (tests that watch
  // where requests run).
  std::function<platform::http::HandlerPtr(platform::http::HandlerPtr)> wrap_edge;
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
  // The edge's listeners: "127.0.0.1:PORT".
  std::string EdgeAddr(bool tls) const;
  int EdgePort(bool tls) const;
  // The SHA-256 of the TLS listener's leaf certificate (32 raw bytes).
  std::string LeafSHA256() const;
  // The TCP range in use ("first-last").
  std::string TCPPortRange() const;
  // The PEM file of the self-made certificate, which agents trust as CA,
  // and the name it carries.
  const std::string& CAFile() const;
  std::string ServerName() const { return "localhost"; }

  const std::shared_ptr<tunnel::Registry>& registry() const;
  const std::shared_ptr<meter::Meter>& meter() const;
  const std::shared_ptr<edge::Edge>& edge() const;
  const std::shared_ptr<store::Store>& store() const;
  const config::Config& config() const;
  Runtime& runtime();

  // A fixture account: a user on the default plan (status "active" or
  // "suspended") with one new authtoken, which is returned. An account of
  // that e-mail that exists already (a restart on the same data directory)
  // is reused with the status given and gets another authtoken.
  Result<std::string> AddUser(const std::string& email, const std::string& status = "active");
  // Many fixture accounts at once (a swarm of agents, one user each), in one
  // store transaction: users "<local>-<i>@<domain>" for i in [0, n) on the
  // plan of plan_slug (empty: the default plan), active, one new authtoken
  // each, returned in that order. Users left by an earlier run are reused.
  Result<std::vector<std::string>> AddUsers(const std::string& email, int n,
                                            const std::string& plan_slug = "");

  // Shuts the registry down (agents hear "server_shutdown"), stops the
  // listeners and closes the meter with a last flush; the destructor does it
  // too.
  Error Shutdown(std::chrono::nanoseconds limit = std::chrono::seconds(5));

  struct Impl;

 private:
  explicit Harness(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::e2e
