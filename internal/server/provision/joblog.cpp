// The job log: every line from the server or from the control server is
// cleaned (secrets replaced, escape sequences and control characters
// removed, private keys dropped) and counted against the log's limits before
// the sink stores it.

#include "internal/platform/format/text.h"
#include "internal/platform/memory/wipe.h"
#include "internal/server/provision/internal.h"

namespace qv::provision {

namespace {

// One UTF-8 character at s[i]: its code point and length; an invalid byte
// reads as U+FFFD of length 1.
std::pair<char32_t, size_t> decode(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  size_t n = 0;
  char32_t cp = 0, min = 0;
  if ((b & 0xE0) == 0xC0) {
    n = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  if (i + n > s.size()) return {0xFFFD, 1};
  for (size_t k = 1; k < n; k++) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, n};
}

void encode(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool upperContains(std::string_view s, std::string_view what) {
  std::string u(s);
  for (char& c : u) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return u.find(what) != std::string::npos;
}

}  // namespace

std::string redactor::apply(std::string_view in) const {
  std::string out(in);
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    std::string next;
    size_t pos = 0;
    while (true) {
      size_t at = out.find(s, pos);
      if (at == std::string::npos) break;
      next.append(out, pos, at - pos);
      next += "[redacted]";
      pos = at + s.size();
    }
    if (pos == 0) continue;
    next.append(out, pos, std::string::npos);
    SecureWipe(out.data(), out.size());
    out = std::move(next);
  }
  return out;
}

void redactor::wipe() {
  for (auto& s : secrets) SecureWipe(s.data(), s.size());
  secrets.clear();
}

std::string sanitize(std::string_view in) {
  enum { kText, kEscape, kCSI, kString, kStringEscape } st = kText;
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < in.size() && chars < 1000;) {
    auto [c, n] = decode(in, i);
    i += n;
    switch (st) {
      case kEscape:
        if (c == '[') {
          st = kCSI;
          continue;
        }
        if (c == 'P' || c == 'X' || c == ']' || c == '^' || c == '_') {
          st = kString;
          continue;
        }
        st = kText;
        break;  // handled as text below
      case kCSI:
        if (c < 0x20 || c > 0x3F) st = kText;
        continue;
      case kString:
        if (c == 0x07 || c == 0x9C)
          st = kText;
        else if (c == 0x1B)
          st = kStringEscape;
        continue;
      case kStringEscape:
        st = c == '\\' ? kText : kString;
        continue;
      case kText:
        break;
    }
    if (c == 0x1B) {
      st = kEscape;
    } else if (c == 0x9B) {
      st = kCSI;
    } else if (c == 0x90 || c == 0x98 || c == 0x9D || c == 0x9E || c == 0x9F) {
      st = kString;
    } else if (c == '\t') {
      out += '\t';
      chars++;
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
               (c >= 0x2066 && c <= 0x2069)) {
      // dropped
    } else {
      encode(out, c);
      chars++;
    }
  }
  return out;
}

std::string shortText(std::string_view in) {
  std::string one(in);
  for (char& c : one) {
    if (c == '\n') c = ' ';
  }
  std::string s = sanitize(one);
  size_t chars = 0, cut = std::string::npos;
  for (size_t i = 0; i < s.size();) {
    if (chars == 200) {
      cut = i;
      break;
    }
    i += decode(s, i).second;
    chars++;
  }
  if (cut != std::string::npos) s = s.substr(0, cut) + "…";
  return std::string(qv::TrimSpace(s));
}

bool dropLine(std::string_view line) { return upperContains(line, "PRIVATE KEY"); }

std::optional<std::string> jobLog::clean(std::string_view line) const {
  std::string s = red_ ? red_->apply(line) : std::string(line);
  if (dropLine(s)) return std::nullopt;
  std::string out = sanitize(s);
  SecureWipe(s.data(), s.size());
  // Removing control characters can join the halves of a secret.
  if (red_ && !red_->empty()) out = red_->apply(out);
  if (dropLine(out)) return std::nullopt;
  return out;
}

void jobLog::store(std::string_view source, std::string_view text) {
  if (full_) return;
  if (lines_ + 1 <= kMaxLogLines && bytes_ + static_cast<int64_t>(text.size()) <= kMaxLogBytes) {
    lines_++;
    bytes_ += static_cast<int64_t>(text.size());
    sink_->Log(source, text);
    return;
  }
  full_ = true;
}

void jobLog::cpText(std::string_view text) {
  auto c = clean(text);
  if (!c) return;
  std::lock_guard lk(mu_);
  store("cp", *c);
}

void jobLog::remote(std::string_view line) {
  auto c = clean(line);
  if (!c) return;
  std::string text = "> " + *c;
  std::lock_guard lk(mu_);
  if (truncated_) return;
  if (lines_ + 1 > kRemoteCutLines ||
      bytes_ + static_cast<int64_t>(text.size()) > kRemoteCutBytes) {
    truncated_ = true;
    store("cp", "… log truncated");
    return;
  }
  store("remote", text);
}

void jobLog::remoteText(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  size_t pos = 0;
  while (true) {
    size_t nl = text.find('\n', pos);
    remote(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

void jobLog::step(std::string_view name) {
  std::lock_guard lk(mu_);
  sink_->Step(name);
}

void jobLog::wipe() {
  std::lock_guard lk(mu_);
  if (red_) red_->wipe();
}

void lineReader::emit() {
  std::string_view line = buf_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.empty()) on_(line);
  buf_.clear();
}

void lineReader::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    std::string_view part = bytes.substr(0, nl);
    if (!skipping_) {
      size_t room = kMaxLineBytes - buf_.size();
      buf_.append(part.substr(0, room));
      if (part.size() >= room && buf_.size() == kMaxLineBytes && nl == std::string_view::npos) {
        // The buffer is full before the line feed: the line is its first
        // 4096 bytes, the rest of it is thrown away.
        emit();
        skipping_ = true;
      }
    }
    if (nl == std::string_view::npos) return;
    if (!skipping_) emit();
    skipping_ = false;
    bytes.remove_prefix(nl + 1);
  }
}

void lineReader::finish() {
  if (!skipping_ && !buf_.empty()) emit();
  buf_.clear();
  skipping_ = false;
}

}  // namespace qv::provision
