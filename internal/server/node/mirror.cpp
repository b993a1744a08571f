/*
 * Keeps versioned tables of reserved hosts and ports, fed by two paths. Chunks store records
 * through the put functions without comparing versions, while changes pass through the upsert and
 * delete functions, which first compare against the stored record and, for upserts, the
 * tombstones. Each write updates records, digest and tombstones together, so they stay in step.
 * Mirror guards the sets with one shared mutex: look-ups share it, updates hold it alone, and the
 * change hook runs after its release.
 */
#include "internal/server/node/mirror.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "internal/platform/format/text.h"
#include "internal/platform/net/host.h"
#include "internal/server/records/records.h"

namespace qv::node {

namespace cp = clusterproto;

namespace {

// What the mirror reports for a verified reservation: it knows only that the
// name was verified, not when.
const Time kVerifiedAt = Time::FromUnix(1);

// The prefixes keep hosts and ports apart in one map: a host named "4000" gives "h:4000", the port
// "p:4000".
std::string hostTomb(const std::string& key) { return "h:" + key; }
std::string portTomb(int port) { return "p:" + std::to_string(port); }

bool validPort(int port) { return port >= 1 && port <= 65535; }

// Whether a record or tombstone of the key already holds version v or newer.
template <class Map, class Key>
bool staleAgainst(const Map& records, const Key& key,
                  const std::unordered_map<std::string, uint64_t>& tombs, const std::string& tomb,
                  uint64_t v) {
  // Equal counts as stale: a record or tombstone at version 5 turns away 5 and lets 6 through.
  if (auto it = records.find(key); it != records.end() && it->second.Version >= v) return true;
  if (auto it = tombs.find(tomb); it != tombs.end() && it->second >= v) return true;
  return false;
}

// A tombstone's version only rises: deletions at 9 and then 6 leave 9.
void setTomb(std::unordered_map<std::string, uint64_t>& tombs, std::string key, uint64_t v) {
  auto [it, fresh] = tombs.try_emplace(std::move(key), v);
  if (!fresh && it->second < v) it->second = v;
}

records::ReservedDomain reservedDomain(const std::string& key, const cp::HostReservation& r) {
  records::ReservedDomain d;
  d.UserID = r.UserID;
  d.Kind = r.Kind.empty() ? "subdomain" : r.Kind;
  // The normalised key is reported, not the text as received in r.Host.
  d.Hostname = key;
  d.TunnelDomainID = r.DomainID;
  d.Version = r.Version;
  if (r.Verified) d.VerifiedAt = kVerifiedAt;
  return d;
}

}  // namespace

// Gives the spellings of a name one key: " Shop.Example.COM. " becomes "shop.example.com". Only
// one dot goes, so "a.." becomes "a.".
std::string hostKey(std::string_view host) {
  std::string k = ToLower(std::string(TrimSpace(host)));
  if (!k.empty() && k.back() == '.') k.pop_back();
  return k;
}

// ---- one set ----

void mirrorSet::putHost(const cp::HostReservation& r) {
  std::string key = hostKey(r.Host);
  if (key.empty() || r.UserID < 1) return;
  auto it = hosts.find(key);
  if (it != hosts.end()) {
    // The old record has to leave the digest before it is overwritten; afterwards its content is
    // gone and its share could not be taken out.
    digest.RemoveHost(it->second);
    it->second = r;
  } else {
    it = hosts.emplace(key, r).first;
  }
  digest.AddHost(it->second);
  // The stored record replaces the deletion, whatever the two versions are; upsertHost() does the
  // comparing before it calls here.
  tombs.erase(hostTomb(key));
}

void mirrorSet::putPort(const cp::PortReservation& r) {
  if (!validPort(r.Port) || r.UserID < 1) return;
  auto it = ports.find(r.Port);
  if (it != ports.end()) {
    digest.RemovePort(it->second);
    it->second = r;
  } else {
    it = ports.emplace(r.Port, r).first;
  }
  digest.AddPort(it->second);
  tombs.erase(portTomb(r.Port));
}

void mirrorSet::upsertHost(const cp::HostReservation& r) {
  std::string key = hostKey(r.Host);
  if (key.empty() || staleAgainst(hosts, key, tombs, hostTomb(key), r.Version)) return;
  putHost(r);
}

void mirrorSet::upsertPort(const cp::PortReservation& r) {
  if (!validPort(r.Port) || staleAgainst(ports, r.Port, tombs, portTomb(r.Port), r.Version)) {
    return;
  }
  putPort(r);
}

// With a record at version 5, a deletion at 4 returns without a trace, while one at 5 removes it
// and leaves a tombstone. An unknown host gets a tombstone as well, so that an older upsert
// arriving late stays out.
void mirrorSet::deleteHost(std::string_view raw, uint64_t v) {
  std::string key = hostKey(raw);
  if (key.empty()) return;
  if (auto it = hosts.find(key); it != hosts.end()) {
    // An older deletion than the record it would remove came out of order.
    if (v < it->second.Version) return;
    digest.RemoveHost(it->second);
    hosts.erase(it);
  }
  setTomb(tombs, hostTomb(key), v);
}

void mirrorSet::deletePort(std::string_view raw, uint64_t v) {
  std::string_view text = TrimSpace(raw);
  int port = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The whole trimmed text must be a number in range: " 4000 " passes, while "40x" stops short of
  // the end and an overflowing number sets ec.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || !validPort(port)) {
    return;
  }
  if (auto it = ports.find(port); it != ports.end()) {
    if (v < it->second.Version) return;
    digest.RemovePort(it->second);
    ports.erase(it);
  }
  setTomb(tombs, portTomb(port), v);
}

