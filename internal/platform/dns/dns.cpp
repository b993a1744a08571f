/*
 * Looks up TXT records, canonical names and IP addresses through c-ares, blocking the calling
 * thread until an answer, a failure or the end of the context. Each look-up opens its own channel,
 * starts queries whose results onAnswer stores in Query objects on the caller's stack, and lets
 * wait drive the sockets until those are done. The raw answer is then parsed into records, and its
 * CNAME chain is followed to the canonical name. The records point into the answer's bytes, so the
 * Query must outlive them. Failures of a look-up become DNSError values, which IsNotFound and
 * IsTimeout tell apart.
 */
#include "internal/platform/dns/dns.h"

#include <ares.h>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/platform/net/host.h"

namespace qv::platform::dns {

const Error ErrNotFound = Error::New("dns: no such host");

// False for errors that carry no DNSError, such as a failed channel setup or poll, so those are
// not mistaken for a missing name.
bool IsNotFound(const Error& err) {
  const DNSError* e = As<DNSError>(err);
  return e != nullptr && e->IsNotFound;
}

// True when c-ares ran out of attempts and also when the context's deadline passed; a cancelled
// context gives a DNSError with this flag unset.
bool IsTimeout(const Error& err) {
  const DNSError* e = As<DNSError>(err);
  return e != nullptr && e->IsTimeout;
}

// The length of Bytes alone picks the family. A zone is written only for 16 bytes, so zone "eth0"
// adds "%eth0" to the address.
std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (Bytes.size() == 4) {
    inet_ntop(AF_INET, Bytes.data(), buf, sizeof buf);
    return buf;
  }
  if (Bytes.size() == 16) {
    inet_ntop(AF_INET6, Bytes.data(), buf, sizeof buf);
    std::string s = buf;
    if (!Zone.empty()) s += "%" + Zone;
    return s;
  }
  return "invalid IP";
}

namespace {

constexpr int kTypeA = 1;
constexpr int kTypeCNAME = 5;
constexpr int kTypeTXT = 16;
constexpr int kTypeAAAA = 28;
constexpr int kClassIN = 1;
// Bounds the CNAME walk in resolveChain, so an answer whose aliases form a loop cannot hold it
// forever.
constexpr int kMaxChain = 16;

// Look-ups may start on several threads at once; call_once makes the others wait until the first
// has finished the setup.
void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// Brings names to one form so that owners, CNAME targets and the question compare with ==:
// "Example.COM." becomes "example.com".
std::string lowerName(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return ToLowerASCII(s);
}

// Builds the typed error with its text. A not-found error without a cause of its own gets
// ErrNotFound, while wait passes the context's error as the cause so that callers can still test
// for it.
Error lookupError(std::string_view name, std::string reason, bool not_found, bool timeout,
                  Error cause = {}) {
  DNSError e{std::string(name), reason, not_found, timeout};
  std::string text = fmt::format("dns: lookup {}: {}", name, reason);
  if (!cause && not_found) cause = ErrNotFound;
  return Error::Typed(std::move(e), std::move(text), std::move(cause));
}

// A name that does not exist, one that has no records of the asked type and a malformed name all
// count as not found. The other statuses leave that flag unset, since they say nothing about
// whether the name exists.
Error statusError(std::string_view name, int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_EBADNAME:
      return lookupError(name, "no such host", true, false);
    case ARES_ETIMEOUT:
      return lookupError(name, "timed out", false, true);
    case ARES_ESERVFAIL:
      return lookupError(name, "server failure", false, false);
    case ARES_EREFUSED:
      return lookupError(name, "server refused the query", false, false);
    case ARES_ECONNREFUSED:
      return lookupError(name, "connection refused", false, false);
    default:
      return lookupError(name, ares_strerror(status), false, false);
  }
}

