/*
 * Adapts the platform's DNS resolver to the two lookup interfaces of the service. One adapter
 * class implements both, and the constructor functions hand it out as one or the other. Service's
 * accessors return the resolver set on the service and fall back to a process-wide system instance
 * when none is set.
 */
#include "internal/server/service/dns_resolver.h"

#include <algorithm>

#include "internal/server/service/service.h"

namespace qv::service {

namespace {

class dnsResolver final : public Resolver, public IPResolver {
 public:
  explicit dnsResolver(std::shared_ptr<const platform::dns::Resolver> r) : r_(std::move(r)) {}
  Result<std::string> LookupCNAME(const Context& ctx, std::string_view host) override {
    return r_->LookupCNAME(ctx, host);
  }
  Result<std::vector<std::string>> LookupTXT(const Context& ctx, std::string_view name) override {
    return r_->LookupTXT(ctx, name);
  }
  Result<std::vector<netguard::Addr>> LookupIPAddr(const Context& ctx,
                                                   std::string_view host) override {
    QV_ASSIGN_OR_RETURN(auto answer, r_->LookupIPAddr(ctx, host));
    std::vector<netguard::Addr> out;
    for (const auto& a : answer) {
      // The byte length picks the family: 4 bytes become an IPv4 address, 16 an IPv6 address with
      // its zone. Any other length is dropped, so the list can be shorter than the answer, or
      // empty, without an error.
      if (a.Bytes.size() == 4) {
        out.push_back(netguard::Addr::V4({a.Bytes[0], a.Bytes[1], a.Bytes[2], a.Bytes[3]}));
      } else if (a.Bytes.size() == 16) {
        std::array<uint8_t, 16> b{};
        std::copy(a.Bytes.begin(), a.Bytes.end(), b.begin());
        out.push_back(netguard::Addr::V6(b, a.Zone));
      }
    }
    return out;
  }

 private:
  std::shared_ptr<const platform::dns::Resolver> r_;
};

}  // namespace

std::shared_ptr<Resolver> NewDNSResolver(std::shared_ptr<const platform::dns::Resolver> r) {
  return std::make_shared<dnsResolver>(std::move(r));
}

std::shared_ptr<IPResolver> NewDNSIPResolver(std::shared_ptr<const platform::dns::Resolver> r) {
  return std::make_shared<dnsResolver>(std::move(r));
}

std::shared_ptr<Resolver> SystemResolver() {
  // Initialised once, on the first call, even when threads race for it; later calls share that
  // instance.
  static const auto r = NewDNSResolver(platform::dns::Resolver::System());
  return r;
}

std::shared_ptr<IPResolver> SystemIPResolver() {
  static const auto r = NewDNSIPResolver(platform::dns::Resolver::System());
  return r;
}

std::shared_ptr<service::Resolver> Service::resolver() const {
  return Resolver ? Resolver : SystemResolver();
}

std::shared_ptr<service::IPResolver> Service::ipResolver() const {
  return IPResolver ? IPResolver : SystemIPResolver();
}

}  // namespace qv::service