bool mirrorSet::applyChange(const cp::ReservationChange& c) {
  // Gaps are accepted: at version 10, a change at 10 is refused and one at 12 applies without 11.
  // True means the version moved, even if each entry in it was stale.
  if (version >= c.Version) return false;
  for (const auto& h : c.UpsertHosts) upsertHost(h);
  // Deletions follow upserts, but versions decide for a key in both: upsert 5 with deletion 6
  // leaves it gone, upsert 7 with deletion 6 keeps it.
  for (const auto& t : c.DeleteHosts) deleteHost(t.Key, t.Version);
  for (const auto& p : c.UpsertPorts) upsertPort(p);
  for (const auto& t : c.DeletePorts) deletePort(t.Key, t.Version);
  version = c.Version;
  pruneTombs();
  return true;
}

void mirrorSet::pruneTombs() {
  if (tombs.size() <= kMaxMirrorTombs) return;
  std::vector<std::pair<uint64_t, std::string>> order;
  order.reserve(tombs.size());
  for (const auto& [k, v] : tombs) order.emplace_back(v, k);
  // At least 1 after the early return, so drop - 1 below cannot wrap around. nth_element then puts
  // the lowest versions in the first drop places without a full sort: one tombstone too many gives
  // drop = 1, and the lowest goes.
  size_t drop = tombs.size() - kMaxMirrorTombs;
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(drop - 1),
                   order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < drop; ++i) tombs.erase(order[i].second);
}

// ---- the mirror ----

Mirror::Mirror() : live_(std::make_unique<mirrorSet>()) {}

bool Mirror::ApplyChunk(const cp::ReservationChunk& c) {
  bool final_chunk = false;
  {
    std::unique_lock g(mu_);
    if (c.Reset) {
      staging_ = std::make_unique<mirrorSet>();
      staging_->version = c.Version;
    }
    if (!staging_) return false;
    if (c.Hosts) {
      for (const auto& h : *c.Hosts) staging_->putHost(h);
    }
    if (c.Ports) {
      for (const auto& p : *c.Ports) staging_->putPort(p);
    }
    // Only raised: a change at 12 applied during a resend at 11 leaves the staging set at 12.
    if (staging_->version < c.Version) staging_->version = c.Version;
    if (c.Final) {
      // The move leaves staging_ null, so later chunks are dropped until the next Reset.
      live_ = std::move(staging_);
      final_chunk = true;
    }
  }
  // Called after the lock is released, since a hook that reads the mirror would otherwise block on
  // mu_.
  if (final_chunk && onChange_) onChange_();
  return final_chunk;
}

