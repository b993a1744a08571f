// What edge nodes and agents send, cleaned before the cluster code keeps,
// stores or shows it (names, addresses, versions, host names, operating
// systems), and the claim checks that keep a node to its tunnel domains and
// its TCP port range.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/server/cluster/core/domain_table.h"
#include "internal/server/types/records.h"
#include "internal/server/types/protected.h"

namespace qv::cluster {

// Trimmed, without control characters (U+0000-U+001F, U+007F-U+009F) and
// U+FFFD (which also stands for invalid UTF-8), at most n characters.
std::string cleanPrintable(std::string_view s, size_t n);
// The canonical text of an IP address (IPv4-mapped as IPv4, no zone); empty
// when the trimmed text is no address.
std::string cleanIP(std::string_view s);
// Trimmed, lower-cased, one trailing dot removed; empty unless it matches
// ^[A-Za-z0-9.-]{1,253}$.
std::string cleanHostname(std::string_view s);
// True when s matches ^[A-Za-z0-9_-]{1,64}$: the form of tunnel, session and
// instance IDs that nodes send.
bool validWireID(std::string_view s);
// A known operating system in lower case, else cleanPrintable(s, 32).
std::string cleanOS(std::string_view s);

struct portRange {
  int low = 0;
  int high = 0;
};
// "low-high" with blanks allowed around each part; nullopt unless
// 1 <= low <= high <= 65535.
std::optional<portRange> parsePortRange(std::string_view s);

// True when host is exactly one non-empty label (no dot) in front of
// "." and domain; host is trimmed and lower-cased first.
bool under(std::string_view host, std::string_view domain);

struct claimDeps {
  // The domain table's current rows.
  std::function<domainRowsPtr()> Domains;
  // The configuration's protected set.
  types::ProtectedSet Protected;
  // The stored TCPPortRange of a server the server table holds; nullopt when
  // it holds no such server.
  std::function<std::optional<std::string>(std::string_view server_id)> ServerPortRange;
  // The server a moving domain moves away from (the move record's From);
  // empty when no move of that domain is recorded. Absent: none.
  std::function<std::string(std::string_view domain_id)> MoveFrom;
};

// The claim checks of node input. Holds no lock; the callbacks give copies.
class claimChecks {
 public:
  explicit claimChecks(claimDeps d) : d_(std::move(d)) {}

  // An empty host is allowed; a host under a tunnel domain must be one label
  // below a domain the server holds that the protected set accepts; a host
  // under no tunnel domain (a custom domain) must not be protected.
  bool nodeHostAllowed(std::string_view server_id, std::string_view host) const;
  // Port 0 is allowed. A server row with a range that parses allows exactly
  // that range; without one, the node's hello range (hello_range) narrows
  // it when it parses, else every port is allowed. Without a row only the
  // hello's range counts. So a node's own claim can narrow the range staff
  // set, never widen it.
  bool nodePortAllowed(std::string_view server_id, std::string_view hello_range, int port) const;
  // nodePortAllowed for TCP tunnels, nodeHostAllowed for the others.
  bool nodeTunnelAllowed(std::string_view server_id, std::string_view hello_range,
                         const types::TunnelInfo& t) const;
  bool nodeHoldsDomain(std::string_view server_id, const store::TunnelDomain& row) const;
  // The port is 1-65535 and the server table has the row, whose range allows
  // it (a range that does not parse allows every port).
  bool portInServerRange(std::string_view server_id, int port) const;

 private:
  claimDeps d_;
};

}  // namespace qv::cluster
