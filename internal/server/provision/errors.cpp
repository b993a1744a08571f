// The errors that install jobs show staff, and the texts of durations and
// sizes inside their messages.

#include <fmt/format.h>

#include "internal/platform/format/format.h"
#include "internal/server/config/config.h"
#include "internal/server/provision/internal.h"

namespace qv::provision {

const qv::Error ErrInterrupted = qv::Error::New("provision: interrupted");
const qv::Error ErrTooManyInstalls =
    qv::Error::New("provision: too many installations are waiting");
const qv::Error ErrRunnerClosed = qv::Error::New("provision: runner closed");
const qv::Error ErrJobQueued = qv::Error::New("provision: job already queued or running");

// The message is kept twice: inside the typed Error, where Message finds it, and as the text of
// the qv::Error.
qv::Error Fail(std::string message, qv::Error cause) {
  // Copied before the move below, which may leave message empty.
  std::string text = message;
  return qv::Error::Typed(Error{std::move(message)}, std::move(text), std::move(cause));
}

// A non-empty Error text wins over the sentinel checks, so a Fail that wraps an interruption shows
// its own message. Errors matched by nothing here get a general sentence, without their details.
std::string Message(const qv::Error& err) {
  if (!err) return "";
  if (const auto* e = As<Error>(err); e != nullptr && !e->Message.empty()) return e->Message;
  if (Is(err, ErrInterrupted) || Is(err, ErrCanceled) || Is(err, ErrRunnerClosed)) {
    return "Interrupted by a control server shutdown; run Reinstall.";
  }
  if (Is(err, ErrDeadlineExceeded)) return "The installation did not finish in time.";
  if (Is(err, ErrTooManyInstalls)) {
    return "Too many installations are waiting; try again in a few minutes.";
  }
  return "The installation failed.";
}

// Whole minutes are given as minutes, so 120 s is "2 minutes" but 90 s is "90 seconds". Fractions
// of a second are cut off from one second upwards: 2.5 s gives "2 seconds".
std::string durationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d >= minutes(1) && d % minutes(1) == nanoseconds(0)) {
    auto m = duration_cast<minutes>(d).count();
    return m == 1 ? "1 minute" : fmt::format("{} minutes", m);
  }
  if (d >= seconds(1)) return fmt::format("{} seconds", duration_cast<seconds>(d).count());
  return FormatDuration(d);
}

// Units are binary: 1536 gives "1.5 KiB".
std::string sizeText(int64_t n) {
  if (n < 1024) return fmt::format("{} bytes", n);
  if (n < 1048576) return fmt::format("{:.1f} KiB", static_cast<double>(n) / 1024);
  return fmt::format("{:.1f} MiB", static_cast<double>(n) / 1048576);
}

std::string ControlURL(const config::Config& cfg) {
  std::string u = cfg.AgentURL();
  constexpr std::string_view kSuffix = "/_quorvane/tunnel";
  // Swaps the tunnel path for the node path; a URL without that ending just gets the node path
  // appended.
  if (u.ends_with(kSuffix)) u.resize(u.size() - kSuffix.size());
  return u + "/_quorvane/node";
}

}  // namespace qv::provision
