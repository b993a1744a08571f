/*
 * Turns a request's buffered body into a Form of plain values and files. Request::BodyForm returns
 * the kept form or calls ParseBodyForm, which chooses between the URL-encoded and the multipart
 * parser by Content-Type. ParseMediaType reads both that header and the Content-Disposition of the
 * parts, so both follow the same token and quoting rules. File parts that do not fit the memory
 * budget go through writeTemp, and the Form then owns their paths until its destructor unlinks
 * them. A parse that fails returns an error and no partial form.
 */
#include "internal/platform/http/form.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/platform/format/text.h"

namespace qv::platform::http {

const Error ErrNotMultipart = Error::New("http: request Content-Type isn't multipart/form-data");
const Error ErrNotForm = Error::New("http: not a form body");

namespace {

// Field values beyond the file budget: as much again may be held for plain
// fields, so that a form of many small fields still parses.
constexpr std::size_t kExtraValueBytes = 10u << 20;

const Error ErrMultipartMalformed = Error::New("multipart: malformed body");
const Error ErrMultipartTooLarge = Error::New("multipart: message too large");

// The range check has to come first: strchr also matches the terminating NUL, so a zero byte would
// otherwise count as a listed separator.
bool isFormTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

// Reads a token at the start of s (advancing it).
std::string_view takeToken(std::string_view& s) {
  // Stops at the first non-token character, so the result is empty when s starts with one; callers
  // treat that as malformed.
  std::size_t n = 0;
  while (n < s.size() && isFormTokenChar(static_cast<unsigned char>(s[n]))) ++n;
  std::string_view t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

// A token or a quoted string (advancing s); nullopt when malformed.
std::optional<std::string> takeValue(std::string_view& s) {
  if (s.empty() || s.front() != '"') {
    std::string_view t = takeToken(s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  // Quoted form: a backslash makes the next character literal, so "a\"b" in quotes yields a"b.
  // Reaching the end without a closing quote is malformed, and s is then left where it was.
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < s.size()) c = s[++i];
    out.push_back(c);
  }
  return std::nullopt;
}

// Part headers: "Key: value" lines up to the empty line.
std::optional<Headers> parsePartHeaders(std::string_view block) {
  Headers h;
  while (!block.empty()) {
    auto eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    // The block ends before the blank line, so its last header has no CRLF of its own and is taken
    // whole.
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    if (line.empty()) continue;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view key = line.substr(0, colon);
    // A folded continuation line begins with a blank, so it fails here or, without a colon, at the
    // check above.
    for (unsigned char c : key) {
      if (!isFormTokenChar(c)) return std::nullopt;
    }
    h.Add(key, qv::TrimOWS(line.substr(colon + 1)));
  }
  return h;
}

// Returns the path of a new file holding data; the caller has to unlink it. The write loop
// continues after a short write and retries on EINTR.
Result<std::string> writeTemp(std::string_view data) {
  const char* dir = std::getenv("TMPDIR");
  std::string tmpl = fmt::format("{}/qv-form-XXXXXX", dir && *dir ? dir : "/tmp");
  // mkstemp replaces the X's in place, so from here on tmpl is the real file name.
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return Errorf("http: form temporary file: {}", std::strerror(errno));
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is built before close and unlink, which may change errno.
      Error e = Errorf("http: form temporary file: {}", std::strerror(errno));
      ::close(fd);
      ::unlink(tmpl.c_str());
      return e;
    }
    off += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    ::unlink(tmpl.c_str());
    return Errorf("http: form temporary file: {}", std::strerror(errno));
  }
  return tmpl;
}

}  // namespace

