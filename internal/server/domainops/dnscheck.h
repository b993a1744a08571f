// The resolver side of a tunnel domain's check: whether each expected record
// is in place, as the world's resolvers see it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/dns/dns.h"
#include "internal/platform/errors/errors.h"
#include "internal/server/domainops/records.h"

namespace qv::domainops {

// Looks up a host's IP addresses. Blocks its thread; callers run it on the
// blocking pool.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // The addresses as text; a name that does not exist fails with an error
  // for which IsNotFound holds.
  virtual Result<std::vector<std::string>> LookupIP(const Context& ctx, std::string_view host) = 0;
  virtual bool IsNotFound(const Error& err) const = 0;
};

// The platform resolver (c-ares) behind the interface; nullptr: the system's
// configuration.
std::shared_ptr<Resolver> NewDNSResolver(std::shared_ptr<const platform::dns::Resolver> r = nullptr);

// "qvcheck-" + 8 random hexadecimal digits + "." + the domain.
std::string WildcardProbe(std::string_view domain);

struct lookupResult {
  std::vector<std::string> v4, v6;
  Error err;
};

// One name, 5 seconds at most, on the blocking pool. A name that does not
// exist gives an empty answer and no error.
boost::asio::awaitable<lookupResult> lookup(std::shared_ptr<Resolver> r, Context ctx,
                                            std::string name);

// Sets each state's status ("ok", "wrong", "missing") and returns the
// messages. `proxied` holds the record keys Cloudflare proxies.
boost::asio::awaitable<std::vector<std::string>> resolveStates(
    std::shared_ptr<Resolver> r, Context ctx, std::string domain, std::vector<RecordState>& states,
    const std::set<std::string>& proxied);

}  // namespace qv::domainops
