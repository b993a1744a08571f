// DNS look-ups (TXT, CNAME, IP addresses) on c-ares with settable servers, so
// that tests and labs can aim them at their own DNS server. Every call blocks
// its thread until the answer, a failure or the end of its context: call it
// from the blocking pool, never from an I/O thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"

namespace qv::platform::dns {

// "dns: no such host": the servers answered definitely that the name does
// not exist (NXDOMAIN) or has no record of the asked type (an empty answer).
// Time-outs, server failures and network errors never wrap it.
extern const Error ErrNotFound;

// The payload of every look-up failure (qv::As<dns::DNSError>).
struct DNSError {
  std::string Name;    // the name that was looked up
  std::string Reason;  // "no such host", "timed out", "server failure", ...
  bool IsNotFound = false;
  bool IsTimeout = false;  // an attempt or the context's deadline ran out
};

// Whether the error is a definite "no such name / no such record" answer.
bool IsNotFound(const Error& err);
// Whether the look-up gave up because the servers did not answer in time or
// the caller's deadline passed.
bool IsTimeout(const Error& err);

// An IP address as an answer carries it: 4 bytes for IPv4, 16 for IPv6, and
// the zone of a scoped address from the hosts file.
struct IPAddr {
  std::vector<uint8_t> Bytes;
  std::string Zone;
  std::string String() const;  // dotted IPv4 or RFC 5952 IPv6 ("%zone" appended)
  bool operator==(const IPAddr&) const = default;
};

struct Options {
  // Servers as "host", "host:port", "[v6]" or "[v6]:port" (IP addresses
  // only). Empty: the system's resolver configuration (/etc/resolv.conf),
  // with the hosts file consulted first for IP look-ups.
  std::vector<std::string> Servers;
  // Time for one attempt at one server; zero: 2 seconds.
  std::chrono::milliseconds AttemptTimeout{0};
  // Attempts per server; zero: 2.
  int Tries = 0;
};

class Resolver {
 public:
  // Checks the servers once; an unusable server text is an error here rather
  // than at every look-up.
  static Result<std::shared_ptr<Resolver>> New(Options opts = {});
  // The system's configuration (what New() gives); never fails to build:
  // a broken configuration shows up as look-up failures.
  static std::shared_ptr<Resolver> System();

  // One text per TXT record, the record's strings joined without separator,
  // in answer order.
  Result<std::vector<std::string>> LookupTXT(const Context& ctx, std::string_view name) const;
  // The canonical name of the host (the end of its CNAME chain, without a
  // trailing dot); the host itself when it has address records but no CNAME.
  Result<std::string> LookupCNAME(const Context& ctx, std::string_view host) const;
  // The host's addresses: IPv6 answers first, then IPv4 (the order address
  // selection gives on a dual-stack machine; callers that prefer a family
  // choose for themselves). An IP literal is returned as it is.
  Result<std::vector<IPAddr>> LookupIPAddr(const Context& ctx, std::string_view host) const;

  const Options& options() const { return opts_; }

 private:
  explicit Resolver(Options opts, std::string servers_csv)
      : opts_(std::move(opts)), servers_csv_(std::move(servers_csv)) {}
  Options opts_;
  std::string servers_csv_;  // c-ares form of Servers; empty for the system's
};

}  // namespace qv::platform::dns
