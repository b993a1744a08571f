// Helpers shared inside the config package: the normal forms of values,
// address and host/port splitting, a URL reader with the usual absolute-URL
// rules, and an RFC 5322 mailbox reader.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/names/names.h"
#include "internal/platform/format/text.h"

namespace qv::config {
struct CustomDomainsConfig;
struct IntegrationConfig;
struct ClusterConfig;
struct NodeConfig;
}  // namespace qv::config

namespace qv::config::internal {

// Whether every field of the section holds its zero value (a given empty list
// counts as not zero only through the set of given key paths).
bool isZeroValue(const CustomDomainsConfig& c);
bool isZeroValue(const IntegrationConfig& c);
bool isZeroValue(const ClusterConfig& c);
bool isZeroValue(const NodeConfig& c);

bool IsBlank(std::string_view s);
// Whether a normalised TLS mode serves HTTPS with certificates.
inline bool IsTLSMode(std::string_view m) {
  return m == "acme" || m == "manual" || m == "cluster";
}
// Trimmed and lower-cased.
std::string normKeyword(std::string_view s);
// Trimmed; empty gives `def`; a bare number gets ":" in front.
std::string normListen(std::string_view s, std::string_view def);
bool AllDigits(std::string_view s);

// An IP address as the platform reads it: IPv4 dotted decimal or IPv6, with
// an optional zone when allowed.
struct IP {
  bool v4 = false;  // 4-byte address in bytes[0..3]
  std::array<uint8_t, 16> bytes{};
  std::string zone;
  bool IsV4Mapped() const;
};
std::optional<IP> ParseIP(std::string_view s, bool allow_zone = false);

// The host and port of "host:port", "[v6]:port"; nullopt when it does not split.

// An absolute or relative URL split into its parts.
struct URL {
  std::string scheme;  // lower case
  std::string opaque;
  bool has_user = false;
  std::string userinfo;  // as written, before the "@"
  std::string host;      // with port, brackets kept
  std::string path;      // decoded
  std::string raw_path;  // as written, when it differs from the encoded form
  std::string raw_query;
  bool force_query = false;
  std::string fragment;
  bool has_fragment = false;
  // The host without port and brackets; the port (may be empty).
  std::string Hostname() const;
  std::string Port() const;
  bool HasPort() const;  // a ":" follows the host
  std::string String() const;
};
std::optional<URL> ParseURL(std::string_view raw);

// One RFC 5322 mailbox ("a@b.example" or "Name <a@b.example>").
struct Mailbox {
  std::string name;
  std::string address;
};
std::optional<Mailbox> ParseMailbox(std::string_view s);

std::string PathJoin(std::string_view a, std::string_view b);

}  // namespace qv::config::internal
