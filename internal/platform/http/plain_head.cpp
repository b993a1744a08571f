#include "internal/platform/http/plain_head.h"

#include <bit>
#include <cstring>

#include "internal/platform/http/headers.h"

namespace qv::platform::http::detail {

namespace {

// Field names: the token characters, as Beast's parser takes them, walked
// with one table step per byte that both checks a name and tells whether it
// is canonical (a letter upper case at the start and after each "-", lower
// case elsewhere). The states: at a word's start, inside a word, not
// canonical, and the end (a byte outside the token set).
enum NameState : unsigned char { kWordStart = 0, kInWord, kNotCanonical, kNameEnd };
constexpr std::array<std::array<unsigned char, 256>, 3> kNameSteps = [] {
  constexpr std::array<bool, 256> token = AlnumAnd("!#$%&'*+-.^_`|~");
  std::array<std::array<unsigned char, 256>, 3> t{};
  for (int s = 0; s < 3; ++s) {
    for (int c = 0; c < 256; ++c) {
      const bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z';
      unsigned char next;
      if (!token[c]) {
        next = kNameEnd;
      } else if (s == kNotCanonical) {
        next = kNotCanonical;
      } else if (c == '-') {
        next = kWordStart;
      } else if (s == kWordStart ? lower : upper) {
        next = kNotCanonical;
      } else {
        next = kInWord;
      }
      t[s][c] = next;
    }
  }
  return t;
}();

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether a byte may stand in a reason phrase or a field value before its
// CR: HTAB, SP, the visible characters and obs-text. Beast refuses the
// other controls (or ends the line at a CR), so a line holding one is left
// to it.
bool IsText(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// Request-target bytes, as Beast's parser takes them: anything but the
// controls, SP and DEL.
constexpr std::array<bool, 256> kTargetChars = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c > 0x20 && c != 0x7f;
  return t;
}();

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

std::uint64_t Load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The flags (the top bit of each byte) of the bytes of w that are not text
// before a line's end: the controls (CR and HTAB among them) and DEL. Exact
// for every byte: no sum below leaves its byte.
std::uint64_t ControlBytes(std::uint64_t w) {
  const std::uint64_t x = w & ~kHigh;
  return (~(x + kOnes * 0x60) | (x + kOnes)) & ~w & kHigh;
}

// The flags of the bytes of x (top bits clear) from lo to hi.
constexpr std::uint64_t InRange(std::uint64_t x, unsigned char lo, unsigned char hi) {
  return (x + kOnes * (0x80 - lo)) & ~(x + kOnes * (0x7f - hi)) & kHigh;
}

// The byte a flag of ControlBytes or InRange stands for (the words are
// read in memory order, lowest address in the lowest byte).
static_assert(std::endian::native == std::endian::little);
std::size_t FirstFlagged(std::uint64_t m) { return static_cast<std::size_t>(std::countr_zero(m)) >> 3; }

// The index of the CR that ends the line of text bytes from i, or npos
// when another byte comes first or the line does not end in buf with CR
// LF. One pass a word at a time finds the CR and checks the bytes before
// it: a word of text alone passes with one test, a tab is stepped over.
std::size_t LineEnd(std::string_view buf, std::size_t i) {
  constexpr auto npos = std::string_view::npos;
  const char* p = buf.data();
  const std::size_t n = buf.size();
  for (; i + 8 <= n; i += 8) {
    for (std::uint64_t m = ControlBytes(Load8(p + i)); m != 0; m &= m - 1) {
      const std::size_t at = i + FirstFlagged(m);
      if (p[at] == '\r') return at + 1 < n && p[at + 1] == '\n' ? at : npos;
      if (p[at] != '\t') return npos;
    }
  }
  for (; i < n; ++i) {
    if (p[i] == '\r') return i + 1 < n && p[i + 1] == '\n' ? i : npos;
    if (!IsText(static_cast<unsigned char>(p[i]))) return npos;
  }
  return npos;
}

// The end of the field name from i (the first byte that is not a token
// byte), and in *canonical whether the name is in its canonical form, as
// the walk over kNameSteps tells. Names of letters, digits and "-" alone
// (nearly all) ending in ":" are read a word at a time: a letter at a
// word's start (the name's first byte, or one after "-") must be upper
// case, every other letter lower case. Any other name, or one that runs
// too near the end of buf for a word, takes the walk.
std::size_t NameEnd(std::string_view buf, std::size_t i, bool* canonical) {
  const char* p = buf.data();
  const std::size_t n = buf.size();
  const std::size_t name_at = i;
  bool canon = true;
  std::uint64_t starts = 0x80;  // the word-start flag carried into the next word
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t w = Load8(p + i);
    const std::uint64_t x = w & ~kHigh;
    const std::uint64_t upper = InRange(x, 'A', 'Z') & ~w;
    const std::uint64_t lower = InRange(x, 'a', 'z') & ~w;
    const std::uint64_t dash = InRange(x, '-', '-') & ~w;
    const std::uint64_t simple = upper | lower | dash | (InRange(x, '0', '9') & ~w);
    const std::uint64_t rest = ~simple & kHigh;
    // The bytes before the first one that is not simple.
    const std::uint64_t before = rest == 0 ? ~std::uint64_t{0} : (rest & (0 - rest)) - 1;
    const std::uint64_t word_starts = (dash << 8) | starts;
    if (((upper & ~word_starts) | (lower & word_starts)) & before) canon = false;
    if (rest != 0) {
      i += FirstFlagged(rest);
      if (p[i] != ':') break;
      *canonical = canon;
      return i;
    }
    starts = dash >> 56;
  }
  unsigned char state = kWordStart;
  for (i = name_at; i < n; ++i) {
    const unsigned char next = kNameSteps[state][static_cast<unsigned char>(p[i])];
    if (next == kNameEnd) break;
    state = next;
  }
  *canonical = state != kNotCanonical;
  return i;
}

// Whether a field name (token characters only) is lower, ignoring case: a
// token byte ORed with 0x20 is a lower-case letter or "-" only when it is
// that letter in either case or "-" itself. Compared a word at a time,
// the last word overlapping the first (lower is 8 to 16 bytes long).
bool NameIs(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  const std::size_t n = name.size();
  const std::uint64_t fold = kOnes * 0x20;
  return ((Load8(name.data()) | fold) == Load8(lower.data())) &&
         ((Load8(name.data() + n - 8) | fold) == Load8(lower.data() + n - 8));
}

// Whether a field name is Host in any case: as in NameIs, a token byte
// ORed with 0x20 is a letter of "host" only when it is that letter.
bool NameIsHost(std::string_view name) {
  if (name.size() != 4) return false;
  std::uint32_t w;
  std::memcpy(&w, name.data(), 4);
  std::uint32_t host;
  std::memcpy(&host, "host", 4);
  return (w | 0x20202020u) == host;
}

// Reads the field lines from *at up to and with the head's blank line into
// *out; *at is then the head's end. False when a line is not in the plain
// form or the head does not end in buf. The fields whose meaning Beast's
// parser takes up are read in their plain forms only.
bool ReadFields(std::string_view buf, std::size_t* at, PlainFields* out) {
  constexpr auto npos = std::string_view::npos;
  out->field_count = 0;
  out->content_length.reset();
  out->host_count = 0;
  out->conn_close = out->conn_keep_alive = false;
  const std::size_t n = buf.size();
  std::size_t i = *at;
  for (;;) {
    if (i + 1 >= n) return false;  // the head goes on past what is here
    if (buf[i] == '\r') {
      if (buf[i + 1] != '\n') return false;
      *at = i + 2;
      return true;
    }
    const std::size_t name_at = i;
    bool canonical;
    i = NameEnd(buf, i, &canonical);
    if (i == name_at || i >= n || buf[i] != ':') return false;
    std::string_view name = buf.substr(name_at, i - name_at);
    ++i;
    while (i < n && (buf[i] == ' ' || buf[i] == '\t')) ++i;
    const std::size_t value_at = i;
    const std::size_t eol = LineEnd(buf, i);
    if (eol == npos) return false;
    // A line that goes on in the next one (obsolete folding) is the full
    // parser's; so is a head whose end is not here yet.
    if (eol + 2 >= n || buf[eol + 2] == ' ' || buf[eol + 2] == '\t') return false;
    std::size_t value_end = eol;
    while (value_end > value_at && (buf[value_end - 1] == ' ' || buf[value_end - 1] == '\t')) {
      --value_end;
    }
    std::string_view value = buf.substr(value_at, value_end - value_at);
    i = eol + 2;

    bool host = false;
    switch (name.size()) {
      case 4:
        host = NameIsHost(name);
        out->host_count += host ? 1 : 0;
        break;
      case 7:
        if (EqualFold(name, "upgrade")) return false;
        break;
      case 10:
        if (NameIs(name, "connection")) {
          if (EqualFold(value, "close")) {
            out->conn_close = true;
          } else if (EqualFold(value, "keep-alive")) {
            out->conn_keep_alive = true;
          } else {
            return false;
          }
        }
        break;
      case 14:
        if (NameIs(name, "content-length")) {
          if (out->content_length || value.empty() || value.size() > 19) return false;
          std::uint64_t v = 0;
          for (char c : value) {
            if (!IsDigit(c)) return false;
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
          }
          out->content_length = v;
        }
        break;
      case 16:
        if (NameIs(name, "proxy-connection")) return false;
        break;
      case 17:
        if (NameIs(name, "transfer-encoding")) return false;
        break;
      default:
        break;
    }
    if (out->field_count == PlainFields::kMaxFields) return false;
    out->fields[out->field_count++] = {static_cast<std::uint32_t>(name_at),
                                       static_cast<std::uint32_t>(name.size()),
                                       static_cast<std::uint32_t>(value_at),
                                       static_cast<std::uint32_t>(value.size()),
                                       canonical,
                                       host};
  }
}

}  // namespace

