// Rules for names typed by users, operators and agents: host names in one
// canonical form, subdomain labels, custom domains, the registrable domain of
// a host, and the random names and identifiers the server makes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"

namespace qv::names {

// The four kinds of refusal. Every refusal is a ValidationError whose text is
// meant for the user unchanged and whose cause is one of these.
extern const Error ErrInvalidSubdomain;     // "invalid subdomain"
extern const Error ErrReservedSubdomain;    // "subdomain is reserved"
extern const Error ErrInvalidHostname;      // "invalid hostname"
extern const Error ErrInvalidCustomDomain;  // "invalid custom domain"

// The payload of a refusal: the kind and the full message. The Error built
// from it has `msg` as its text and `kind` as its only cause, so the kind's
// own text never shows in the message.
struct ValidationError {
  Error kind;
  std::string msg;
};

// Builds the refusal error for a kind and a message.
Error NewValidationError(const Error& kind, std::string msg);

// True when the label, trimmed and lower-cased, is a reserved label or
// contains the brand word anywhere.
bool IsReservedLabel(std::string_view label);

// Checks a subdomain label as given (no trimming, no case folding).
Error ValidateSubdomain(std::string_view label);

// The canonical form of a host name: dotted IPv4, RFC 5952 IPv6 (no brackets,
// no zone) or a lower-case ASCII domain name without a trailing dot. A port is
// accepted and dropped. Refusals are of kind ErrInvalidHostname.
Result<std::string> NormalizeHostname(std::string_view raw);

// Checks a custom domain that a user wants to attach, against the server's
// base domain (empty when there is none). Refusals are of kind
// ErrInvalidCustomDomain.
Error ValidateCustomDomain(std::string_view domain, std::string_view base);

// The registrable domain of a host name under the Public Suffix List (the
// effective top-level domain plus one label), or nullopt when there is none:
// the host is itself a public suffix, is an IP address, or is not a name.
std::optional<std::string> RegistrableDomain(std::string_view host);

// "adjective-noun-hhhh", always a valid subdomain.
std::string RandomSubdomain();
// n random bytes (32 when n < 1) in unpadded base64url.
std::string RandomToken(int n = 32);
// prefix followed by 20 characters of a-z and 2-7.
std::string RandomID(std::string_view prefix);

// A hash for maps keyed by host text that are looked up with a view
// (std::equal_to<> beside it), so a look-up makes no string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// A host-name label of ASCII letters (either case), digits and hyphens, 1 to
// 63 characters, with no hyphen at either end.
bool IsLDHLabel(std::string_view label);

}  // namespace qv::names