std::optional<MediaType> ParseMediaType(std::string_view value) {
  std::string_view s = qv::TrimOWS(value);
  std::string_view head = s.substr(0, s.find(';'));
  s.remove_prefix(head.size());
  head = qv::TrimOWS(head);
  auto slash = head.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view major = head.substr(0, slash), minor = head.substr(slash + 1);
  // takeToken advances its argument, so it works on copies. Comparing lengths shows that the whole
  // half is a token: for "a/b/c" the minor part is "b/c", its token is "b", and 1 != 3 refuses it.
  std::string_view mj = major, mn = minor;
  if (takeToken(mj).size() != major.size() || major.empty()) return std::nullopt;
  if (takeToken(mn).size() != minor.size() || minor.empty()) return std::nullopt;
  MediaType mt;
  mt.type = qv::ToLowerASCII(head);
  while (!s.empty()) {
    // Each round must start at a ";", so "a=1 b=2" fails on the "b" left over after the first
    // value.
    if (s.front() != ';') return std::nullopt;
    s.remove_prefix(1);
    s = qv::TrimOWS(s);
    if (s.empty()) break;  // a trailing ";" is tolerated
    std::string_view key = takeToken(s);
    if (key.empty() || s.empty() || s.front() != '=') return std::nullopt;
    s.remove_prefix(1);
    auto v = takeValue(s);
    if (!v) return std::nullopt;
    std::string k = qv::ToLowerASCII(key);
    // Names are compared after lower-casing, so "A=1; a=2" is a duplicate too.
    if (mt.params.count(k)) return std::nullopt;  // duplicate parameter
    mt.params.emplace(std::move(k), std::move(*v));
    s = qv::TrimOWS(s);
  }
  return mt;
}