// "host", "host:port", "[v6]", "[v6]:port" -> the c-ares CSV entry.
Result<std::string> serverEntry(std::string_view text) {
  std::string host;
  std::string port;
  // A text without a port fails the split and goes on to the branches below. A bracketed IPv6
  // address then loses its brackets, which inet_pton would not accept.
  if (auto hp = net::SplitHostPort(text)) {
    host = std::move(hp->host);
    port = std::move(hp->port);
  } else if (text.starts_with('[') || text.ends_with(']')) {
    // Only a whole address in brackets, without a port, is left.
    if (text.size() < 2 || !text.starts_with('[') || !text.ends_with(']')) {
      return Errorf("dns: invalid server {}", Quote(text));
    }
    host = std::string(text.substr(1, text.size() - 2));
  } else {
    host = std::string(text);  // a bare IPv4 or IPv6 address
  }
  unsigned char buf[16];
  bool v6 = inet_pton(AF_INET6, host.c_str(), buf) == 1;
  bool v4 = !v6 && inet_pton(AF_INET, host.c_str(), buf) == 1;
  if (!v4 && !v6) return Errorf("dns: server {} is not an IP address", Quote(text));
  if (!port.empty()) {
    // The order matters: at most five characters, all digits, reach std::stoi, so it can neither
    // throw nor overflow. "65536" passes those two tests and fails the range test.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) ||
        std::stoi(port) < 1 || std::stoi(port) > 65535) {
      return Errorf("dns: server {} has an invalid port", Quote(text));
    }
  }
  // An IPv6 server is written in brackets with a port, so it takes the DNS
  // port when none is given.
  return net::JoinHostPort(host, port.empty() && v6 ? "53" : port);
}

// One c-ares channel for one look-up: channels are not shared between
// threads, and building one is cheap next to a network round trip.
class Channel {
 public:
  // An empty servers string keeps the servers c-ares reads from the system configuration;
  // otherwise the list replaces them.
  static Result<std::unique_ptr<Channel>> Open(const Options& opts, const std::string& servers) {
    initLibrary();
    ares_options o{};
    // Only the options named in the mask are taken from o. Values of zero or less in opts fall
    // back to 2000 ms per attempt and 2 tries.
    int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    o.timeout =
        static_cast<int>(opts.AttemptTimeout.count() > 0 ? opts.AttemptTimeout.count() : 2000);
    o.tries = opts.Tries > 0 ? opts.Tries : 2;
    auto ch = std::unique_ptr<Channel>(new Channel());
    int rc = ares_init_options(&ch->ch_, &o, mask);
    if (rc != ARES_SUCCESS) {
      // Cleared so that the destructor does not destroy a channel that was never set up.
      ch->ch_ = nullptr;
      return Errorf("dns: resolver setup: {}", ares_strerror(rc));
    }
    if (!servers.empty()) {
      rc = ares_set_servers_ports_csv(ch->ch_, servers.c_str());
      if (rc != ARES_SUCCESS) return Errorf("dns: set servers: {}", ares_strerror(rc));
    }
    return ch;
  }
  ~Channel() {
    if (ch_ != nullptr) ares_destroy(ch_);
  }
  ares_channel get() const { return ch_; }

 private:
  Channel() = default;
  ares_channel ch_ = nullptr;
};

// The result slot of one query. c-ares keeps its address until the callback has run, so it must
// not move or go away while the query is pending.
struct Query {
  explicit Query(int t) : type(t) {}
  int type = 0;
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<unsigned char> answer;
};

// Runs for failures too, and may run inside ares_query itself, in which case wait finds the query
// already done. The answer is copied because c-ares owns abuf only for the length of the call.
void onAnswer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* q = static_cast<Query*>(arg);
  q->done = true;
  q->status = status;
  if (abuf != nullptr && alen > 0) q->answer.assign(abuf, abuf + alen);
}

// The eventfd that an ending context writes to; shared with the context's
// callback so that a late call never writes into a closed descriptor.
struct WakeFd {
  int fd = -1;
  // Non-blocking, so the write in the callback cannot hold up the thread that ends the context.
  WakeFd() : fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~WakeFd() {
    if (fd >= 0) close(fd);
  }
};

