// Formatting of log records in the text and JSON forms, and the sinks.
#include "internal/platform/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <ostream>

#include "internal/platform/format/format.h"
#include "internal/platform/format/utf8.h"
#include "internal/platform/json/json.h"

namespace qv::log {

// Names the nearest named level at or below l and adds the distance: 2 gives "INFO+2" and 5 gives
// "WARN+1". Below DEBUG the distance is negative, so -6 gives "DEBUG-2".
std::string LevelString(Level l) {
  auto n = static_cast<int>(l);
  auto named = [&](const char* name, int base) {
    std::string s = name;
    if (n != base) s += fmt::format("{:+d}", n - base);
    return s;
  };
  // The bases passed here must equal the values of the enumerators, or a plain level would be
  // printed with an offset.
  if (n < static_cast<int>(Level::kInfo)) return named("DEBUG", -4);
  if (n < static_cast<int>(Level::kWarn)) return named("INFO", 0);
  if (n < static_cast<int>(Level::kError)) return named("WARN", 4);
  return named("ERROR", 8);
}

// ---- Text form ---------------------------------------------------------------

namespace {

bool NeedsQuoting(std::string_view s) {
  // An empty string is quoted so that the field shows a value, "", and not a bare "key=".
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // A backslash alone stays bare; blanks, "=", quotes and control
      // characters (DEL included) force quoting.
      if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7F) return true;
      ++i;
      continue;
    }
    char32_t r = 0;
    size_t n = utf8::Decode(s, i, &r);
    // A failed decode forces quoting, and returning here on n == 0 also keeps the loop from
    // standing still. A genuine U+FFFD in the text is quoted too.
    if (n == 0 || r == 0xFFFD || utf8::IsSpace(r) || !IsPrint(r)) return true;
    i += n;
  }
  return false;
}

}  // namespace

void AppendTextString(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

// The time is cut to whole milliseconds, not rounded, so 999999999 ns gives .999 and cannot spill
// into the next second.
void AppendTimeMillis(std::string& out, Time t) {
  // FormatTime writes "YYYY-MM-DDTHH:MM:SS[.f]Z" with trailing zeros of the
  // fraction dropped; the log form always has exactly three digits.
  std::string full = json::FormatTime(Time::FromUnix(t.Unix(), t.Nanosecond() / 1000000 * 1000000));
  // A view into full, which must stay alive until the last append.
  std::string_view base(full);
  base.remove_suffix(1);  // "Z"
  char frac[3] = {'0', '0', '0'};
  if (size_t dot = base.find('.'); dot != std::string_view::npos) {
    std::string_view f = base.substr(dot + 1);
    // Digits fill from the left over the zeros: 120 ms arrives as "12" and leaves "120", and a
    // time on a whole second has no dot and keeps "000".
    for (size_t k = 0; k < f.size() && k < 3; ++k) frac[k] = f[k];
    base = base.substr(0, dot);
  }
  out.append(base);
  out.push_back('.');
  out.append(frac, 3);
  out.push_back('Z');
}

namespace {

void AppendTextValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
    case Value::Kind::kError:
      AppendTextString(out, v.str());
      break;
    case Value::Kind::kInt:
      json::detail::AppendInt(out, v.int_value());
      break;
    case Value::Kind::kUint:
      json::detail::AppendUint(out, v.uint_value());
      break;
    case Value::Kind::kFloat:
      // AppendDouble reports false for values without a JSON number, and the text form then writes
      // them unquoted through fmt.
      if (!json::AppendDouble(out, v.float_value())) out.append(fmt::format("{}", v.float_value()));
      break;
    case Value::Kind::kBool:
      out.append(v.bool_value() ? "true" : "false");
      break;
    case Value::Kind::kDuration:
      out.append(FormatDuration(v.duration_value()));
      break;
    case Value::Kind::kTime:
      AppendTimeMillis(out, v.time_value());
      break;
  }
}

void AppendJSONValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
    case Value::Kind::kError:
      json::AppendString(out, v.str(), false);
      break;
    case Value::Kind::kInt:
      json::detail::AppendInt(out, v.int_value());
      break;
    case Value::Kind::kUint:
      json::detail::AppendUint(out, v.uint_value());
      break;
    case Value::Kind::kFloat:
      // NaN and infinities have no JSON number; write them as text.
      if (!json::AppendDouble(out, v.float_value()))
        json::AppendString(out, fmt::format("{}", v.float_value()), false);
      break;
    case Value::Kind::kBool:
      out.append(v.bool_value() ? "true" : "false");
      break;
    case Value::Kind::kDuration:
      // A duration is a bare integer here, whereas the text form writes it through FormatDuration.
      json::detail::AppendInt(out, v.int_value());
      break;
    case Value::Kind::kTime:
      out.push_back('"');
      // Uses the time's own precision, unlike the text form, which is fixed at three digits.
      // AppendTime adds no quotes, so they are written around it.
      json::AppendTime(out, v.time_value());
      out.push_back('"');
      break;
  }
}

// Puts the separator in front, so attributes can be joined to a message or to each other without
// knowing what follows. Logger::With relies on this to build its prefix.
void AppendAttr(std::string& out, Format f, const Attr& a) {
  if (f == Format::kText) {
    out.push_back(' ');
    AppendTextString(out, a.key);
    out.push_back('=');
    AppendTextValue(out, a.value);
  } else {
    out.push_back(',');
    json::AppendString(out, a.key, false);
    out.push_back(':');
    AppendJSONValue(out, a.value);
  }
}

