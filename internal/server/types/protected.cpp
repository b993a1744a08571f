// The protected-host checks.
#include "internal/server/types/protected.h"

#include <fmt/format.h>

#include "internal/names/names.h"
#include "internal/platform/net/host.h"
#include "internal/server/types/domains.h"

namespace qv::types {

// The two sentinels keep the refusals apart for callers that test with Is: rule R2 carries
// ErrContainsControlHost, and every R1 rule carries ErrProtectedOverlap.
const Error ErrProtectedOverlap = Error::New("tunnel domain overlaps a protected host");
const Error ErrContainsControlHost = Error::New("tunnel domain contains the control server's host");

namespace {

// a lies strictly under b: longer by at least two characters, ends with b,
// and the character before b is a dot.
bool Under(std::string_view a, std::string_view b) {
  // The length test comes first because the subtractions after it would wrap around for an a
  // shorter than b. With b "example.com" (11), "notexample.com" (14) passes the length and suffix
  // tests but has 't' at index 2, so it is not under b. An empty b would match an a that ends with
  // a dot, so callers skip empty hosts.
  return a.size() >= b.size() + 2 && a.substr(a.size() - b.size()) == b &&
         a[a.size() - b.size() - 1] == '.';
}

bool AtOrUnder(std::string_view a, std::string_view b) { return a == b || Under(a, b); }

Error Refuse(std::string rule, std::string domain, std::string host, const Error& sentinel,
             std::string msg) {
  // The text is copied before msg is moved into the payload, so the payload and the Error both
  // hold the full sentence.
  std::string text = msg;
  return Error::Typed(
      ProtectedError{std::move(rule), std::move(domain), std::move(host), sentinel, std::move(msg)},
      std::move(text), sentinel);
}

}  // namespace

// The first match decides which rule is reported, and an empty Error means the domain passed.
Error CheckProtected(std::string_view domain, bool control_edge, const ProtectedSet& set) {
  std::string d = platform::net::LowerHost(domain);
  if (d.empty()) return Refuse("R1a", "", "", ErrProtectedOverlap, "The tunnel domain is empty.");
  std::string dashboard = platform::net::LowerHost(set.Dashboard);
  std::vector<std::string> candidates;
  candidates.reserve(set.Hosts.size() + 1);
  // The dashboard goes in first, so its outcome is reported ahead of a clash with another host.
  if (!dashboard.empty()) candidates.push_back(dashboard);
  for (const auto& h : set.Hosts) candidates.push_back(h);

  for (const auto& raw : candidates) {
    std::string h = platform::net::LowerHost(raw);
    if (h.empty()) continue;
    // Equality is tested before control_edge is looked at, so even the control server's own edge
    // cannot take the dashboard host itself.
    if (h == d) {
      return Refuse("R1a", d, h, ErrProtectedOverlap,
                    fmt::format("{} is a host of the Quorvane platform or of the control server, "
                                "so it cannot be a tunnel domain.",
                                d));
    }
    if (Under(h, d)) {
      // The dashboard is recognised by value, not by position, so a second copy of it in Hosts
      // gets the same exemption. The continue skips just this candidate; later hosts can still
      // refuse the domain.
      if (h == dashboard) {
        if (control_edge) continue;
        return Refuse("R2", d, h, ErrContainsControlHost,
                      fmt::format("{} contains the control server's host {}, so it must stay on "
                                  "the control server. Add another domain for edge servers, or "
                                  "move the dashboard to a host outside every tunnel domain.",
                                  d, h));
      }
      return Refuse("R1b", d, h, ErrProtectedOverlap,
                    fmt::format("{} contains {}, a host of the Quorvane platform, so it cannot be "
                                "a tunnel domain.",
                                d, h));
    }
    if (Under(d, h)) {
      return Refuse("R1c", d, h, ErrProtectedOverlap,
                    fmt::format("{} lies under {}, a host of the Quorvane platform, so it cannot "
                                "be a tunnel domain.",
                                d, h));
    }
  }
  // Registrable domains are compared for equality alone: with "example.org" listed, "example.org"
  // is refused while "sub.example.org" passes, unless a host above already refused it.
  for (const auto& raw : set.Registrable) {
    std::string r = platform::net::LowerHost(raw);
    if (!r.empty() && r == d) {
      return Refuse("R1a", d, r, ErrProtectedOverlap,
                    fmt::format("{} is the domain of the Quorvane platform, so it cannot be a "
                                "tunnel domain.",
                                d));
    }
  }
  return {};
}

// Unlike CheckProtected, this also covers names below a registrable domain, and it does not cover
// a name that merely contains a protected host.
bool CoveredByProtected(std::string_view host, const std::vector<std::string>& hosts,
                        const std::vector<std::string>& registrable, std::string_view dashboard) {
  std::string h = platform::net::HostWithoutPort(host);
  if (h.empty()) return false;
  std::string dash = platform::net::LowerHost(dashboard);
  if (!dash.empty() && AtOrUnder(h, dash)) return true;
  for (const auto* list : {&hosts, &registrable}) {
    for (const auto& raw : *list) {
      std::string p = platform::net::LowerHost(raw);
      if (!p.empty() && AtOrUnder(h, p)) return true;
    }
  }
  return false;
}

}  // namespace qv::types
