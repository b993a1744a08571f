// Text and error helpers of the agent protocol's server side: field
// cleaning, the handshake's error codes and version gate, byte sizes for
// notices, host and address normalisation, and the upgrade test.
#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <optional>
#include <vector>

#include "internal/names/names.h"
#include "internal/names/text.h"
#include "internal/platform/context/await.h"
#include "internal/platform/format/text.h"
#include "internal/platform/mux/mux.h"
#include "internal/platform/net/host.h"
#include "internal/server/config/config.h"
#include "internal/server/tunnel/errors.h"
#include "internal/server/tunnel/registry_internal.h"

namespace qv::tunnel {

std::string cleanField(std::string_view s, std::size_t n) {
  s = qv::TrimSpace(s);
  std::string out;
  out.reserve(s.size());
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size() && count < n;) {
    auto [r, size] = names::internal::DecodeRune(s, i);
    if (size <= 0) size = 1;
    bool control = (r >= 0 && r <= 0x1F) || (r >= 0x7F && r <= 0x9F);
    if (!control) {
      out.append(s.substr(i, static_cast<std::size_t>(size)));
      ++count;
    }
    i += static_cast<std::size_t>(size);
  }
  return out;
}

Error streamErr(const Error& err) {
  namespace mux = platform::mux;
  if (!err) return err;
  if (Is(err, mux::ErrSessionShutdown) || Is(err, mux::ErrStreamClosed) ||
      Is(err, mux::ErrRemoteGoAway) || Is(err, mux::ErrConnectionReset) ||
      Is(err, mux::ErrConnectionEnded) || Is(err, mux::ErrKeepAliveTimeout) ||
      Is(err, mux::ErrOpenTimeout) || Is(err, ErrSessionClosed)) {
    return Error::WithCauses(fmt::format("{}: {}", ErrSessionClosed.Message(), err.Message()),
                             {ErrSessionClosed});
  }
  return err;
}

std::string authErrorCode(const Error& err) {
  if (Is(err, ErrTicketInvalid)) return "ticket_invalid";
  if (Is(err, ErrNotAccepting)) return "server_unavailable";
  if (Is(err, ErrSessionSuspended)) return "account_suspended";
  if (const auto* s = As<Suspended>(err); s != nullptr && s->Value) return "account_suspended";
  if (Is(err, ErrAuthUnavailable) || Is(err, ErrDeadlineExceeded) || Is(err, ErrCanceled)) {
    return "internal";
  }
  if (const auto* t = As<Temporary>(err); t != nullptr && t->Value) return "internal";
  if (qv::ToLower(err.Message()).find("suspended") != std::string::npos) {
    return "account_suspended";
  }
  return "auth_failed";
}

