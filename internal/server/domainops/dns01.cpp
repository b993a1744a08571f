#include "internal/server/domainops/dns01.h"

namespace qv::domainops {
namespace {

class cloudflareDNS01 final : public platform::acme::DNSProvider {
 public:
  cloudflareDNS01(std::shared_ptr<HTTPDoer> http, std::string token, std::string base)
      : c_(std::move(http), std::move(token), std::move(base)) {}

  // The record's ID is "<zone ID>/<record ID>", so Remove needs no search.
  Result<std::string> Present(const Context& ctx, std::string_view fqdn,
                              std::string_view value) override {
    auto zone = findZone(ctx, c_, fqdn, {});
    if (!zone.ok()) return zone.error();
    auto rec = c_.createRecord(ctx, zone->ID, "TXT", fqdn, value);
    if (!rec.ok()) return rec.error();
    return zone->ID + "/" + rec->ID;
  }

  Error Remove(const Context& ctx, std::string_view, std::string_view record_id) override {
    size_t slash = record_id.find('/');
    if (slash == std::string_view::npos) return Error::New("cloudflare: malformed record ID");
    return c_.deleteRecord(ctx, record_id.substr(0, slash), record_id.substr(slash + 1));
  }

 private:
  cfClient c_;
};

}  // namespace

std::shared_ptr<platform::acme::DNSProvider> NewCloudflareDNSProvider(
    std::shared_ptr<HTTPDoer> http, std::string token, std::string base) {
  return std::make_shared<cloudflareDNS01>(std::move(http), std::move(token), std::move(base));
}

}  // namespace qv::domainops