// Drives the channel until every query is answered or the context ends.
Error wait(ares_channel ch, const Context& ctx, std::string_view name,
           const std::vector<Query*>& queries) {
  auto all_done = [&] {
    return std::all_of(queries.begin(), queries.end(), [](Query* q) { return q->done; });
  };
  std::shared_ptr<WakeFd> wake;
  Registration reg;
  if (ctx.CanEnd()) {
    wake = std::make_shared<WakeFd>();
    if (wake->fd < 0) return Errorf("dns: eventfd: {}", std::strerror(errno));
    // If the context has already ended this runs at once, and the check at the top of the loop
    // then returns before any poll.
    reg = ctx.OnDone([wake] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = write(wake->fd, &one, sizeof one);
    });
  }
  // Finished queries are tested before the context, so a complete set of answers is used even if
  // the context has ended meanwhile.
  while (!all_done()) {
    if (Error err = ctx.Err()) {
      // Makes c-ares call onAnswer for the pending queries now, while the Query objects in the
      // caller's frame still exist.
      ares_cancel(ch);
      bool deadline = Is(err, ErrDeadlineExceeded);
      return lookupError(name, deadline ? "timed out" : "canceled", false, deadline, err);
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    // Asked again on each pass because c-ares opens and closes sockets as it retries. An entry of
    // socks is meaningful only when one of its bits is set.
    int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd pfds[ARES_GETSOCK_MAXNUM + 1];
    int n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; i++) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events == 0) continue;
      pfds[n++] = pollfd{socks[i], events, 0};
    }
    int sockets = n;
    // Placed after the sockets and left out of their count, so it is never handed to c-ares. It
    // only makes poll return; the next pass then sees the ended context.
    if (wake) pfds[n++] = pollfd{wake->fd, POLLIN, 0};

    timeval maxtv{};
    timeval* maxp = nullptr;
    if (auto left = ctx.Remaining()) {
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(*left).count();
      maxtv.tv_sec = static_cast<time_t>(us / 1000000);
      maxtv.tv_usec = static_cast<suseconds_t>(us % 1000000);
      maxp = &maxtv;
    }
    timeval tv{};
    // Gives the shorter of the context's remaining time and c-ares's own next time-out, or null
    // when there is neither, and poll then waits without limit.
    timeval* tvp = ares_timeout(ch, maxp, &tv);
    int ms = -1;
    // Rounded up to whole milliseconds: 1500 us gives 2 ms. Rounding down would turn the last
    // fraction into 0 and make the loop spin until the time-out.
    if (tvp != nullptr) ms = static_cast<int>(tvp->tv_sec * 1000 + (tvp->tv_usec + 999) / 1000);
    int rc = poll(pfds, static_cast<nfds_t>(n), ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      ares_cancel(ch);
      return Errorf("dns: poll: {}", std::strerror(errno));
    }
    bool any = false;
    for (int i = 0; i < sockets; i++) {
      if (pfds[i].revents == 0) continue;
      any = true;
      // Errors and hang-ups are passed on as readable, so that c-ares meets the failure when it
      // reads and can react to it.
      ares_socket_t r =
          (pfds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? pfds[i].fd : ARES_SOCKET_BAD;
      ares_socket_t w = (pfds[i].revents & POLLOUT) ? pfds[i].fd : ARES_SOCKET_BAD;
      ares_process_fd(ch, r, w);
    }
    // Nothing readable: let c-ares handle its time-outs and retries.
    if (!any) ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  return {};
}

struct Record {
  int type = 0;
  std::string owner;  // lower case, no trailing dot
  // Points into the message given to parseAnswers and owns nothing.
  const unsigned char* rdata = nullptr;
  int rdlen = 0;
};

// Needs the whole message because a compressed name may point back into it. used receives the
// bytes taken at `at`, not the length of the expanded name.
std::optional<std::string> expandName(const unsigned char* at,
                                      const std::vector<unsigned char>& msg, long* used) {
  char* out = nullptr;
  if (ares_expand_name(at, msg.data(), static_cast<int>(msg.size()), &out, used) != ARES_SUCCESS) {
    return std::nullopt;
  }
  std::string s = lowerName(out);
  ares_free_string(out);
  return s;
}

// The answer section of a DNS message.
Result<std::vector<Record>> parseAnswers(std::string_view name,
                                         const std::vector<unsigned char>& msg) {
  Error bad = lookupError(name, "malformed answer", false, false);
  // The fixed DNS header takes 12 bytes; the question and answer counts below are big-endian pairs
  // in it, so bytes 1 and 2 read as 258.
  if (msg.size() < 12) return bad;
  const unsigned char* p = msg.data() + 12;
  const unsigned char* end = msg.data() + msg.size();
  int qd = (msg[4] << 8) | msg[5];
  int an = (msg[6] << 8) | msg[7];
  for (int i = 0; i < qd; i++) {
    long used = 0;
    if (!expandName(p, msg, &used)) return bad;
    // Skips the name and the 2-byte type and class that follow it in each question.
    p += used + 4;
    if (p > end) return bad;
  }
  std::vector<Record> out;
  for (int i = 0; i < an; i++) {
    long used = 0;
    auto owner = expandName(p, msg, &used);
    if (!owner) return bad;
    p += used;
    // Type, class, TTL and data length take 10 bytes after the owner name. They must all be
    // present before they are read, and the data is checked against the end in the same way.
    if (end - p < 10) return bad;
    int type = (p[0] << 8) | p[1];
    int cls = (p[2] << 8) | p[3];
    int rdlen = (p[8] << 8) | p[9];
    p += 10;
    if (end - p < rdlen) return bad;
    if (cls == kClassIN) out.push_back(Record{type, *owner, p, rdlen});
    p += rdlen;
  }
  return out;
}

