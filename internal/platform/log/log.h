// The structured logger: a message plus typed key/value attributes, written
// as one text line (time=... level=INFO msg=... key=value) or one JSON object
// per line, filtered by a minimum level. Loggers are cheap values; With adds
// attributes (such as "component") to every record of the derived logger.
// Each record is formatted whole and handed to the sink in one write under
// the sink's lock, so lines from many threads never interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/errors/time.h"
#include "internal/platform/tasks/clock.h"

namespace qv::log {

// Levels and their numbers; records below the logger's level are dropped.
enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR"; a level between two named ones is shown
// as the lower name plus the difference ("INFO+2", "DEBUG-1").
std::string LevelString(Level l);

enum class Format { kText, kJSON };

// A typed attribute value.
class Value {
 public:
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kDuration, kTime, kError };

  Value(std::string_view s) : kind_(Kind::kString), str_(s) {}      // NOLINT: implicit by design
  Value(const char* s) : kind_(Kind::kString), str_(s ? s : "") {}  // NOLINT
  Value(const std::string& s) : kind_(Kind::kString), str_(s) {}    // NOLINT
  Value(std::string&& s) : kind_(Kind::kString), str_(std::move(s)) {}  // NOLINT
  Value(bool b) : kind_(Kind::kBool) { u_.b = b; }                      // NOLINT
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>) Value(T v)
      : kind_(Kind::kInt) {  // NOLINT
    u_.i = v;
  }
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>) Value(T v)
      : kind_(Kind::kUint) {  // NOLINT
    u_.u = v;
  }
  Value(double d) : kind_(Kind::kFloat) { u_.d = d; }  // NOLINT
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d) : kind_(Kind::kDuration) {  // NOLINT
    u_.i = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  Value(Time t) : kind_(Kind::kTime), time_(t) {}  // NOLINT
  // The error's text ("<nil>" for success).
  Value(const ::qv::Error& e)  // NOLINT
      : kind_(Kind::kError), str_(e ? e.Message() : "<nil>") {}

  Kind kind() const { return kind_; }
  const std::string& str() const { return str_; }
  int64_t int_value() const { return u_.i; }
  uint64_t uint_value() const { return u_.u; }
  double float_value() const { return u_.d; }
  bool bool_value() const { return u_.b; }
  std::chrono::nanoseconds duration_value() const { return std::chrono::nanoseconds(u_.i); }
  Time time_value() const { return time_; }

 private:
  Kind kind_;
  std::string str_;
  Time time_;
  union {
    int64_t i;
    uint64_t u;
    double d;
    bool b;
  } u_{};
};

struct Attr {
  std::string key;
  Value value;
  Attr(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}
};

// Where finished lines go. Write receives one whole line (with its newline)
// and must write it in one piece; the sinks below hold a lock for that.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Writes to a file descriptor with write(2), retrying partial writes under
// the sink's lock. Errors are dropped: logging never fails its caller.
std::shared_ptr<Sink> FdSink(int fd);
// Standard error (the default output).
std::shared_ptr<Sink> StderrSink();
// Writes to a stream the caller keeps alive; flushes after each line.
std::shared_ptr<Sink> StreamSink(std::ostream& os);

// Keeps lines in memory, for tests.
class MemorySink : public Sink {
 public:
  void Write(std::string_view line) override;
  // Everything written so far.
  std::string Contents() const;
  // The lines without their newlines.
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

struct Options {
  Level level = Level::kInfo;
  Format format = Format::kText;
  // The time of each record; the system clock when unset.
  const Clock* now = nullptr;
};

class Logger {
 public:
  // A logger that discards everything (for collaborators that were given no
  // logger).
  Logger() = default;
  Logger(std::shared_ptr<Sink> sink, Options opts);

  static Logger Discard() { return Logger(); }
  // Text form, info level, standard error.
  static Logger Default();

  // A logger whose records also carry attrs, after those already added.
  Logger With(std::initializer_list<Attr> attrs) const;
  Logger With(const std::vector<Attr>& attrs) const;
  Logger With(std::string key, Value value) const {
    return With({Attr(std::move(key), std::move(value))});
  }

  bool Enabled(Level l) const;
  Level level() const;

  void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Log(Level l, std::string_view msg, const std::vector<Attr>& attrs) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }

 private:
  struct Shared;
  Logger(std::shared_ptr<const Shared> shared, std::string prefix)
      : shared_(std::move(shared)),
        prefix_(std::make_shared<const std::string>(std::move(prefix))) {}
  void Emit(Level l, std::string_view msg, const Attr* attrs, size_t n) const;

  std::shared_ptr<const Shared> shared_;
  // The With attributes, already formatted for the logger's form.
  std::shared_ptr<const std::string> prefix_;
};

// Formatting pieces, shared with packages that build log-like lines.
// Appends s for the text form: as it is, or quoted when it is empty or holds
// a space, "=", a quote, a control character, invalid UTF-8 or a
// non-printable character.
void AppendTextString(std::string& out, std::string_view s);
// RFC 3339 in UTC with exactly three fractional digits.
void AppendTimeMillis(std::string& out, Time t);

}  // namespace qv::log
