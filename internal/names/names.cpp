// Host-name normalisation, subdomain and custom-domain checks, and the
// registrable-domain look-up.
#include "internal/names/names.h"

#include <arpa/inet.h>
#include <idn2.h>
#include <libpsl.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "internal/names/ip.h"
#include "internal/names/tables.h"
#include "internal/names/text.h"
#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"

namespace qv::names {

const Error ErrInvalidSubdomain = Error::New("invalid subdomain");
const Error ErrReservedSubdomain = Error::New("subdomain is reserved");
const Error ErrInvalidHostname = Error::New("invalid hostname");
const Error ErrInvalidCustomDomain = Error::New("invalid custom domain");

namespace {

constexpr std::size_t kMaxHostname = 253;
constexpr std::size_t kMaxRawHostname = 1076;
constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMinSubdomain = 3;
constexpr std::size_t kMaxSubdomain = 63;
constexpr std::size_t kQuoteLimit = 80;
constexpr const char* kBrandWord = "quorvane";
constexpr const char* kExampleHost = "app.example.com";

bool IsLowerAlnumHyphen(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Quotes raw input for a message; longer input is cut at 80 bytes, never
// inside a UTF-8 sequence, and marked with "...".
std::string QuoteTrunc(std::string_view raw) {
  if (raw.size() <= kQuoteLimit) return Quote(raw);
  std::size_t cut = kQuoteLimit;
  while (cut > 0 && (static_cast<unsigned char>(raw[cut]) & 0xC0) == 0x80) --cut;
  return Quote(raw.substr(0, cut)) + "...";
}

Error InvalidHost(std::string msg) {
  return NewValidationError(ErrInvalidHostname, std::move(msg));
}

// A port after a host: at most five decimal digits, at most 65535; empty is
// accepted.
bool ValidPort(std::string_view port) {
  if (port.size() > 5) return false;
  uint32_t v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  return v <= 65535;
}

// The ends-in-a-number test of the WHATWG URL standard.
bool IsNumericLabel(std::string_view label) {
  if (label.empty()) return false;
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    for (char c : label.substr(2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
  }
  for (char c : label) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// One label of a normalised name; the text goes into the caller's message.
std::optional<std::string> CheckHostLabel(std::string_view label) {
  if (label.empty()) return std::string("empty label");
  if (label.size() > kMaxLabel) return fmt::format("label longer than {} characters", kMaxLabel);
  for (char c : label) {
    if (!IsLowerAlnumHyphen(c)) {
      return fmt::format("label {} contains invalid characters", Quote(label));
    }
  }
  if (label.front() == '-' || label.back() == '-') {
    return fmt::format("label {} starts or ends with a hyphen", Quote(label));
  }
  return std::nullopt;
}

// The hyphen rules of UTS #46 (V2, V3) for an ASCII label that is not an
// A-label.
bool HyphensOK(std::string_view label) {
  if (label.empty()) return true;
  if (label.size() >= 4 && label[2] == '-' && label[3] == '-') return false;
  return label.front() != '-' && label.back() != '-';
}

bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Splits on "." and on the three Unicode full stops that UTS #46 maps to it
// (U+3002, U+FF0E, U+FF61). With the STD3 rules no other character can map
// to a dot, so converting label by label equals converting the whole name,
// minus the DNS length check that libidn2 would otherwise apply to it.
std::vector<std::string_view> SplitIDNALabels(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t dot_len = 0;
    if (s[i] == '.') {
      dot_len = 1;
    } else if (s.compare(i, 3, "\xE3\x80\x82") == 0 || s.compare(i, 3, "\xEF\xBC\x8E") == 0 ||
               s.compare(i, 3, "\xEF\xBD\xA1") == 0) {
      dot_len = 3;
    }
    if (dot_len > 0) {
      out.push_back(s.substr(start, i - start));
      i += dot_len;
      start = i;
    } else {
      ++i;
    }
  }
  out.push_back(s.substr(start));
  return out;
}

// UTS #46 to ASCII: non-transitional mapping, STD3 rules, hyphen checks,
// CONTEXTJ and the bidi rule, without the DNS length check. Pure-ASCII labels
// are handled here (libidn2 would apply the length check and, with its STD3
// flag, silently drop disallowed characters); A-labels and labels with
// non-ASCII characters go through libidn2 without its STD3 flag, and the
// STD3 rule is then enforced on its output.
std::optional<std::string> ToASCII(std::string_view host) {
  std::string out;
  bool first = true;
  for (std::string_view label : SplitIDNALabels(host)) {
    if (!first) out.push_back('.');
    first = false;
    if (label.find('\0') != std::string_view::npos) return std::nullopt;
    bool ascii = IsAscii(label);
    std::string lower = ascii ? ToLowerASCII(label) : std::string(label);
    if (ascii && lower.rfind("xn--", 0) != 0) {
      for (char c : lower) {
        if (!IsLowerAlnumHyphen(c)) return std::nullopt;
      }
      if (!HyphensOK(lower)) return std::nullopt;
      out += lower;
      continue;
    }
    char* converted = nullptr;
    int rc = idn2_to_ascii_8z(lower.c_str(), &converted, IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK || converted == nullptr) {
      idn2_free(converted);
      return std::nullopt;
    }
    std::string result(converted);
    idn2_free(converted);
    for (char c : result) {
      // Letters are lower case already; anything else outside a-z, 0-9
      // and "-" (also inside the basic part of an A-label) breaks STD3.
      if (!IsLowerAlnumHyphen(c)) return std::nullopt;
    }
    if (ascii && result != lower) return std::nullopt;  // an A-label must round-trip
    if (result.rfind("xn--", 0) != 0 && !HyphensOK(result)) return std::nullopt;
    out += result;
  }
  return out;
}

}  // namespace

Error NewValidationError(const Error& kind, std::string msg) {
  std::string text = msg;
  return Error::Typed(ValidationError{kind, std::move(msg)}, std::move(text), kind);
}

bool IsReservedLabel(std::string_view label) {
  std::string l = ToLower(TrimSpace(label));
  if (internal::ReservedLabels().count(l) > 0) return true;
  return l.find(kBrandWord) != std::string::npos;
}

Error ValidateSubdomain(std::string_view label) {
  auto invalid = [](std::string msg) {
    return NewValidationError(ErrInvalidSubdomain, std::move(msg));
  };
  if (label.empty()) return invalid("subdomain must not be empty");
  if (label.size() < kMinSubdomain || label.size() > kMaxSubdomain) {
    return invalid(fmt::format("subdomain must be between {} and {} characters long", kMinSubdomain,
                               kMaxSubdomain));
  }
  for (char c : label) {
    if (IsLowerAlnumHyphen(c)) continue;
    if (c >= 'A' && c <= 'Z') return invalid("subdomain must be lowercase");
    return invalid(
        "subdomain may only contain lowercase letters (a-z), digits (0-9) and hyphens (-)");
  }
  if (label.front() == '-' || label.back() == '-') {
    return invalid("subdomain must not start or end with a hyphen");
  }
  if (label.size() >= 4 && label[2] == '-' && label[3] == '-') {
    return invalid("subdomain must not contain \"--\" in the third and fourth position");
  }
  if (IsReservedLabel(label)) {
    return NewValidationError(ErrReservedSubdomain,
                              fmt::format("subdomain {} is reserved", Quote(label)));
  }
  return {};
}

Result<std::string> NormalizeHostname(std::string_view raw) {
  std::string_view s = TrimSpace(raw);
  if (s.empty()) return InvalidHost("hostname must not be empty");
  if (s.size() > kMaxRawHostname) {
    return InvalidHost(fmt::format("hostname must be at most {} characters long", kMaxHostname));
  }

  std::string_view host;
  if (s.front() == '[') {
    std::size_t close = s.find(']');
    if (close == std::string_view::npos) {
      return InvalidHost(fmt::format("invalid hostname {}", QuoteTrunc(raw)));
    }
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !ValidPort(rest.substr(1)))) {
      return InvalidHost(fmt::format("invalid port in {}", QuoteTrunc(raw)));
    }
    auto v6 = internal::ParseIPv6(s.substr(1, close - 1));
    if (!v6) return InvalidHost(fmt::format("invalid IPv6 address in {}", QuoteTrunc(raw)));
    return internal::FormatIPv6(*v6);
  }