struct Resolved {
  std::vector<Record> records;
  std::string canonical;  // end of the CNAME chain from the question name
};

// Records may come in any order, as each hop searches them all. With www -> edge and edge -> host,
// the canonical name goes from www to edge to host, where no CNAME matches and the walk stops.
Result<Resolved> resolveChain(std::string_view name, const std::vector<unsigned char>& msg) {
  QV_ASSIGN_OR_RETURN(auto records, parseAnswers(name, msg));
  Resolved r;
  r.canonical = lowerName(name);
  for (int hop = 0; hop < kMaxChain; hop++) {
    auto it = std::find_if(records.begin(), records.end(), [&](const Record& rec) {
      return rec.type == kTypeCNAME && rec.owner == r.canonical;
    });
    if (it == records.end()) break;
    long used = 0;
    auto target = expandName(it->rdata, msg, &used);
    if (!target) return lookupError(name, "malformed answer", false, false);
    r.canonical = *target;
  }
  r.records = std::move(records);
  return r;
}

// Recognises an address written as text, with or without brackets, so that no query is sent for
// it. A zone rules out IPv4.
std::optional<IPAddr> literal(std::string_view host) {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::string zone;
  if (size_t pct = h.find('%'); pct != std::string::npos) {
    zone = h.substr(pct + 1);
    h.resize(pct);
  }
  unsigned char buf[16];
  if (zone.empty() && inet_pton(AF_INET, h.c_str(), buf) == 1) return IPAddr{{buf, buf + 4}, {}};
  if (inet_pton(AF_INET6, h.c_str(), buf) == 1) return IPAddr{{buf, buf + 16}, zone};
  return std::nullopt;
}

void collectAddrs(const Resolved& r, int type, std::vector<IPAddr>& out) {
  size_t want = type == kTypeA ? 4 : 16;
  for (const Record& rec : r.records) {
    // Records whose data has the wrong size for the type are passed over rather than failing the
    // look-up.
    if (rec.type != type || static_cast<size_t>(rec.rdlen) != want) continue;
    // Addresses of the name the chain ends at (or of the name itself).
    if (rec.owner != r.canonical) continue;
    out.push_back(IPAddr{{rec.rdata, rec.rdata + rec.rdlen}, {}});
  }
}

// Adds the hosts file's addresses of one family; a name that is not listed leaves out unchanged.
void hostsFile(ares_channel ch, const std::string& name, int family, std::vector<IPAddr>& out) {
  hostent* he = nullptr;
  if (ares_gethostbyname_file(ch, name.c_str(), family, &he) != ARES_SUCCESS || he == nullptr) {
    return;
  }
  size_t len = family == AF_INET ? 4 : 16;
  // Each address is read as len bytes, so an entry of another size must not get through.
  if (static_cast<size_t>(he->h_length) == len) {
    for (char** a = he->h_addr_list; a != nullptr && *a != nullptr; a++) {
      auto* b = reinterpret_cast<unsigned char*>(*a);
      out.push_back(IPAddr{{b, b + len}, {}});
    }
  }
  ares_free_hostent(he);
}

}  // namespace

Result<std::shared_ptr<Resolver>> Resolver::New(Options opts) {
  std::string csv;
  for (const std::string& s : opts.Servers) {
    QV_ASSIGN_OR_RETURN(std::string entry, serverEntry(s));
    if (!csv.empty()) csv += ",";
    csv += entry;
  }
  if (!csv.empty()) {
    // Opened only to have c-ares check the server list now, so that a bad one fails here and not
    // in each look-up.
    QV_ASSIGN_OR_RETURN(auto ch, Channel::Open(opts, csv));
    (void)ch;
  }
  return std::shared_ptr<Resolver>(new Resolver(std::move(opts), std::move(csv)));
}

// With no server list, look-ups use the system's name servers, and LookupIPAddr reads the hosts
// file first.
std::shared_ptr<Resolver> Resolver::System() {
  static const std::shared_ptr<Resolver> sys(new Resolver(Options{}, ""));
  return sys;
}

