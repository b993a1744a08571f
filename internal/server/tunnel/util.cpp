// Text and error helpers of the agent protocol's server side: field
// cleaning, the handshake's error codes and version gate, byte sizes for
// notices, host and address normalisation, and the upgrade test.
#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <vector>

#include "internal/names/names.h"
#include "internal/names/text.h"
#include "internal/platform/format/text.h"
#include "internal/platform/mux/mux.h"
#include "internal/platform/net/host.h"
#include "internal/server/config/config.h"
#include "internal/server/tunnel/errors.h"
#include "internal/server/tunnel/registry_internal.h"
#include "internal/version/semver.h"

namespace qv::tunnel {

// The limit n counts kept characters, not bytes, and dropped control characters use up none of it:
// "a\x01bc" with n = 2 gives "ab".
std::string cleanField(std::string_view s, std::size_t n) {
  s = qv::TrimSpace(s);
  std::string out;
  out.reserve(s.size());
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size() && count < n;) {
    auto [r, size] = names::internal::DecodeRune(s, i);
    // A step of at least one byte keeps the loop advancing even when the decoder reports no
    // length.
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

// Folds the mux errors listed below into one cause, so that callers need only test for
// ErrSessionClosed. The mux error lives on as message text, not as a listed cause of the result.
// Unlisted errors pass through unchanged.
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

// The first match wins, so the order of the tests matters: a Temporary error whose text mentions
// "suspended" yields "internal", because the text search comes last. A Suspended or Temporary
// whose Value is false decides nothing, and the later tests go on.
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

bool brokerAware(std::string_view client_version) {
  // Agents' texts: pre-release identifiers of semantic-version letters only.
  auto v = version::ParseSemver(client_version, version::PreRelease::kSemverLetters);
  if (!v) return false;
  // In semantic-version precedence a pre-release sorts before its release, so 0.1.0 passes this
  // gate and 0.0.9 does not. The literal must stay parseable, since the optional is dereferenced
  // untested.
  static const version::Semver kMin = *version::ParseSemver("0.1.0-dev");
  return version::CompareSemver(*v, kMin) >= 0;
}

std::string formatBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  int64_t div = 1024;
  int exp = 0;
  // For n = 1048576, m starts at 1024 and one pass makes div 1048576 and exp 1, which prints "1
  // MiB". The bound on exp keeps it inside the six unit letters.
  for (int64_t m = n / 1024; m >= 1024 && exp < 5; m /= 1024) {
    div *= 1024;
    ++exp;
  }
  std::string num = fmt::format("{:.1f}", static_cast<double>(n) / static_cast<double>(div));
  // 2048 prints as "2 KiB", while 1536 keeps its fraction as "1.5 KiB".
  if (num.size() > 2 && num.compare(num.size() - 2, 2, ".0") == 0) num.resize(num.size() - 2);
  return fmt::format("{} {}iB", num, "KMGTPE"[exp]);
}

std::string plural(int64_t n) { return n == 1 ? "" : "s"; }

std::string billingURL(const Registry::State& r) {
  return r.cfg->DashboardURL("/dashboard/billing");
}

proto::Notice quotaNotice(const Registry::State& r, const store::Plan& plan) {
  std::string what = "your monthly bandwidth quota";
  // A plan with no positive byte quota gets the wording without a figure.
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

// List elements are compared whole and without regard to case: "keep-alive, Upgrade" holds the
// token "upgrade", but "upgrade2" does not.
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
      // This ends the loop: npos + 1 wraps to 0, so remove_prefix would take nothing off and the
      // last element would be examined for ever.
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

// Turns the callback of AsyncCloseWrite into an awaitable, with as_tuple returning the error as a
// value instead of throwing it. The coroutine holds s by reference and the initiation uses its raw
// pointer, so the caller must keep s alive until the await completes.
boost::asio::awaitable<boost::system::error_code> closeWrite(const platform::StreamPtr& s) {
  namespace asio = boost::asio;
  auto res = co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&,
                                           void(boost::system::error_code)>(
      [p = s.get()](auto handler) { p->AsyncCloseWrite(std::move(handler)); },
      asio::as_tuple(asio::use_awaitable));
  co_return std::get<0>(res);
}

}  // namespace qv::tunnel