namespace {

struct Semver {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<uint64_t> parseU64(std::string_view s) {
  if (!allDigits(s)) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<Semver> parseSemver(std::string_view v) {
  v = qv::TrimSpace(v);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  if (auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  std::string_view core = v, pre;
  bool has_pre = false;
  if (auto dash = v.find('-'); dash != std::string_view::npos) {
    core = v.substr(0, dash);
    pre = v.substr(dash + 1);
    has_pre = true;
  }
  Semver out;
  uint64_t* parts[3] = {&out.major, &out.minor, &out.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    std::string_view part = i < 2 ? core.substr(0, dot) : core;
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    auto n = parseU64(part);
    if (!n) return std::nullopt;
    *parts[i] = *n;
    if (i < 2) core.remove_prefix(dot + 1);
  }
  if (has_pre) {
    for (;;) {
      auto dot = pre.find('.');
      std::string_view id = pre.substr(0, dot);
      if (id.empty()) return std::nullopt;
      for (char c : id) {
        bool ok =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) return std::nullopt;
      }
      out.pre.emplace_back(id);
      if (dot == std::string_view::npos) break;
      pre.remove_prefix(dot + 1);
    }
  }
  return out;
}

int cmp(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

int compareSemver(const Semver& a, const Semver& b) {
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  if (a.pre.empty() && b.pre.empty()) return 0;
  if (a.pre.empty()) return 1;
  if (b.pre.empty()) return -1;
  std::size_t n = std::min(a.pre.size(), b.pre.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    if (x == y) continue;
    bool xn = allDigits(x), yn = allDigits(y);
    if (xn && yn) {
      auto xv = parseU64(x), yv = parseU64(y);
      if (xv && yv) {
        if (int c = cmp(*xv, *yv)) return c;
        continue;
      }
      // Too long for 64 bits: the longer number is the larger one.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      return x < y ? -1 : 1;
    }
    if (xn) return -1;
    if (yn) return 1;
    return x < y ? -1 : 1;
  }
  return cmp(a.pre.size(), b.pre.size());
}

}  // namespace

bool brokerAware(std::string_view client_version) {
  auto v = parseSemver(client_version);
  if (!v) return false;
  static const Semver kMin = *parseSemver("0.1.0-dev");
  return compareSemver(*v, kMin) >= 0;
}

std::string formatBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  int64_t div = 1024;
  int exp = 0;
  for (int64_t m = n / 1024; m >= 1024 && exp < 5; m /= 1024) {
    div *= 1024;
    ++exp;
  }
  std::string num = fmt::format("{:.1f}", static_cast<double>(n) / static_cast<double>(div));
  if (num.size() > 2 && num.compare(num.size() - 2, 2, ".0") == 0) num.resize(num.size() - 2);
  return fmt::format("{} {}iB", num, "KMGTPE"[exp]);
}

std::string plural(int64_t n) { return n == 1 ? "" : "s"; }

std::string billingURL(const Registry::State& r) {
  return r.cfg->DashboardURL("/dashboard/billing");
}

proto::Notice quotaNotice(const Registry::State& r, const store::Plan& plan) {
  std::string what = "your monthly bandwidth quota";
  if (plan.BandwidthMonthlyBytes > 0) {
    what = fmt::format("your monthly bandwidth quota ({} on the {} plan)",
                       formatBytes(plan.BandwidthMonthlyBytes), plan.Name);
  }
  proto::Notice n;
  n.Level = "error";
  n.Code = "bandwidth_exceeded";
  n.Message = fmt::format(
      "You have used up {}. Public traffic to your tunnels is blocked until the quota resets on "
      "the 1st of next month (UTC). Upgrade your plan at {}",
      what, billingURL(r));
  return n;
}

bool headerHasToken(const platform::http::Headers& h, std::string_view name,
                    std::string_view token) {
  for (std::string_view v : h.Values(name)) {
    while (!v.empty()) {
      auto comma = v.find(',');
      std::string_view piece = v.substr(0, comma);
      while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t'))
        piece.remove_prefix(1);
      while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t'))
        piece.remove_suffix(1);
      if (platform::http::EqualFold(piece, token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool isWebSocketUpgrade(const platform::http::Request& r) {
  return r.method == "GET" && headerHasToken(r.header, "Connection", "upgrade") &&
         headerHasToken(r.header, "Upgrade", "websocket");
}

namespace {
boost::asio::awaitable<void> storeErr(boost::asio::awaitable<Error> op,
                                      std::shared_ptr<Error> out) {
  *out = co_await std::move(op);
}
}  // namespace

boost::asio::awaitable<Error> awaitErr(const Context& ctx, boost::asio::awaitable<Error> op) {
  auto out = std::make_shared<Error>();
  Error e = co_await Await(ctx, storeErr(std::move(op), out));
  if (e) co_return e;
  co_return *out;
}

boost::asio::awaitable<boost::system::error_code> closeWrite(const platform::StreamPtr& s) {
  namespace asio = boost::asio;
  auto res = co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&,
                                           void(boost::system::error_code)>(
      [p = s.get()](auto handler) { p->AsyncCloseWrite(std::move(handler)); },
      asio::as_tuple(asio::use_awaitable));
  co_return std::get<0>(res);
}

}  // namespace qv::tunnel