  std::size_t colons = 0;
  for (char c : s) colons += (c == ':');
  if (colons == 1) {
    std::size_t colon = s.find(':');
    if (!ValidPort(s.substr(colon + 1))) {
      return InvalidHost(fmt::format("invalid port in {}", QuoteTrunc(raw)));
    }
    host = s.substr(0, colon);
  } else if (colons >= 2) {
    auto v6 = internal::ParseIPv6(s);
    if (!v6) return InvalidHost(fmt::format("invalid hostname {}", QuoteTrunc(raw)));
    return internal::FormatIPv6(*v6);
  } else {
    host = s;
  }

  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return InvalidHost("hostname must not be empty");

  if (auto v4 = internal::ParseIPv4(host)) return internal::FormatIPv4(*v4);

  auto ascii = ToASCII(host);
  if (!ascii) return InvalidHost(fmt::format("invalid hostname {}", QuoteTrunc(raw)));
  std::string name = ToLowerASCII(*ascii);
  if (auto v4 = internal::ParseIPv4(name)) return internal::FormatIPv4(*v4);

  if (name.size() > kMaxHostname) {
    return InvalidHost(fmt::format("hostname must be at most {} characters long", kMaxHostname));
  }
  std::string_view rest = name;
  std::string_view last;
  while (true) {
    std::size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (auto msg = CheckHostLabel(label)) {
      return InvalidHost(fmt::format("invalid hostname {}: {}", QuoteTrunc(raw), *msg));
    }
    last = label;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (IsNumericLabel(last)) {
    return InvalidHost(
        fmt::format("invalid hostname {}: looks like a malformed IP address", QuoteTrunc(raw)));
  }
  return name;
}

Error ValidateCustomDomain(std::string_view domain, std::string_view base) {
  auto invalid = [](std::string msg) {
    return NewValidationError(ErrInvalidCustomDomain, std::move(msg));
  };
  auto norm = NormalizeHostname(domain);
  if (!norm.ok()) return invalid(norm.error().Message());
  const std::string& d = *norm;
  if (internal::ParseIPv4(d) || internal::ParseIPv6(d)) {
    return invalid(
        fmt::format("an IP address cannot be used as a custom domain; use a domain name such as {}",
                    kExampleHost));
  }
  std::size_t last_dot = d.rfind('.');
  if (last_dot == std::string::npos) {
    return invalid(
        fmt::format("{} is not a fully qualified domain name (e.g. {})", Quote(d), kExampleHost));
  }
  if (internal::SpecialUseTopLabels().count(d.substr(last_dot + 1)) > 0) {
    return invalid(
        fmt::format("{} is a special-use name and cannot be used as a custom domain", Quote(d)));
  }
  std::string b;
  if (auto nb = NormalizeHostname(base); nb.ok()) {
    b = *nb;
  } else {
    b = ToLower(TrimSpace(base));
    if (!b.empty() && b.back() == '.') b.pop_back();
  }
  if (b.empty()) return {};
  if (d == b || EndsWith(d, "." + b)) {
    return invalid(
        fmt::format("{} belongs to {}; reserve a subdomain instead of adding it as a custom domain",
                    Quote(d), b));
  }
  if (EndsWith(b, "." + d)) {
    return invalid(fmt::format("{} cannot be used as a custom domain", Quote(d)));
  }
  return {};
}

namespace {

// Debian's list when it can be read (psl_latest picks the newer of it and
// the built-in one), else the list built into libpsl. Loaded once.
const psl_ctx_t* SuffixList() {
  static const psl_ctx_t* ctx = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest != nullptr ? latest : psl_builtin();
  }();
  return ctx;
}

}  // namespace

std::optional<std::string> RegistrableDomain(std::string_view host) {
  std::string h = ToLowerASCII(TrimSpace(host));
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty() || h.find('\0') != std::string::npos) return std::nullopt;
  if (internal::ParseIPv4(h) || internal::ParseIPv6(h) || h.find(':') != std::string::npos) {
    return std::nullopt;
  }
  const psl_ctx_t* ctx = SuffixList();
  if (ctx == nullptr) return std::nullopt;
  const char* reg = psl_registrable_domain(ctx, h.c_str());
  if (reg == nullptr || *reg == '\0') return std::nullopt;
  return std::string(reg);
}

}  // namespace qv::names
