// Host texts as requests, URLs, settings and peers carry them, split and
// folded the one way that every package compares hosts (the router, names,
// the edge, config, auth), so a port, brackets around an IPv6 literal, a
// trailing dot or capital letters (Unicode ones included) give one answer
// everywhere. None of them checks that the host is valid (names'
// NormalizeHostname does).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qv::platform::net {

// The parts of "host:port" or "[host]:port": the host without brackets and
// the port as written (it may be empty and is not checked). nullopt when the
// text has no such form: no colon, a colon in a host without brackets, or a
// bracket out of place.
struct HostPort {
  std::string host;
  std::string port;
};
std::optional<HostPort> SplitHostPort(std::string_view hostport);
// The reverse: "host:port", with brackets around a host that holds a colon
// (an IPv6 literal) unless it has them already; no colon when port is empty
// (a URL's authority with its scheme's port left out).
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, int port);
// A listener configured with port "0" writes its bound port back: the
// configured host with the bound port, and true; nothing (false) when the
// configured port is not "0" or the bound address has no port.
std::pair<std::string, bool> boundListenAddr(std::string_view configured, std::string_view bound);
// The host of a text that may carry a port, trimmed: SplitHostPort's host
// when it splits, else the inside of brackets around the whole text, else the
// trimmed text ("example.net:" gives "example.net"; "a:b:c" stays).
std::string StripPort(std::string_view host);
// The comparison form of a host name: trimmed (Unicode white space),
// lower-cased (Unicode simple mapping), one trailing "." removed. May be
// empty.
std::string LowerHost(std::string_view host);
// LowerHost(StripPort(host)): a Host header as it arrives, ready to compare.
std::string HostWithoutPort(std::string_view host);
// The same without a copy when host is already in that form (the usual Host
// of a request: lower case, at most a port); otherwise the answer is built
// in scratch and viewed there.
std::string_view HostWithoutPortView(std::string_view host, std::string& scratch);
// The address of a peer ("ip:port", "[v6]:port" or a bare address) without
// its port and without an IPv6 zone ("%eth0"), as logs, rate keys and
// forwarding headers name a client.
std::string ClientIP(std::string_view remote_addr);

// Whether a request's remote address ("ip:port", "[v6]:port" or a bare
// address) is a loopback address, an IPv4-mapped one unmapped first; an
// address that does not parse is not.
bool LoopbackPeer(std::string_view remote_addr);

// The rate-limit key of a client's IP address: an IPv4 address (an
// IPv4-mapped IPv6 one included) as dotted text, any other IPv6 address as
// its /64 ("2001:db8:0:1::/64"), since one host commonly holds a whole /64
// and could otherwise spread its attempts over it. Surrounding white space
// and a zone ("%eth0") are ignored; nullopt when the text is not an IP
// address (a port is not taken: ClientIP first).
std::optional<std::string> AddrKey(std::string_view ip);

}  // namespace qv::platform::net