Result<std::string> FormFile::ReadAll() const {
  // Content in memory is returned as a copy; the file is opened afresh on each call, so repeated
  // reads all start at the beginning.
  if (!OnDisk()) return data;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("http: open form file: {}", std::strerror(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = Errorf("http: read form file: {}", std::strerror(errno));
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Form::~Form() {
  // Form cannot be copied, so each temporary file has one owner. This also runs when
  // ParseMultipart gives up midway, which removes the files already written for earlier parts.
  for (const auto& f : files) {
    if (f.OnDisk()) ::unlink(f.path.c_str());
  }
}

Result<QueryValues> parseQueryPairs(std::string_view q, bool strict) {
  QueryValues out;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    // Checked before decoding, so an escaped semicolon (%3B) in a value is accepted.
    if (strict && part.find(';') != std::string_view::npos) {
      return Error::New("http: invalid semicolon separator in form");
    }
    // Only the first "=" splits: "x=a=b" gives "x" and "a=b", and a bare "x" gets an empty value.
    // Decoding after the split keeps an escaped "&" or "=" as data.
    auto eq = part.find('=');
    auto k = Unescape(part.substr(0, eq), true);
    auto v =
        Unescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    if (!k || !v) {
      // At most 64 bytes of the pair are quoted, which bounds the message for a huge body.
      if (strict) return Errorf("http: invalid escape in form: {}", part.substr(0, 64));
      continue;
    }
    out.Add(std::move(*k), std::move(*v));
  }
  return out;
}

Result<QueryValues> ParseURLEncoded(std::string_view q) { return parseQueryPairs(q, true); }

Result<std::shared_ptr<const Form>> ParseMultipart(std::string_view body, std::string_view boundary,
                                                   std::size_t max_memory) {
  // An empty boundary would make the delimiter "\r\n--", which matches any line starting with two
  // dashes.
  if (boundary.empty() || boundary.size() > 70) {
    return Wrap(ErrMultipartMalformed, "multipart: invalid boundary");
  }
  auto form = std::make_shared<Form>();
  const std::string dash = "--" + std::string(boundary);
  const std::string delim = "\r\n" + dash;

  // The first delimiter may follow a preamble; it starts a line.
  std::size_t pos;
  if (body.substr(0, dash.size()) == dash) {
    pos = dash.size();
  } else {
    auto at = body.find(delim);
    if (at == std::string_view::npos) return Wrap(ErrMultipartMalformed, "multipart: no boundary");
    pos = at + delim.size();
  }
  // Both budgets are shared by the whole body, not granted per part. With the default of 1 MiB,
  // file contents may take 1 MiB of memory and plain values 11 MiB.
  std::size_t file_budget = max_memory;
  std::size_t value_budget = max_memory + kExtraValueBytes;
  for (;;) {
    // After a delimiter: "--" ends the body, else optional blanks and CRLF.
    std::string_view rest = body.substr(pos);
    // The closing delimiter is the only successful exit; whatever follows it is ignored.
    if (rest.substr(0, 2) == "--") return std::shared_ptr<const Form>(std::move(form));
    std::size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    if (rest.substr(i, 2) != "\r\n") return Wrap(ErrMultipartMalformed, "multipart: bad delimiter");
    pos += i + 2;
    auto head_end = body.find("\r\n\r\n", pos);
    std::size_t content_start;
    std::string_view head_block;
    // Tested before head_end is used: for a part without headers, the blank line found by that
    // search could lie inside the content or in a later part.
    if (body.substr(pos, 2) == "\r\n") {  // a part without headers
      head_block = {};
      content_start = pos + 2;
    } else {
      if (head_end == std::string_view::npos) {
        return Wrap(ErrMultipartMalformed, "multipart: unterminated part header");
      }
      head_block = body.substr(pos, head_end - pos);
      content_start = head_end + 4;
    }
    auto hdr = parsePartHeaders(head_block);
    if (!hdr) return Wrap(ErrMultipartMalformed, "multipart: bad part header");
    // The delimiter includes the CRLF before the dashes, so that line break is not part of the
    // content: "tok\r\n--XyZ" yields the three bytes "tok".
    auto next = body.find(delim, content_start);
    if (next == std::string_view::npos) {
      return Wrap(ErrMultipartMalformed, "multipart: unexpected end of body");
    }
    std::string_view content = body.substr(content_start, next - content_start);
    pos = next + delim.size();

    // The disposition type is a token rather than type/subtype: parsing it
    // under a dummy major type shares the parameter rules.
    std::string_view raw_disp = qv::TrimOWS(hdr->Get("Content-Disposition"));
    std::optional<MediaType> disp;
    if (!raw_disp.empty()) {
      disp = ParseMediaType("x/" + std::string(raw_disp));
      if (!disp) return Wrap(ErrMultipartMalformed, "multipart: bad Content-Disposition");
    }
    bool is_form_data = disp && disp->type == "x/form-data";
    std::string name, filename;
    if (disp) {
      if (auto it = disp->params.find("name"); it != disp->params.end()) name = it->second;
      if (auto it = disp->params.find("filename"); it != disp->params.end()) filename = it->second;
    }
    if (!is_form_data || name.empty()) continue;  // not a form field: skipped
    // The presence of the parameter decides, not its value: filename="" still makes a file part.
    if (!disp->params.count("filename")) {
      if (content.size() > value_budget) return ErrMultipartTooLarge;
      value_budget -= content.size();
      form->values.Add(std::move(name), std::string(content));
      continue;
    }
    FormFile f;
    f.field = std::move(name);
    f.filename = std::move(filename);
    // The headers can be moved out now: raw_disp, a view into them, is no longer used, and disp
    // holds its own strings.
    f.header = std::move(*hdr);
    f.size = static_cast<int64_t>(content.size());
    // A file that does not fit leaves the budget untouched, so a smaller one after it may still
    // stay in memory. An empty file always fits and never reaches writeTemp.
    if (content.size() <= file_budget) {
      file_budget -= content.size();
      f.data = std::string(content);
    } else {
      auto path = writeTemp(content);
      if (!path.ok()) return path.error();
      f.path = std::move(*path);
    }
    form->files.push_back(std::move(f));
  }
}

Result<std::shared_ptr<const Form>> ParseBodyForm(const Request& r, std::size_t max_memory) {
  auto mt = ParseMediaType(r.header.Get("Content-Type"));
  if (!mt) return ErrNotForm;
  if (mt->type == "application/x-www-form-urlencoded") {
    auto vals = ParseURLEncoded(r.buffered_body);
    if (!vals.ok()) return vals.error();
    auto form = std::make_shared<Form>();
    form->values = std::move(*vals);
    return std::shared_ptr<const Form>(std::move(form));
  }
  if (mt->type == "multipart/form-data") {
    auto b = mt->params.find("boundary");
    if (b == mt->params.end()) return Wrap(ErrNotMultipart, "http: no multipart boundary");
    return ParseMultipart(r.buffered_body, b->second, max_memory);
  }
  return ErrNotForm;
}

Result<std::shared_ptr<const Form>> Request::BodyForm() const {
  if (parsed_form) return parsed_form;
  // An over-limit request has an empty buffered body, which would parse as a valid URL-encoded
  // form without fields; this check turns it into an error instead.
  if (body_over_limit) return ErrBodyTooLarge;
  auto f = ParseBodyForm(*this);
  if (!f.ok()) return f.error();
  // Only a success is kept; after a failure the next call parses again. The temporary files last
  // until the request and every other holder have let go of the pointer.
  parsed_form = *f;
  return parsed_form;
}

}  // namespace qv::platform::http