bool ReadPlainResponseHead(std::string_view buf, bool head_req, std::size_t limit,
                           ResponseHead* out) {
  if (buf.size() > UINT32_MAX) return false;
  // "HTTP/1.x NNN " and the reason up to CR LF.
  if (buf.size() < 13 || !buf.starts_with("HTTP/1.") || (buf[7] != '0' && buf[7] != '1') ||
      buf[8] != ' ' || !IsDigit(buf[9]) || !IsDigit(buf[10]) || !IsDigit(buf[11]) ||
      buf[12] != ' ') {
    return false;
  }
  out->version = 10 + (buf[7] - '0');
  out->status = (buf[9] - '0') * 100 + (buf[10] - '0') * 10 + (buf[11] - '0');
  std::size_t eol = LineEnd(buf, 13);
  if (eol == std::string_view::npos) return false;
  out->reason = buf.substr(13, eol - 13);
  std::size_t i = eol + 2;
  if (!ReadFields(buf, &i, out)) return false;
  if (i > limit) return false;  // the full parser refuses it
  out->head_len = i;

  if (head_req || out->status / 100 == 1 || out->status == 204 || out->status == 304) {
    out->body_length = 0;
  } else if (out->content_length) {
    out->body_length = *out->content_length;
  } else {
    return false;  // a body that runs until the close
  }
  out->keep_alive = out->version == 11 ? !out->conn_close : out->conn_keep_alive;
  return true;
}

