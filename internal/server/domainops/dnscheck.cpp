/*
 * Compares the DNS records a domain should have with what a resolver answers, and writes the
 * verdict into each record state. resolveStates walks the states in order, gets each name's
 * addresses through lookup and compares them as canonical text, so different spellings of one
 * address match. lookup hands the blocking resolver call to the pool and sorts the answer by
 * address family. Wildcard records are tested through one random name under the domain, shared by
 * the whole run.
 */
#include "internal/server/domainops/dnscheck.h"

#include <openssl/rand.h>

#include <functional>
#include <map>

#include "internal/platform/tasks/runtime.h"
#include "internal/server/domainops/cloudflare.h"
#include "internal/server/netguard/netguard.h"

namespace qv::domainops {

namespace {

using namespace std::chrono_literals;

class dnsResolver final : public Resolver {
 public:
  explicit dnsResolver(std::shared_ptr<const platform::dns::Resolver> r) : r_(std::move(r)) {}
  Result<std::vector<std::string>> LookupIP(const Context& ctx, std::string_view host) override {
    QV_ASSIGN_OR_RETURN(auto addrs, r_->LookupIPAddr(ctx, host));
    std::vector<std::string> out;
    for (const auto& a : addrs) out.push_back(a.String());
    return out;
  }
  bool IsNotFound(const Error& err) const override { return platform::dns::IsNotFound(err); }

 private:
  std::shared_ptr<const platform::dns::Resolver> r_;
};

// Canonical text of an address of the wanted family (mapped IPv4 counting as
// IPv4, zoned IPv6 as none), else empty.
std::string canonical(std::string_view text, bool v4) {
  auto a = netguard::Addr::Parse(text).Unmap();
  if (!a.IsValid() || !a.Zone().empty()) return {};
  if (a.Is4() != v4) return {};
  return a.String();
}

}  // namespace

std::shared_ptr<Resolver> NewDNSResolver(std::shared_ptr<const platform::dns::Resolver> r) {
  return std::make_shared<dnsResolver>(r ? std::move(r) : platform::dns::Resolver::System());
}

std::string WildcardProbe(std::string_view domain) {
  unsigned char b[4];
  // Without this stop, a failed call would leave b uninitialised when it is formatted.
  if (RAND_bytes(b, sizeof b) != 1) std::abort();
  return fmt::format("qvcheck-{:02x}{:02x}{:02x}{:02x}.{}", b[0], b[1], b[2], b[3], domain);
}

boost::asio::awaitable<lookupResult> lookup(std::shared_ptr<Resolver> r, Context ctx,
                                            std::string name) {
  lookupResult out;
  auto limited = WithTimeout(ctx, 5s);
  Context lctx = limited.first;
  // A named callable: GCC mishandles a lambda temporary inside co_await.
  std::function<Result<std::vector<std::string>>()> work = [r, lctx, name] {
    return r->LookupIP(lctx, name);
  };
  Result<std::vector<std::string>> got = co_await Blocking(std::move(work));
  // Ends the derived context as soon as the call is back, not when its 5 seconds are over.
  limited.second();
  if (!got.ok()) {
    if (!r->IsNotFound(got.error())) out.err = got.error();
    co_return out;
  }
  for (const auto& a : *got) {
    // An address that canonical accepts for neither family, such as a zoned one, is dropped.
    if (std::string s = canonical(a, true); !s.empty()) {
      out.v4.push_back(s);
    } else if (std::string s6 = canonical(a, false); !s6.empty()) {
      out.v6.push_back(s6);
    }
  }
  co_return out;
}

// states and proxied are references used across suspensions, so the caller must keep both alive
// until the coroutine has finished.
boost::asio::awaitable<std::vector<std::string>> resolveStates(
    std::shared_ptr<Resolver> r, Context ctx, std::string domain, std::vector<RecordState>& states,
    const std::set<std::string>& proxied) {
  std::vector<std::string> msgs;
  // Keyed by record name, so the A and AAAA records of one name share a lookup and a failure is
  // reported once.
  std::map<std::string, lookupResult> seen;
  std::string probe;
  for (auto& st : states) {
    const bool v6 = st.Type == "AAAA";
    const auto expected = netguard::Addr::Parse(st.Value).Unmap();
    if (st.Value.empty() || !expected.IsValid()) {
      st.Status = "missing";
      st.Answers.clear();
      continue;
    }
    const std::string want = expected.String();
    auto it = seen.find(st.Name);
    if (it == seen.end()) {
      std::string name = st.Name;
      if (name.starts_with("*.")) {
        if (probe.empty()) probe = WildcardProbe(domain);
        name = probe;
      }
      lookupResult res = co_await lookup(r, ctx, name);
      // A lookup that ran into its own 5 seconds is reported; one that failed because the caller's
      // context is done is not.
      if (res.err && !ctx.Done()) {
        // The resolver's text names what it looked up; operators know the
        // record, never the random probe.
        std::string why = res.err.Message();
        // The name comparison keeps plain names out: replacing a name with itself would find it
        // again forever.
        for (size_t at; name != st.Name && (at = why.find(name)) != std::string::npos;) {
          why.replace(at, name.size(), st.Name);
        }
        msgs.push_back(fmt::format("Looking up {} failed: {}.", st.Name, oneLine(why, 200)));
      }
      // A failed lookup counts as no addresses, so the name's records end as "missing".
      if (res.err) res.v4.clear(), res.v6.clear();
      it = seen.emplace(st.Name, std::move(res)).first;
    }
    const auto& addrs = v6 ? it->second.v6 : it->second.v4;
    st.Answers = addrs;
    if (addrs.empty()) {
      st.Status = "missing";
    } else if (std::find(addrs.begin(), addrs.end(), want) != addrs.end()) {
      // One match is enough; further addresses in the answer don't make the record wrong.
      st.Status = "ok";
    } else {
      st.Status = "wrong";
      if (proxied.count(recordKey(st.Type, st.Name))) {
        msgs.push_back(fmt::format(
            "{} {} is proxied by Cloudflare (orange cloud); set it to DNS only (grey cloud).",
            st.Type, st.Name));
      }
    }
  }
  co_return msgs;
}

}  // namespace qv::domainops
