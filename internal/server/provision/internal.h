// The parts of a job inside the package: the job log and its line cleaning,
// the scripts and their markers, the probe report, the choice of the binary
// and the durations and sizes that messages show. Tests include this.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/server/provision/provision.h"

namespace qv::provision {

// ---- Job log ----

// Replaces the job's secrets in text. Every non-empty secret counts: a short
// password must not show either.
struct redactor {
  std::vector<std::string> secrets;
  std::string apply(std::string_view in) const;
  bool empty() const { return secrets.empty(); }
  void wipe();
};

// Terminal-safe text of one output line: escape and control sequences,
// control characters and bidirectional overrides removed, invalid UTF-8 as
// U+FFFD, at most 1000 characters.
std::string sanitize(std::string_view in);
// A text for use inside a message: one line, at most 200 characters and "…".
std::string shortText(std::string_view in);
// True when the line shows a private key.
bool dropLine(std::string_view line);

inline constexpr int kMaxLogLines = 5000;
inline constexpr int64_t kMaxLogBytes = 2097152;
inline constexpr int kRemoteCutLines = 4900;
inline constexpr int64_t kRemoteCutBytes = 2031616;
inline constexpr size_t kMaxLineBytes = 4096;

class discardSink : public Sink {
 public:
  void Log(std::string_view, std::string_view) override {}
  void Step(std::string_view) override {}
};

class jobLog {
 public:
  jobLog(Sink* sink, redactor* red) : sink_(sink), red_(red) {}
  template <class... Args>
  void cp(fmt::format_string<Args...> f, Args&&... args) {
    cpText(fmt::format(f, std::forward<Args>(args)...));
  }
  void cpText(std::string_view text);
  void remote(std::string_view line);
  void remoteText(std::string_view text);
  void step(std::string_view name);
  // Zeroes the secrets; only after the connection is closed.
  void wipe();
  const redactor& red() const { return *red_; }

 private:
  std::optional<std::string> clean(std::string_view line) const;
  void store(std::string_view source, std::string_view text);  // mu_ held

  std::mutex mu_;
  Sink* sink_;
  redactor* red_;
  int lines_ = 0;
  int64_t bytes_ = 0;
  bool truncated_ = false;
  bool full_ = false;
};

// Splits a byte stream into lines: a line ends at a line feed, longer lines
// are cut at 4096 bytes and the rest of them dropped, a final CR removed,
// empty lines skipped. Fed as bytes arrive.
class lineReader {
 public:
  explicit lineReader(std::function<void(std::string_view)> on_line) : on_(std::move(on_line)) {}
  void feed(std::string_view bytes);
  // The end of the stream: a last line without its line feed still counts.
  void finish();

 private:
  void emit();
  std::function<void(std::string_view)> on_;
  std::string buf_;
  bool skipping_ = false;
};

// ---- Scripts, parameters and markers ----

struct param {
  std::string name;
  std::string value;
};
// The embedded script with CR LF as LF; empty for an unknown name.
std::string script(std::string_view name);
// The unit texts by file name.
std::map<std::string, std::string> Units();
qv::Result<std::string> preamble(const std::vector<param>& params);
qv::Result<std::string> scriptInput(std::string_view name, const std::vector<param>& params);
// Single-quoted for sh.
std::string shellQuote(std::string_view s);

struct installMarkers {
  std::vector<std::string> pubkeys;
  std::optional<std::string> errorText;
  std::string version;
  std::string arch;
  bool kept = false;
  const redactor* red = nullptr;
  void scan(std::string_view line);
};

// ---- Probe ----

struct probeInfo {
  std::map<std::string, std::string, std::less<>> values;
  std::vector<netguard::Addr> addrs;
  std::optional<netguard::Addr> ipv6;
  std::string get(std::string_view key) const;
};
probeInfo parseProbe(const std::vector<std::string>& lines);
struct checkResult {
  std::string arch;
  std::vector<std::string> warnings;
};
qv::Result<checkResult> check(const probeInfo& p, std::string_view user,
                              const std::vector<netguard::Addr>& control);
std::string publicIPv6(const probeInfo& p);
// The warning (or empty) or the refusal.
qv::Result<std::string> checkOS(const probeInfo& p);
std::string distroText(const probeInfo& p);

// ---- Binary ----

struct binary {
  std::string path;
  std::string sha256;
  int64_t size = 0;
};
struct fileHash {
  std::string sha256;
  int64_t size = 0;
};
qv::Result<fileHash> fileSHA256(const std::string& path);
qv::Result<binary> findBinary(std::string_view dir, std::string_view version, std::string_view arch,
                              const std::string& self_exe = "/proc/self/exe");

// ---- Texts ----

std::string durationText(std::chrono::nanoseconds d);
std::string sizeText(int64_t n);

}  // namespace qv::provision