// ---- Sinks -----------------------------------------------------------------

class FdSinkImpl : public Sink {
 public:
  explicit FdSinkImpl(int fd) : fd_(fd) {}
  void Write(std::string_view line) override {
    // Held for the whole loop, because one line may take several writes and another thread's line
    // must not land between them.
    std::lock_guard lk(mu_);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      // write may take fewer bytes than asked, so the loop moves on by n. An interrupted call is
      // repeated; on other errors the rest of the line is dropped and the caller is not told.
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  std::mutex mu_;
};

class StreamSinkImpl : public Sink {
 public:
  explicit StreamSinkImpl(std::ostream& os) : os_(os) {}
  void Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    os_.write(line.data(), static_cast<std::streamsize>(line.size()));
    // Flushes after each line, so a record reaches the stream's target without waiting for a full
    // buffer.
    os_.flush();
  }

 private:
  // Held by reference, so the stream must outlive the sink and every logger that shares it.
  std::ostream& os_;
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<Sink> FdSink(int fd) { return std::make_shared<FdSinkImpl>(fd); }

std::shared_ptr<Sink> StderrSink() {
  // One sink for the whole process, so loggers on standard error share one lock. Separate
  // FdSink(2) calls would each have their own and could mix partial writes.
  static const std::shared_ptr<Sink> sink = FdSink(2);
  return sink;
}

std::shared_ptr<Sink> StreamSink(std::ostream& os) { return std::make_shared<StreamSinkImpl>(os); }

void MemorySink::Write(std::string_view line) {
  std::lock_guard lk(mu_);
  buf_.append(line);
}

std::string MemorySink::Contents() const {
  std::lock_guard lk(mu_);
  return buf_;
}

std::vector<std::string> MemorySink::Lines() const {
  // Works on a copy, so the lock is released before the splitting starts.
  std::string all = Contents();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < all.size()) {
    size_t nl = all.find('\n', start);
    // A last piece without a newline still counts as a line: "a\nb" gives "a" and "b", and "a\n"
    // gives just "a".
    if (nl == std::string::npos) nl = all.size();
    lines.push_back(all.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// ---- Logger ------------------------------------------------------------------

struct Logger::Shared {
  std::shared_ptr<Sink> sink;
  Options opts;
};

Logger::Logger(std::shared_ptr<Sink> sink, Options opts) {
  // Leaves shared_ null, which is the mark of a discarding logger; the other methods test it
  // before using the sink or options.
  if (!sink) return;  // discards
  auto s = std::make_shared<Shared>();
  s->sink = std::move(sink);
  s->opts = std::move(opts);
  shared_ = std::move(s);
  // Set whenever shared_ is, since With and Emit dereference it without a check.
  prefix_ = std::make_shared<const std::string>();
}

Logger Logger::Default() { return Logger(StderrSink(), Options{}); }

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  if (!shared_) return *this;
  // Attributes are formatted once here and reused for each record. The copy leaves this logger's
  // own prefix unchanged, and the new logger shares its sink and options.
  std::string prefix = *prefix_;
  for (const Attr& a : attrs) AppendAttr(prefix, shared_->opts.format, a);
  return Logger(shared_, std::move(prefix));
}

Logger Logger::With(const std::vector<Attr>& attrs) const {
  if (!shared_) return *this;
  std::string prefix = *prefix_;
  for (const Attr& a : attrs) AppendAttr(prefix, shared_->opts.format, a);
  return Logger(shared_, std::move(prefix));
}

bool Logger::Enabled(Level l) const {
  return shared_ && static_cast<int>(l) >= static_cast<int>(shared_->opts.level);
}

// A discarding logger reports kError, although Enabled is false for it at every level.
Level Logger::level() const { return shared_ ? shared_->opts.level : Level::kError; }

void Logger::Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(l)) return;
  Emit(l, msg, attrs.begin(), attrs.size());
}

void Logger::Log(Level l, std::string_view msg, const std::vector<Attr>& attrs) const {
  if (!Enabled(l)) return;
  Emit(l, msg, attrs.data(), attrs.size());
}

// Callers must have checked Enabled, which also proves that shared_ is set. Attributes from With
// come before those of the call.
void Logger::Emit(Level l, std::string_view msg, const Attr* attrs, size_t n) const {
  const Options& o = shared_->opts;
  Time now = (o.now ? *o.now : SystemClock()).Now();
  std::string line;
  line.reserve(128 + msg.size() + prefix_->size());
  if (o.format == Format::kText) {
    line.append("time=");
    AppendTimeMillis(line, now);
    line.append(" level=");
    line.append(LevelString(l));
    line.append(" msg=");
    AppendTextString(line, msg);
  } else {
    line.append("{\"time\":\"");
    json::AppendTime(line, now);
    line.append("\",\"level\":\"");
    line.append(LevelString(l));
    line.append("\",\"msg\":");
    json::AppendString(line, msg, false);
  }
  // Goes in as is, because it was built in this logger's format and starts with its own separator
  // when not empty.
  line.append(*prefix_);
  for (size_t i = 0; i < n; ++i) AppendAttr(line, o.format, attrs[i]);
  if (o.format == Format::kJSON) line.push_back('}');
  line.push_back('\n');
  // The full line, newline included, goes out in a single call, so a sink's lock is enough to keep
  // records whole.
  shared_->sink->Write(line);
}

}  // namespace qv::log