Result<std::vector<std::string>> Resolver::LookupTXT(const Context& ctx,
                                                     std::string_view name) const {
  QV_ASSIGN_OR_RETURN(auto ch, Channel::Open(opts_, servers_csv_));
  std::string qname(name);
  Query q(kTypeTXT);
  ares_query(ch->get(), qname.c_str(), kClassIN, kTypeTXT, onAnswer, &q);
  QV_RETURN_IF_ERROR(wait(ch->get(), ctx, name, {&q}));
  if (q.status != ARES_SUCCESS) return statusError(name, q.status);
  QV_ASSIGN_OR_RETURN(Resolved r, resolveChain(name, q.answer));
  std::vector<std::string> texts;
  for (const Record& rec : r.records) {
    if (rec.type != kTypeTXT) continue;
    std::string text;
    const unsigned char* p = rec.rdata;
    const unsigned char* end = rec.rdata + rec.rdlen;
    // TXT data is a row of strings, each behind a length byte, joined here without a separator: 3
    // "abc" 2 "de" gives "abcde". A length that runs past the record fails the whole look-up.
    while (p < end) {
      size_t len = *p++;
      if (static_cast<size_t>(end - p) < len)
        return lookupError(name, "malformed answer", false, false);
      text.append(reinterpret_cast<const char*>(p), len);
      p += len;
    }
    texts.push_back(std::move(text));
  }
  if (texts.empty()) return lookupError(name, "no such host", true, false);
  return texts;
}

// Address queries are enough, since their answers carry the CNAME chain too. A name without an
// alias is returned itself, in lower case, provided it has an address.
Result<std::string> Resolver::LookupCNAME(const Context& ctx, std::string_view host) const {
  QV_ASSIGN_OR_RETURN(auto ch, Channel::Open(opts_, servers_csv_));
  std::string qname(host);
  for (int type : {kTypeA, kTypeAAAA}) {
    Query q(type);
    ares_query(ch->get(), qname.c_str(), kClassIN, type, onAnswer, &q);
    QV_RETURN_IF_ERROR(wait(ch->get(), ctx, host, {&q}));
    if (q.status == ARES_ENODATA) continue;  // maybe the other family
    if (q.status != ARES_SUCCESS) return statusError(host, q.status);
    QV_ASSIGN_OR_RETURN(Resolved r, resolveChain(host, q.answer));
    // An alias is accepted even when the answer holds no address for its target.
    if (r.canonical != lowerName(host)) return r.canonical;
    bool addr = std::any_of(r.records.begin(), r.records.end(),
                            [&](const Record& rec) { return rec.type == type; });
    if (addr) return r.canonical;
  }
  return lookupError(host, "no such host", true, false);
}

Result<std::vector<IPAddr>> Resolver::LookupIPAddr(const Context& ctx,
                                                   std::string_view host) const {
  if (auto ip = literal(host)) return std::vector<IPAddr>{*ip};
  QV_ASSIGN_OR_RETURN(auto ch, Channel::Open(opts_, servers_csv_));
  std::string qname(host);
  std::vector<IPAddr> out;
  // The hosts file counts only when no servers were configured, and a match there ends the look-up
  // without a query.
  if (servers_csv_.empty()) {
    hostsFile(ch->get(), qname, AF_INET6, out);
    hostsFile(ch->get(), qname, AF_INET, out);
    if (!out.empty()) return out;
  }
  Query q6(kTypeAAAA);
  Query q4(kTypeA);
  // Both queries are started before the wait, so they run side by side. IPv6 addresses still come
  // first, because the results are read in a fixed order.
  ares_query(ch->get(), qname.c_str(), kClassIN, kTypeAAAA, onAnswer, &q6);
  ares_query(ch->get(), qname.c_str(), kClassIN, kTypeA, onAnswer, &q4);
  QV_RETURN_IF_ERROR(wait(ch->get(), ctx, host, {&q6, &q4}));
  Error failure;
  // Stays true while the failures seen are all not-found. If AAAA has no data but A times out, the
  // time-out is returned, so a passing fault does not look like a missing name.
  bool definite = true;
  for (Query* q : {&q6, &q4}) {
    if (q->status == ARES_SUCCESS) {
      QV_ASSIGN_OR_RETURN(Resolved r, resolveChain(host, q->answer));
      collectAddrs(r, q->type, out);
      continue;
    }
    Error err = statusError(host, q->status);
    if (!IsNotFound(err)) {
      definite = false;
      failure = err;
    }
  }
  // Addresses from one family are enough, even if the query for the other failed.
  if (!out.empty()) return out;
  // Only when every family was answered definitely is the name unknown.
  if (!definite) return failure;
  return lookupError(host, "no such host", true, false);
}

}  // namespace qv::platform::dns
