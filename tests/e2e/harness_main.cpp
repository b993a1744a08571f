// quorvane-e2e-harness: serves the edge of a control server (the agent path
// and tunnel traffic) on loopback (plain and TLS) over a SQLite file, until
// SIGINT or SIGTERM. With --add-user it creates a fixture account (on the
// plan of --plan) and prints its authtoken, so that the test agent can open
// a tunnel at once. It prints one JSON line, and on SIGUSR1 a line with the
// time its streams' writes waited for the agents' window grants.
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fcntl.h>
#include <signal.h>

#include <cstdio>

#include "internal/platform/json/json.h"
#include "internal/platform/mux/mux.h"
#include "internal/server/store/store.h"
#include "internal/server/tunnel/registry.h"
#include "tests/e2e/harness.h"

namespace {

struct Ready {
  std::string event = "ready";
  std::string agent_url;
  std::string agent_url_tls;
  std::string ca_file;
  std::string server_name;
  std::string email;
  std::string token;
  std::string edge_addr;
  std::string tcp_port_range;
  int users = 0;
  std::string token_file;
};
QV_JSON_FIELDS(Ready, QV_FIELD(event, "event"), QV_FIELD(agent_url, "agent_url"),
               QV_FIELD(agent_url_tls, "agent_url_tls"), QV_FIELD(ca_file, "ca_file"),
               QV_FIELD(server_name, "server_name"), QV_FIELD_OMITEMPTY(email, "email"),
               QV_FIELD_OMITEMPTY(token, "token"), QV_FIELD(edge_addr, "edge_addr"),
               QV_FIELD(tcp_port_range, "tcp_port_range"), QV_FIELD_OMITEMPTY(users, "users"),
               QV_FIELD_OMITEMPTY(token_file, "token_file"))

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"quorvane-e2e-harness: the agent path of a control server, for tests"};
  qv::e2e::HarnessOptions opts;
  std::string add_user;
  app.add_option("--config", opts.config_path, "YAML configuration (default: one made in --data-dir)");
  app.add_option("--data-dir", opts.data_dir, "data directory (SQLite file, certificate)");
  app.add_option("--listen", opts.listen, "plain agent listener");
  app.add_option("--tls-listen", opts.tls_listen, "TLS agent listener");
  app.add_option("--threads", opts.threads, "event-loop threads");
  app.add_option("--add-user", add_user, "create this user with a new authtoken and print it");
  std::string plan;
  app.add_option("--plan", plan, "slug of the plan of --add-user (default: the default plan)");
  int add_users = 0;
  std::string token_file;
  app.add_option("--add-users", add_users,
                 "create this many users (on --plan) in one transaction, with an authtoken each");
  app.add_option("--token-file", token_file, "where --add-users writes the authtokens, one a line");
  app.add_option("--tcp-port-range", opts.tcp_port_range, "TCP tunnel ports (default: 16 free ones)");
  CLI11_PARSE(app, argc, argv);

  // Signals are taken by a waiting thread, not by handlers.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto h = qv::e2e::Harness::Start(opts);
  if (!h.ok()) {
    std::fprintf(stderr, "quorvane-e2e-harness: %s\n", h.error().Message().c_str());
    return 1;
  }
  Ready r;
  r.agent_url = (*h)->AgentURL(false);
  r.agent_url_tls = (*h)->AgentURL(true);
  r.ca_file = (*h)->CAFile();
  r.server_name = (*h)->ServerName();
  if (!add_user.empty()) {
    auto tok = (*h)->AddUser(add_user);
    if (!tok.ok()) {
      std::fprintf(stderr, "quorvane-e2e-harness: %s\n", tok.error().Message().c_str());
      return 1;
    }
    r.email = add_user;
    r.token = *tok;
    if (!plan.empty()) {
      qv::Context ctx;
      auto p = (*h)->store()->GetPlanBySlug(ctx, plan);
      auto u = (*h)->store()->GetUserByEmail(ctx, add_user);
      qv::Error e = !p.ok() ? p.error() : !u.ok() ? u.error() : (*h)->store()->SetUserPlan(ctx, u->ID, p->ID);
      if (e) {
        std::fprintf(stderr, "quorvane-e2e-harness: plan %s: %s\n", plan.c_str(), e.Message().c_str());
        return 1;
      }
    }
  }
  if (add_users > 0) {
    if (token_file.empty()) {
      std::fprintf(stderr, "quorvane-e2e-harness: --add-users needs --token-file\n");
      return 1;
    }
    std::string base = add_user.empty() ? std::string("swarm@example.com") : add_user;
    auto toks = (*h)->AddUsers(base, add_users, plan);
    if (!toks.ok()) {
      std::fprintf(stderr, "quorvane-e2e-harness: %s\n", toks.error().Message().c_str());
      return 1;
    }
    // Authtokens are secrets: the file is the owner's alone.
    int fd = ::open(token_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    FILE* f = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (!f) {
      std::fprintf(stderr, "quorvane-e2e-harness: write %s\n", token_file.c_str());
      return 1;
    }
    for (const auto& t : *toks) std::fprintf(f, "%s\n", t.c_str());
    if (std::fclose(f) != 0) {
      std::fprintf(stderr, "quorvane-e2e-harness: write %s\n", token_file.c_str());
      return 1;
    }
    r.users = add_users;
    r.token_file = token_file;
  }
  r.edge_addr = (*h)->EdgeAddr(false);
  r.tcp_port_range = (*h)->TCPPortRange();
  auto line = qv::json::Marshal(r);
  std::printf("%s\n", line.ok() ? line->c_str() : "{}");
  std::fflush(stdout);
  int sig = 0;
  while (sigwait(&set, &sig) == 0 && sig == SIGUSR1) {
    auto w = qv::platform::mux::SendWindowWaits();
    std::printf("{\"event\":\"window_waits\",\"stalls\":%llu,\"waited_ns\":%lld,\"waiting\":%lld}\n",
                static_cast<unsigned long long>(w.stalls), static_cast<long long>(w.waited.count()),
                static_cast<long long>(w.waiting));
    // What tunnels coming and going have cost so far (after the waits: a
    // reader of the waits takes the first line that follows its signal).
    auto c = qv::tunnel::RegistryCostsSoFar();
    // The store's batched writes (tunnel records, authtoken uses) and the
    // commits they took.
    auto b = (*h)->store()->batchStats();
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    auto i = [](int64_t v) { return static_cast<long long>(v); };
    std::printf(
        "{\"event\":\"registry_costs\",\"exclusive_holds\":%llu,\"exclusive_held_ns\":%lld,"
        "\"exclusive_max_ns\":%lld,\"host_publications\":%llu,\"host_publish_ns\":%lld,"
        "\"host_refreshes\":%llu,\"host_refresh_wait_ns\":%lld,\"registrations\":%llu,"
        "\"plan_ns\":%lld,\"admit_ns\":%lld,\"record_ns\":%lld,\"host_lookups\":%llu,"
        "\"host_lookup_ns\":%lld,\"admits\":%llu,\"start_records\":%llu,\"end_records\":%llu,"
        "\"end_record_ns\":%lld,\"usage_handles\":%llu,\"usage_handle_ns\":%lld,"
        "\"acquisitions\":%llu,\"acquire_wait_ns\":%lld,\"acquire_wait_max_ns\":%lld,"
        "\"store_batches\":%llu,\"store_batched_writes\":%llu}\n",
        u(c.exclusive_holds), i(c.exclusive_held_ns), i(c.exclusive_max_ns), u(c.host_publications),
        i(c.host_publish_ns), u(c.host_refreshes), i(c.host_refresh_wait_ns), u(c.registrations),
        i(c.plan_ns), i(c.admit_ns), i(c.record_ns), u(c.host_lookups), i(c.host_lookup_ns),
        u(c.admits), u(c.start_records), u(c.end_records), i(c.end_record_ns), u(c.usage_handles),
        i(c.usage_handle_ns), u(c.acquisitions), i(c.acquire_wait_ns), i(c.acquire_wait_max_ns),
        u(b.Batches), u(b.Writes));
    std::fflush(stdout);
  }
  qv::Error err = (*h)->Shutdown();
  if (err) std::fprintf(stderr, "quorvane-e2e-harness: shutdown: %s\n", err.Message().c_str());
  return 0;
}
