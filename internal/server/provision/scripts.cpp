// The embedded scripts and units, the preamble that carries a script's
// parameters as shell assignments, and the marker lines of install.sh.

#include <re2/re2.h>

#include "internal/platform/embed/embed.h"
#include "internal/platform/format/format.h"
#include "internal/server/provision/internal.h"

namespace qv::provision {

const qv::embed::FS& EmbeddedScripts();
const qv::embed::FS& EmbeddedUnits();

namespace {

// Drops a CR only where an LF follows, so "a\r\nb" becomes "a\nb" and a lone CR stays.
std::string crlf(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') continue;
    out += in[i];
  }
  return out;
}

// The name stands unquoted in the assignment, so only 1 to 40 capitals, digits or underscores may
// follow "QV_".
bool paramName(std::string_view n) {
  if (n.size() < 4 || n.size() > 43 || !n.starts_with("QV_")) return false;
  for (char c : n.substr(3)) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

// An unknown name gives an empty string, not an error; scriptInput would then return the preamble
// alone.
std::string script(std::string_view name) {
  auto data = EmbeddedScripts().ReadFile(name);
  if (!data.ok()) return "";
  return crlf(*data);
}

std::map<std::string, std::string> Units() {
  std::map<std::string, std::string> out;
  for (const auto& f : qv::embed::BuiltinFiles(EmbeddedUnits())) {
    auto data = EmbeddedUnits().ReadFile(f);
    if (data.ok()) out[f] = std::string(*data);
  }
  return out;
}

// Nothing is special between single quotes except the quote itself, which closes the string, adds
// an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

qv::Result<std::string> preamble(const std::vector<param>& params) {
  std::string out;
  for (const auto& p : params) {
    if (!paramName(p.name)) return Errorf("provision: invalid parameter name {}", Quote(p.name));
    // A shell variable cannot hold a NUL byte. The message names the parameter but leaves out its
    // value.
    if (p.value.find('\0') != std::string::npos) {
      return Errorf("provision: parameter {} contains a NUL byte", p.name);
    }
    out += p.name + "=" + shellQuote(p.value) + "\n";
  }
  return out;
}

qv::Result<std::string> scriptInput(std::string_view name, const std::vector<param>& params) {
  auto pre = preamble(params);
  if (!pre.ok()) return pre.error();
  return *pre + script(name);
}

void installMarkers::scan(std::string_view line) {
  static const RE2 errRe(R"(^::error::([\x20-\x7e]{1,300})$)");
  static const RE2 pubRe(R"(^::pubkey::([A-Za-z0-9_-]{43})$)");
  static const RE2 resRe(R"(^::result::ok version=([0-9A-Za-z.+-]{1,64}) arch=(amd64|arm64)$)");
  if (line.size() <= 2 || !line.starts_with("::")) return;
  std::string a, b;
  if (RE2::FullMatch(line, errRe, &a)) {
    // The first error wins. Secrets are replaced before the text is shortened, since a secret cut
    // in half would no longer match.
    if (!errorText) errorText = shortText(red ? red->apply(a) : a);
    return;
  }
  if (RE2::FullMatch(line, pubRe, &a)) {
    // Keeps the first two different keys, in order of arrival.
    if (pubkeys.size() < 2 && std::find(pubkeys.begin(), pubkeys.end(), a) == pubkeys.end()) {
      pubkeys.push_back(a);
    }
    return;
  }
  if (RE2::FullMatch(line, resRe, &a, &b)) {
    // Unlike the error, a later result line replaces an earlier one.
    version = a;
    arch = b;
    return;
  }
  if (line == "::prev::kept") kept = true;
}

}  // namespace qv::provision
