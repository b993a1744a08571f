// The tunnel domains that an edge serves, as one immutable set through which
// every request's host is classified (tunnel host, apex, service host,
// forward), and the sources that hand out the current set. A new set is
// built whole and published by one atomic swap; readers keep the set they
// took for the whole request.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/names/names.h"
#include "internal/platform/json/fields.h"
#include "internal/platform/net/host.h"

namespace qv::types {

// One tunnel domain as the edges see it.
struct TunnelDomain {
  std::string ID;           // "tdom_..." for stored domains; empty for the configured one
  std::string Name;         // tunnel hosts are one label, ".", and this name
  std::string TCPHost;      // host of the public addresses of TCP tunnels
  std::string CNAMETarget;  // target of users' CNAME records for custom domains
  std::string AgentHost;    // host on which agents reach the edge; may be empty
  bool Default = false;     // used when nothing names a domain

  bool operator==(const TunnelDomain&) const = default;
};
QV_JSON_FIELDS(TunnelDomain, QV_FIELD(ID, "id"), QV_FIELD(Name, "name"),
               QV_FIELD(TCPHost, "tcp_host"), QV_FIELD(CNAMETarget, "cname_target"),
               QV_FIELD(AgentHost, "agent_host"), QV_FIELD(Default, "default"))

class Domains;

// A shared reference to an immutable set. A missing set (a default or null
// reference) behaves as the empty set in every operation: -> and * reach the
// shared empty set then, so no caller has to test for it.
class DomainsPtr {
 public:
  DomainsPtr() = default;
  DomainsPtr(std::nullptr_t) {}  // NOLINT: implicit like a smart pointer
  template <class T>
  requires std::is_convertible_v<T*, const Domains*>
  DomainsPtr(std::shared_ptr<T> p) : p_(std::move(p)) {}  // NOLINT

  // Never null.
  const Domains* get() const noexcept;
  const Domains* operator->() const noexcept { return get(); }
  const Domains& operator*() const noexcept { return *get(); }
  // Whether a set was given at all (the empty set counts as given).
  explicit operator bool() const noexcept { return p_ != nullptr; }
  const std::shared_ptr<const Domains>& shared() const noexcept { return p_; }

  friend bool operator==(const DomainsPtr& a, const DomainsPtr& b) noexcept {
    return a.p_ == b.p_;
  }
  friend bool operator==(const DomainsPtr& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

 private:
  std::shared_ptr<const Domains> p_;
};

// An immutable set of tunnel domains. Every host argument may be given as a
// request's Host header arrives: it is stripped of a port and normalised
// first. The sources never hand out a missing set.
class Domains {
 public:
  struct TunnelHost {
    std::string label;
    TunnelDomain domain;
  };

  // A copy of the domains in their order: the default first, then by name.
  std::vector<TunnelDomain> List() const { return index_->list; }
  std::size_t Len() const { return index_->list.size(); }
  // The first domain; nullopt when the set is empty.
  std::optional<TunnelDomain> Default() const;
  std::optional<TunnelDomain> Get(std::string_view host) const;
  // ID trimmed of white space and compared exactly; nullopt for an empty ID.
  std::optional<TunnelDomain> GetByID(std::string_view id) const;
  // The label and domain when the host is exactly one valid label in front of
  // a domain's name.
  std::optional<TunnelHost> ParseTunnelHost(std::string_view host) const;
  bool IsServiceHost(std::string_view host) const;
  bool IsApex(std::string_view host) const;
  // The same for a host in its comparison form already (see
  // Registry::LookupFoldedHTTP), looked up as given.
  bool IsFoldedApex(std::string_view host) const;
  // The host is a domain's name or lies at any depth under one.
  bool Covers(std::string_view host) const;
  // The forward target of the domain under which the host is a tunnel host
  // (the domain itself need not be in the set).
  std::optional<std::string> ForwardFor(std::string_view host) const;
  // A copy of the forwards; empty when there are none.
  std::map<std::string, std::string> Forwards() const;

  // The same domains with the given forwards in place of any earlier ones.
  DomainsPtr WithForwards(const std::map<std::string, std::string>& forwards) const;

 private:
  friend DomainsPtr NewDomains(const std::vector<TunnelDomain>& domains);

  struct Index {
    std::vector<TunnelDomain> list;
    std::unordered_map<std::string, std::size_t, names::TextHash, std::equal_to<>> by_name;
    std::unordered_map<std::string, std::size_t> by_id;
    std::unordered_set<std::string> service;
  };
  Domains() : index_(std::make_shared<Index>()) {}

  // Copies of a set share the index, which is never changed once built.
  std::shared_ptr<const Index> index_;
  std::map<std::string, std::string> forwards_;
};

// Builds a set: names normalised, the first occurrence of a name kept, TCP
// host and CNAME target defaulted to "tcp." and "custom." followed by the
// name, only the first flagged default kept, the default first and the rest
// by name. Never null.
DomainsPtr NewDomains(const std::vector<TunnelDomain>& domains);
// The shared empty set, built once.
DomainsPtr EmptyDomains();
// d->WithForwards(forwards), kept for callers that hold a reference.
DomainsPtr WithForwards(const DomainsPtr& d, const std::map<std::string, std::string>& forwards);

// Hands out the current set; never null.
class DomainSource {
 public:
  virtual ~DomainSource() = default;
  virtual DomainsPtr Domains() const = 0;
};

// A source with one fixed set.
class StaticDomains final : public DomainSource {
 public:
  StaticDomains() = default;
  explicit StaticDomains(DomainsPtr d) : D(std::move(d)) {}
  DomainsPtr Domains() const override { return D ? D : EmptyDomains(); }

  DomainsPtr D;
};

// A source whose set its owner replaces while readers keep reading: one
// atomically loaded and stored reference, so a reader sees either the old
// set or the new one, never a mix.
class DynamicDomains final : public DomainSource {
 public:
  DynamicDomains() : current_(EmptyDomains().shared()) {}
  explicit DynamicDomains(DomainsPtr d) : current_((d ? d : EmptyDomains()).shared()) {}
  DomainsPtr Domains() const override { return current_.load(std::memory_order_acquire); }
  void Set(DomainsPtr d) {
    current_.store((d ? d : EmptyDomains()).shared(), std::memory_order_release);
  }

 private:
  std::atomic<std::shared_ptr<const types::Domains>> current_;
};

std::shared_ptr<DynamicDomains> NewDynamicDomains(DomainsPtr d);

}  // namespace qv::types