bool Mirror::ApplyChange(const cp::ReservationChange& c) {
  bool changed;
  {
    std::unique_lock g(mu_);
    changed = live_->applyChange(c);
    // The resend in progress gets the change too, or the swap at its final chunk would lose it.
    // The result reports the live set alone.
    if (staging_) (void)staging_->applyChange(c);
  }
  if (changed && onChange_) onChange_();
  return changed;
}

uint64_t Mirror::Version() const {
  std::shared_lock g(mu_);
  return live_->version;
}

cp::MirrorDigest Mirror::Digest() const {
  std::shared_lock g(mu_);
  // Records and version are read under one lock, so the digest describes a single state.
  return live_->digest.Digest(live_->version);
}

std::pair<size_t, size_t> Mirror::Len() const {
  std::shared_lock g(mu_);
  return {live_->hosts.size(), live_->ports.size()};
}

Result<records::ReservedDomain> Mirror::GetReservedDomainByHostname(const Context&,
                                                                  std::string_view host) {
  // The port goes first, because a trailing dot stands before it: "shop.example.com.:8443" still
  // finds "shop.example.com".
  std::string key = hostKey(platform::net::StripPort(TrimSpace(host)));
  std::shared_lock g(mu_);
  auto it = live_->hosts.find(key);
  if (it == live_->hosts.end()) return records::ErrNotFound;
  return reservedDomain(key, it->second);
}

Result<records::ReservedPort> Mirror::GetReservedPort(const Context&, int port) {
  std::shared_lock g(mu_);
  auto it = live_->ports.find(port);
  if (it == live_->ports.end()) return records::ErrNotFound;
  records::ReservedPort p;
  p.UserID = it->second.UserID;
  p.Port = it->second.Port;
  p.TunnelDomainID = it->second.DomainID;
  p.Version = it->second.Version;
  return p;
}

std::map<int, int64_t> Mirror::ReservedPortSet() const {
  std::map<int, int64_t> out;
  std::shared_lock g(mu_);
  for (const auto& [port, r] : live_->ports) out.emplace(port, r.UserID);
  return out;
}

std::vector<records::ReservedDomain> Mirror::UserHosts(int64_t user_id) const {
  std::vector<records::ReservedDomain> out;
  std::shared_lock g(mu_);
  // The hosts map is ordered by key, which is the reported host name.
  for (const auto& [key, r] : live_->hosts) {
    if (r.UserID == user_id) out.push_back(reservedDomain(key, r));
  }
  return out;
}

mirrorState Mirror::state() const {
  mirrorState s;
  {
    std::shared_lock g(mu_);
    s.Version = live_->version;
    s.Hosts.reserve(live_->hosts.size());
    for (const auto& [key, r] : live_->hosts) s.Hosts.push_back(r);
    s.Ports.reserve(live_->ports.size());
    for (const auto& [port, r] : live_->ports) s.Ports.push_back(r);
  }
  // The file lists hosts by their text as received, which may differ from
  // the key order in case or a trailing dot.
  std::sort(s.Hosts.begin(), s.Hosts.end(),
            [](const auto& a, const auto& b) { return a.Host < b.Host; });
  return s;
}

// The set is built before the lock is taken, so look-ups wait only for the swap. Putting each
// record rebuilds the digest. Tombstones start empty, but changes at or below the restored version
// are still refused.
void Mirror::restore(uint64_t version, const std::vector<cp::HostReservation>& hosts,
                     const std::vector<cp::PortReservation>& ports) {
  auto set = std::make_unique<mirrorSet>();
  set->version = version;
  for (const auto& h : hosts) set->putHost(h);
  for (const auto& p : ports) set->putPort(p);
  std::unique_lock g(mu_);
  live_ = std::move(set);
  staging_.reset();
}

}  // namespace qv::node
