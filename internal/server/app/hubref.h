// Adapters that let the certificate and tunnel-domain managers read the
// cluster hub (published after them) and emit through the webhook
// dispatcher, without either importing the other.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "internal/server/cluster/cluster.h"
#include "internal/server/config/config.h"
#include "internal/server/domainops/manager.h"
#include "internal/server/integration/dispatcher.h"
#include "internal/server/types/domains.h"

namespace qv::app {

// The hub once published: its local domain set, server addresses and TLS
// modes; before that, the configuration's own domain and no server facts.
class hubRef final : public types::DomainSource, public domainops::ServerFacts {
 public:
  explicit hubRef(const config::Config& cfg) : static_(cfg.StaticDomains()) {}
  // Written once by the assembly; the hub outlives every reader's task.
  void publish(cluster::Cluster* h) { p_.store(h, std::memory_order_release); }

  types::DomainsPtr Domains() const override {
    cluster::Cluster* h = p_.load(std::memory_order_acquire);
    if (h == nullptr) return static_->Domains();
    auto local = h->LocalDomains();
    return local ? local->Domains() : types::EmptyDomains();
  }
  std::pair<std::string, std::string> IPs(std::string_view server_id) override {
    cluster::Cluster* h = p_.load(std::memory_order_acquire);
    return h ? h->IPs(server_id) : std::pair<std::string, std::string>{};
  }
  std::string TLSMode(std::string_view server_id) override {
    cluster::Cluster* h = p_.load(std::memory_order_acquire);
    return h ? h->TLSMode(server_id) : std::string();
  }

 private:
  std::shared_ptr<const types::DomainSource> static_;
  std::atomic<cluster::Cluster*> p_{nullptr};
};

// Certificate events of tunnel domains into the webhook queue.
class dispatcherEvents final : public domainops::SystemEvents {
 public:
  explicit dispatcherEvents(std::shared_ptr<integration::Dispatcher> d) : d_(std::move(d)) {}
  void EmitSystem(const Context& ctx, std::string_view event_type,
                  const integration::EventData& data) override {
    if (d_) d_->EmitSystem(ctx, event_type, data);
  }

 private:
  std::shared_ptr<integration::Dispatcher> d_;
};

}  // namespace qv::app
