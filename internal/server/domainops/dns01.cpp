#include "internal/server/domainops/dns01.h"

#include <mutex>

namespace qv::domainops {
namespace {

constexpr std::string_view kChallengeLabel = "_acme-challenge.";

class cloudflareDNS01 final : public platform::acme::DNSProvider {
 public:
  cloudflareDNS01(std::shared_ptr<HTTPDoer> http, std::string token, std::string base)
      : c_(std::move(http), std::move(token), std::move(base)) {}

  // The record's ID is "<zone ID>/<record ID>", so Remove needs no search.
  // The zone is looked for from the challenged name up (the challenge label
  // is never a zone of its own), starting with the zone that the last
  // challenge under the same name found: one look-up per challenge once
  // the zone is known.
  Result<std::string> Present(const Context& ctx, std::string_view fqdn,
                              std::string_view value) override {
    std::string_view name = fqdn;
    if (name.size() > kChallengeLabel.size() && name.starts_with(kChallengeLabel)) {
      name.remove_prefix(kChallengeLabel.size());
    }
    std::string known;
    {
      std::lock_guard lk(mu_);
      if (!zone_.empty() && (name == zone_ || (name.size() > zone_.size() && name.ends_with(zone_) &&
                                               name[name.size() - zone_.size() - 1] == '.'))) {
        known = zone_;
      }
    }
    auto zone = findZone(ctx, c_, name, known);
    if (!zone.ok()) return zone.error();
    {
      std::lock_guard lk(mu_);
      zone_ = zone->Name;
    }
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
  std::mutex mu_;
  std::string zone_;  // the last zone found
};

}  // namespace

std::shared_ptr<platform::acme::DNSProvider> NewCloudflareDNSProvider(
    std::shared_ptr<HTTPDoer> http, std::string token, std::string base) {
  return std::make_shared<cloudflareDNS01>(std::move(http), std::move(token), std::move(base));
}

}  // namespace qv::domainops
