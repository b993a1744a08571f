/*
 * Turns header text and message bodies into the ASCII forms that mail carries. NeedsEncoding tells
 * whether a header value has to be encoded; QEncode and BEncode then cut it into words at rune
 * boundaries, while QuotedPrintable builds a body line by line. No state outlives a call.
 */
#include "internal/platform/format/base64.h"
#include "internal/platform/format/utf8.h"
#include "internal/platform/smtp/smtp.h"

namespace qv::platform::smtp {

namespace {

constexpr const char* kUpperHex = "0123456789ABCDEF";
constexpr std::size_t kMaxEncodedWord = 75;
constexpr std::size_t kQPLine = 76;

// The byte length of the rune at s[i] (1 for an invalid byte).
std::size_t runeLen(std::string_view s, std::size_t i) {
  char32_t r;
  std::size_t n = utf8::Decode(s, i, &r);
  return n == 0 ? 1 : n;
}

void appendQ(std::string& out, std::string_view chunk) {
  for (unsigned char b : chunk) {
    if (b == ' ') {
      out.push_back('_');
    } else if (b >= '!' && b <= '~' && b != '=' && b != '?' && b != '_') {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back('=');
      out.push_back(kUpperHex[b >> 4]);
      out.push_back(kUpperHex[b & 15]);
    }
  }
}

// Counts what appendQ would write. Both must apply the same test, or QEncode's words overrun their
// limit: "a é" counts 1 + 1 + 6 = 8.
std::size_t qLen(std::string_view chunk) {
  std::size_t n = 0;
  for (unsigned char b : chunk) {
    n += (b == ' ' || (b >= '!' && b <= '~' && b != '=' && b != '?' && b != '_')) ? 1 : 3;
  }
  return n;
}

}  // namespace

bool NeedsEncoding(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    std::size_t n = utf8::Decode(s, i, &r);
    // An invalid byte cannot go out as plain ASCII, so it forces encoding as well.
    if (n == 0) return true;
    if ((r < ' ' || r > '~') && r != '\t') return true;
    i += n;
  }
  return false;
}

std::string QEncode(std::string_view s) {
  const std::string head = "=?utf-8?q?";
  // 75 less the 10 characters of head and the closing "?=" leaves 63 for the payload.
  const std::size_t room = kMaxEncodedWord - head.size() - 2;
  std::string out, word;
  std::size_t used = 0;
  auto flush = [&] {
    if (!out.empty()) out.push_back(' ');
    out += head + word + "?=";
    word.clear();
    used = 0;
  };
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = runeLen(s, i);
    std::string_view rune = s.substr(i, n);
    std::size_t len = qLen(rune);
    // Closing the word before the rune is appended keeps the rune whole; used > 0 prevents an
    // empty word.
    if (used + len > room && used > 0) flush();
    appendQ(word, rune);
    used += len;
    i += n;
  }
  // Empty input still yields one word, without payload.
  if (used > 0 || out.empty()) flush();
  return out;
}

std::string BEncode(std::string_view s) {
  const std::string head = "=?utf-8?b?";
  // Base64 of at most this many bytes fits one word.
  const std::size_t max_bytes = (kMaxEncodedWord - head.size() - 2) / 4 * 3;
  std::string out;
  std::size_t start = 0, i = 0;
  auto flush = [&](std::size_t end) {
    if (!out.empty()) out.push_back(' ');
    out += head + base64::Encode(s.substr(start, end - start), base64::kStd) + "?=";
    start = end;
  };
  while (i < s.size()) {
    std::size_t n = runeLen(s, i);
    // The word ends before the rune at i, which then opens the next one.
    if (i + n - start > max_bytes && i > start) flush(i);
    i += n;
  }
  if (i > start || out.empty()) flush(i);
  return out;
}

// A port of the usual quoted-printable writer: a line buffer of at most 76
// characters, soft breaks ("=" CR LF) before it overflows, blanks that end a
// line encoded so that transports cannot strip them.
std::string QuotedPrintable(std::string_view text) {
  std::string out;
  std::string line;
  bool cr = false;
  auto flushLine = [&] {
    out += line;
    line.clear();
  };
  auto insertCRLF = [&] {
    line += "\r\n";
    flushLine();
  };
  auto softBreak = [&] {
    line.push_back('=');
    insertCRLF();
  };
  auto encode = [&](unsigned char b) {
    // line never exceeds 75 characters, so the unsigned subtraction cannot wrap. From 73 on, an
    // escape no longer fits beside the closing "=".
    if (kQPLine - 1 - line.size() < 3) softBreak();
    line.push_back('=');
    line.push_back(kUpperHex[b >> 4]);
    line.push_back(kUpperHex[b & 15]);
  };
  auto checkLastByte = [&] {
    if (line.empty()) return;
    unsigned char b = static_cast<unsigned char>(line.back());
    if (b == ' ' || b == '\t') {
      line.pop_back();
      encode(b);
    }
  };
  auto literal = [&](unsigned char b) {
    if (b == '\n' || b == '\r') {
      // The LF of a CR LF pair: its CR already wrote the line end. A lone CR or LF becomes CR LF
      // too.
      if (cr && b == '\n') {
        cr = false;
        return;
      }
      cr = b == '\r';
      checkLastByte();
      insertCRLF();
      return;
    }
    // Column 76 is kept for the "=" of a soft break.
    if (line.size() == kQPLine - 1) softBreak();
    line.push_back(static_cast<char>(b));
    cr = false;
  };
  for (unsigned char b : text) {
    if ((b >= '!' && b <= '~' && b != '=') || b == ' ' || b == '\t' || b == '\n' || b == '\r') {
      literal(b);
    } else {
      encode(b);
      cr = false;
    }
  }
  // Text may end in a blank without a newline, which literal has not checked.
  checkLastByte();
  flushLine();
  return out;
}

}  // namespace qv::platform::smtp
