// Building and querying tunnel-domain sets.
#include "internal/server/types/domains.h"

#include <algorithm>

#include "internal/names/names.h"
#include "internal/platform/format/text.h"
#include "internal/platform/net/host.h"

namespace qv::types {

namespace {

// Splits a normalised host at its first "." into a valid tunnel label and
// the rest; nullopt when the host has no such form.
std::optional<std::pair<std::string_view, std::string_view>> SplitTunnelHost(std::string_view h) {
  // "app.example.net" gives "app" and "example.net", while "a.b.example.net" gives "a" and
  // "b.example.net", so deeper hosts fail the callers' exact lookup of the rest.
  std::size_t dot = h.find('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view label = h.substr(0, dot);
  if (!names::IsLDHLabel(label)) return std::nullopt;
  // Both views point into h, so the caller's string must outlive them.
  return std::make_pair(label, h.substr(dot + 1));
}

}  // namespace

// Works in three steps whose order matters: normalise and drop duplicates, sort, then index. The
// maps store positions in the list, so sorting after indexing would leave them pointing at the
// wrong domains.
DomainsPtr NewDomains(const std::vector<TunnelDomain>& domains) {
  auto index = std::make_shared<Domains::Index>();
  index->by_name.reserve(domains.size());
  index->by_id.reserve(domains.size());
  index->service.reserve(domains.size() * 4);

  std::unordered_set<std::string> taken;
  bool have_default = false;
  for (const TunnelDomain& in : domains) {
    TunnelDomain d = in;
    d.Name = platform::net::LowerHost(d.Name);
    // Names are compared after normalising, so "Example.NET." and "example.net" collide. A
    // duplicate is dropped before its Default flag is read, so it neither claims the default nor
    // passes it on.
    if (d.Name.empty() || taken.count(d.Name) > 0) continue;
    d.ID = std::string(qv::TrimSpace(d.ID));
    d.TCPHost = platform::net::LowerHost(d.TCPHost);
    if (d.TCPHost.empty()) d.TCPHost = "tcp." + d.Name;
    d.CNAMETarget = platform::net::LowerHost(d.CNAMETarget);
    if (d.CNAMETarget.empty()) d.CNAMETarget = "custom." + d.Name;
    d.AgentHost = platform::net::LowerHost(d.AgentHost);
    if (d.Default) {
      if (have_default) {
        d.Default = false;
      } else {
        have_default = true;
      }
    }
    taken.insert(d.Name);
    index->list.push_back(std::move(d));
  }
  std::stable_sort(index->list.begin(), index->list.end(),
                   [](const TunnelDomain& a, const TunnelDomain& b) {
                     // At most one entry still has the flag here, and names are unique, so the
                     // order does not depend on the input order.
                     if (a.Default != b.Default) return a.Default;
                     return a.Name < b.Name;
                   });
  for (std::size_t i = 0; i < index->list.size(); ++i) {
    const TunnelDomain& d = index->list[i];
    index->by_name.emplace(d.Name, i);
    if (!d.ID.empty()) index->by_id.emplace(d.ID, i);  // emplace keeps the first
    for (const std::string* h : {&d.Name, &d.TCPHost, &d.CNAMETarget, &d.AgentHost}) {
      // An empty AgentHost must stay out, or an empty host would count as a service host.
      if (!h->empty()) index->service.insert(*h);
    }
  }
  // The constructor is private, which std::make_shared could not call; this function can, as a
  // friend.
  auto set = std::shared_ptr<Domains>(new Domains());
  set->index_ = std::move(index);
  return set;
}

DomainsPtr EmptyDomains() {
  // Initialised once, even under concurrent first calls. Every caller gets the same pointer, so
  // two empty sets from here compare equal.
  static const DomainsPtr empty = NewDomains({});
  return empty;
}

const Domains* DomainsPtr::get() const noexcept {
  if (p_) return p_.get();
  // The returned DomainsPtr is a temporary, but the static inside EmptyDomains keeps the set
  // itself alive, so the raw pointer stays valid.
  return EmptyDomains().p_.get();
}

std::shared_ptr<DynamicDomains> NewDynamicDomains(DomainsPtr d) {
  return std::make_shared<DynamicDomains>(std::move(d));
}

std::optional<TunnelDomain> Domains::Default() const {
  if (index_->list.empty()) return std::nullopt;
  // Sorting put the flagged default first; without one this is the first domain by name.
  return index_->list.front();
}

std::optional<TunnelDomain> Domains::Get(std::string_view host) const {
  auto it = index_->by_name.find(platform::net::HostWithoutPort(host));
  if (it == index_->by_name.end()) return std::nullopt;
  return index_->list[it->second];
}

std::optional<TunnelDomain> Domains::GetByID(std::string_view id) const {
  std::string_view trimmed = qv::TrimSpace(id);
  if (trimmed.empty()) return std::nullopt;
  auto it = index_->by_id.find(std::string(trimmed));
  if (it == index_->by_id.end()) return std::nullopt;
  return index_->list[it->second];
}

std::optional<Domains::TunnelHost> Domains::ParseTunnelHost(std::string_view host) const {
  if (index_->list.empty()) return std::nullopt;
  std::string h = platform::net::HostWithoutPort(host);
  auto parts = SplitTunnelHost(h);
  if (!parts) return std::nullopt;
  auto it = index_->by_name.find(std::string(parts->second));
  if (it == index_->by_name.end()) return std::nullopt;
  // The label is copied because parts only views h, which ends with this call.
  return TunnelHost{std::string(parts->first), index_->list[it->second]};
}

bool Domains::IsServiceHost(std::string_view host) const {
  return index_->service.count(platform::net::HostWithoutPort(host)) > 0;
}

bool Domains::IsApex(std::string_view host) const {
  // Declared outside the call so that any text the view refers to in it lives through the lookup.
  std::string scratch;
  return IsFoldedApex(platform::net::HostWithoutPortView(host, scratch));
}

// The map's transparent hash and equality take the view directly, so no string is built for the
// lookup.
bool Domains::IsFoldedApex(std::string_view host) const { return index_->by_name.contains(host); }

bool Domains::Covers(std::string_view host) const {
  if (index_->list.empty()) return false;
  std::string h = platform::net::HostWithoutPort(host);
  std::string_view rest = h;
  // Tries the host, then each suffix after a dot: "a.b.example.net", "b.example.net",
  // "example.net". Cutting only at dots keeps "notexample.net" from matching "example.net".
  while (!rest.empty()) {
    if (index_->by_name.count(std::string(rest)) > 0) return true;
    std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return false;
    rest.remove_prefix(dot + 1);
  }
  return false;
}

std::optional<std::string> Domains::ForwardFor(std::string_view host) const {
  // Tests the forwards and not the domain list, since a set without domains may still carry
  // forwards.
  if (forwards_.empty()) return std::nullopt;
  std::string h = platform::net::HostWithoutPort(host);
  auto parts = SplitTunnelHost(h);
  if (!parts) return std::nullopt;
  auto it = forwards_.find(std::string(parts->second));
  if (it == forwards_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string> Domains::Forwards() const { return forwards_; }

DomainsPtr Domains::WithForwards(const std::map<std::string, std::string>& forwards) const {
  auto copy = std::shared_ptr<Domains>(new Domains());
  copy->index_ = index_;
  for (const auto& [k, v] : forwards) {
    std::string key = platform::net::LowerHost(k);
    std::string value(qv::TrimSpace(v));
    // Keys that normalise alike overwrite each other in map order: of "Example.net" and
    // "example.net" the second wins, as capitals sort first.
    if (!key.empty() && !value.empty()) copy->forwards_[key] = value;
  }
  return copy;
}

DomainsPtr WithForwards(const DomainsPtr& d, const std::map<std::string, std::string>& forwards) {
  // A null d is fine here, because -> then reaches the shared empty set.
  return d->WithForwards(forwards);
}

}  // namespace qv::types