bool ReadPlainRequestHead(std::string_view buf, RequestHead* out) {
  if (buf.size() > UINT32_MAX) return false;
  const std::size_t n = buf.size();
  // method SP target SP "HTTP/1.x" CR LF
  std::size_t i = 0;
  // A method is a token: the name walk's "not canonical" state stays there
  // for every token byte.
  while (i < n && kNameSteps[kNotCanonical][static_cast<unsigned char>(buf[i])] != kNameEnd) ++i;
  if (i == 0 || i >= n || buf[i] != ' ') return false;
  out->method = buf.substr(0, i);
  const std::size_t target_at = ++i;
  while (i < n && kTargetChars[static_cast<unsigned char>(buf[i])]) ++i;
  if (i == target_at || i >= n || buf[i] != ' ') return false;
  out->target = buf.substr(target_at, i - target_at);
  ++i;
  std::string_view v = buf.substr(i, 10);
  if (v.size() < 10 || !v.starts_with("HTTP/1.") || (v[7] != '0' && v[7] != '1') || v[8] != '\r' ||
      v[9] != '\n') {
    return false;
  }
  out->version = 10 + (v[7] - '0');
  i += 10;
  if (!ReadFields(buf, &i, out)) return false;
  if (out->content_length) return false;  // a body: the parser keeps its framing
  out->head_len = i;
  out->keep_alive = out->version == 11 ? !out->conn_close : out->conn_keep_alive;
  return true;
}

}  // namespace qv::platform::http::detail
