/*
 * Converts bytes to base64 text and back for both alphabets. Encode wraps Append, which writes at
 * the end of the caller's string; Decode and DecodeBytes share the template DecodeInto and differ
 * only in the container they fill. A decode that fails midway leaves bytes in that container, so
 * both wrappers keep it local and return nullopt instead.
 */
#include "internal/platform/format/base64.h"

namespace qv::base64 {

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives a character's 6-bit value, or -1 when the chosen alphabet lacks it. '=' also gives -1,
// which is how padding in the middle of a text is refused.
int Value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

template <class Out>
bool DecodeInto(std::string_view text, Encoding enc, Strictness strictness, Out& out) {
  const bool strict = strictness == Strictness::kStrict;
  std::string filtered;
  if (!strict && text.find_first_of("\r\n") != std::string_view::npos) {
    for (char c : text) {
      if (c != '\r' && c != '\n') filtered.push_back(c);
    }
    // text now points into filtered, which is why filtered is declared outside this block.
    text = filtered;
  }
  if (enc.padded) {
    // Whole groups of four, with at most two "=" closing the last one.
    if (text.size() % 4 != 0) return false;
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
  }
  // One character alone cannot end an encoding.
  if (text.size() % 4 == 1) return false;
  out.reserve(out.size() + text.size() * 3 / 4);
  // acc keeps only the nbits bits not yet written. For "Zg" the values 25 and 32 make the bits
  // 011001 100000: the top eight are 0x66, 'f', and the four left over are zero.
  uint32_t acc = 0;
  int nbits = 0;
  for (char c : text) {
    int v = Value(c, enc.url);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      out.push_back(static_cast<typename Out::value_type>((acc >> nbits) & 0xFF));
      acc &= (1u << nbits) - 1;
    }
  }
  // Bits left over must be zero in the canonical encoding.
  return !(strict && acc != 0);
}

}  // namespace

void Append(std::string& out, std::string_view bytes, Encoding enc) {
  const char* alpha = enc.url ? kURLAlphabet : kStdAlphabet;
  const size_t n = bytes.size();
  const size_t rest = n % 3;
  size_t len = n / 3 * 4;
  // One spare byte needs 2 characters and two need 3, hence rest + 1; padding fills either group
  // up to 4.
  if (rest != 0) len += enc.padded ? 4 : rest + 1;
  size_t at = out.size();
  out.resize(at + len);
  char* p = out.data() + at;
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    *p++ = alpha[v >> 18];
    *p++ = alpha[(v >> 12) & 63];
    *p++ = alpha[(v >> 6) & 63];
    *p++ = alpha[v & 63];
  }
  if (rest != 0) {
    uint32_t v = b(i) << 16;
    if (rest == 2) v |= b(i + 1) << 8;
    *p++ = alpha[v >> 18];
    *p++ = alpha[(v >> 12) & 63];
    if (rest == 2) *p++ = alpha[(v >> 6) & 63];
    if (enc.padded) {
      *p++ = '=';
      if (rest == 1) *p++ = '=';
    }
  }
}

std::string Encode(std::string_view bytes, Encoding enc) {
  std::string out;
  Append(out, bytes, enc);
  return out;
}

std::optional<std::string> Decode(std::string_view text, Encoding enc, Strictness strictness) {
  std::string out;
  if (!DecodeInto(text, enc, strictness, out)) return std::nullopt;
  return out;
}

std::optional<std::vector<uint8_t>> DecodeBytes(std::string_view text, Encoding enc,
                                                Strictness strictness) {
  std::vector<uint8_t> out;
  if (!DecodeInto(text, enc, strictness, out)) return std::nullopt;
  return out;
}

}  // namespace qv::base64
