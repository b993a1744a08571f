// Keeping a tunnel domain's A and AAAA records in Cloudflare: the domain's
// token, the reconciliation a check runs under the domain's lock, and the
// deletion of this system's records when a domain is deleted. Ownership of a
// record lives only in the domain's "dns_state" (managed plus record ID).
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/platform/log/log.h"
#include "internal/server/domainops/cloudflare.h"
#include "internal/server/domainops/records.h"
#include "internal/server/secretbox/secretbox.h"
#include "internal/server/store/store.h"

namespace qv::domainops {

// What the Cloudflare side of a check needs.
struct cfDeps {
  std::shared_ptr<store::Store> Store;
  std::shared_ptr<const secretbox::Box> Box;
  std::string ConfigToken;  // tls.cloudflare_api_token, for the base domain's row
  std::shared_ptr<HTTPDoer> HTTP;
  std::string APIBase;  // empty: Cloudflare's own
  log::Logger Log;
};

// The opened token (trimmed) or an error ("no token", "no secrets key", or the
// box's). The caller cleanses it after use.
Result<std::string> openToken(const cfDeps& d, std::string_view domain_id,
                              std::string_view sealed);

// The domain's token, or an empty text and the message why there is none.
struct tokenAnswer {
  std::string Token;
  std::string Message;
};
tokenAnswer domainToken(const cfDeps& d, const store::TunnelDomain& row);

struct reconcileResult {
  std::vector<std::string> Messages;
  std::set<std::string> Proxied;  // record keys Cloudflare proxies
};

// Creates, corrects and cleans up the domain's records in Cloudflare. Sets
// Managed and RecordID in `states`; may store a newly found zone in the row
// (only that column).
reconcileResult reconcileCloudflare(const cfDeps& d, const Context& ctx, store::TunnelDomain& row,
                                    std::vector<RecordState>& states, bool force,
                                    const std::vector<RecordState>& previous);

// Deletes the records this system owns of a deleted domain; problems are
// logged, never returned.
void removeCloudflareRecords(const cfDeps& d, const Context& ctx, std::string_view domain_id,
                             std::string_view domain, std::string_view zone,
                             std::string_view sealed_token,
                             const std::vector<RecordState>& states);
void deleteOurRecords(const cfDeps& d, const Context& ctx, std::string_view token,
                      std::string_view domain, std::string_view zone,
                      const std::vector<RecordState>& states);

// Stores a zone name found for the domain, writing only that column.
void saveZone(const cfDeps& d, const Context& ctx, std::string_view domain_id,
              std::string_view zone);

}  // namespace qv::domainops
