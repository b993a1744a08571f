// The in-memory tree behind embedded folders, and shell-pattern matching.
#include "internal/platform/embed/embed.h"

#include <algorithm>
#include <stdexcept>

#include "internal/platform/format/utf8.h"

namespace qv::embed {

const Error ErrNotExist = Error::New("file does not exist");
const Error ErrBadPattern = Error::New("syntax error in pattern");
// Not a failure: a WalkDir callback returns it for a directory to pass over what lies below, and
// the walk goes on with the next sibling.
const Error SkipDir = Error::New("skip this directory");

namespace {

std::string Parent(std::string_view p) {
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? "." : std::string(p.substr(0, slash));
}

std::string_view Base(std::string_view p) {
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

std::string Join(std::string_view dir, std::string_view name) {
  if (dir == ".") return std::string(name);
  std::string out(dir);
  out.push_back('/');
  out.append(name);
  return out;
}

Error PathError(std::string_view op, std::string_view path, const Error& err) {
  return Wrapf(err, "{} {}", op, path);
}

}  // namespace

// Paths are relative and slash-separated, with "." alone standing for the root. A leading,
// trailing or doubled slash leaves an empty element and is refused: in "a/" the second round
// starts at the end of the text and finds "".
bool ValidPath(std::string_view path) {
  if (path == ".") return true;
  if (path.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view elem =
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// The look-ups dereference nodes_ without a check, so even an empty FS must hold a map.
FS::FS() : nodes_(std::make_shared<const std::map<std::string, Node, std::less<>>>()) {}

// Builds the map from full path to node. Nodes keep the pointer to the file's bytes and do not
// copy them, so the bytes must outlive this FS, its copies and the trees made from it by Sub.
FS::FS(const FileEntry* files, size_t n) {
  auto nodes = std::make_shared<std::map<std::string, Node, std::less<>>>();
  (*nodes)["."] = Node{nullptr, 0, true};
  for (size_t i = 0; i < n; ++i) {
    std::string p = files[i].path;
    (*nodes)[p] = Node{files[i].data, files[i].size, false};
    // The input lists files only, so the folders above each one are added here: "a/b/c.txt" adds
    // "a/b" and then "a". Without them Stat and ReadDir would not find the folders.
    for (std::string d = Parent(p); d != "."; d = Parent(d)) (*nodes)[d] = Node{nullptr, 0, true};
  }
  nodes_ = std::move(nodes);
}

// The result is a view of the embedded bytes, not a copy. An invalid path gives the same
// ErrNotExist as a missing one, while reading a directory is a different error.
Result<std::string_view> FS::ReadFile(std::string_view path) const {
  auto it = nodes_->find(path);
  if (!ValidPath(path) || it == nodes_->end()) return PathError("open", path, ErrNotExist);
  if (it->second.is_dir) return Errorf("read {}: is a directory", path);
  return std::string_view(reinterpret_cast<const char*>(it->second.data), it->second.size);
}

bool FS::Exists(std::string_view path) const { return nodes_->find(path) != nodes_->end(); }

Result<FileInfo> FS::Stat(std::string_view path) const {
  auto it = nodes_->find(path);
  if (!ValidPath(path) || it == nodes_->end()) return PathError("stat", path, ErrNotExist);
  return FileInfo{std::string(path == "." ? "." : Base(path)), it->second.size, it->second.is_dir};
}

Result<std::vector<FileInfo>> FS::ReadDir(std::string_view dir) const {
  auto it = nodes_->find(dir);
  if (!ValidPath(dir) || it == nodes_->end()) return PathError("open", dir, ErrNotExist);
  if (!it->second.is_dir) return Errorf("readdir {}: not a directory", dir);
  std::vector<FileInfo> out;
  // The slash in the prefix matters: "a-b" sorts between "a" and "a/x", so a scan that started at
  // "a" would meet a foreign name first and stop at the break below.
  std::string prefix = dir == "." ? "" : std::string(dir) + "/";
  // Paths below dir are contiguous in the sorted map; the children are those
  // with no further slash, already in name order.
  for (auto c = nodes_->lower_bound(prefix); c != nodes_->end(); ++c) {
    const std::string& p = c->first;
    if (p.compare(0, prefix.size(), prefix) != 0) break;
    if (p == ".") continue;
    // For dir "a", the path "a/b" leaves "b" and is listed, while "a/b/c" leaves "b/c" and is
    // passed over as a grandchild.
    std::string_view rest = std::string_view(p).substr(prefix.size());
    if (rest.empty() || rest.find('/') != std::string_view::npos) continue;
    out.push_back(FileInfo{std::string(rest), c->second.size, c->second.is_dir});
  }
  return out;
}

// Visits a directory before its children and the children in name order. If root does not exist,
// its error is returned and fn is never called.
Error FS::WalkDir(std::string_view root,
                  const std::function<Error(std::string_view, const FileInfo&)>& fn) const {
  auto info = Stat(root);
  if (!info.ok()) return info.error();
  std::function<Error(const std::string&, const FileInfo&)> walk =
      [&](const std::string& path, const FileInfo& fi) -> Error {
    Error err = fn(path, fi);
    // Turning SkipDir into success for a directory returns before its entries are read, so the
    // caller's loop carries on with the next sibling.
    if (err) return (fi.is_dir && err == SkipDir) ? Error() : err;
    if (!fi.is_dir) return {};
    auto entries = ReadDir(path);
    if (!entries.ok()) return entries.error();
    for (const FileInfo& e : *entries) {
      if (Error werr = walk(Join(path, e.name), e)) return werr;
    }
    return {};
  };
  Error err = walk(std::string(root), *info);
  return err == SkipDir ? Error() : err;
}

// The order is that of the walk, not a plain sort of the paths: "a/x" comes before a file "a-b",
// because the walk finishes folder "a" first, although '-' sorts before '/'.
Result<std::vector<std::string>> FS::Files() const {
  std::vector<std::string> out;
  Error err = WalkDir(".", [&](std::string_view p, const FileInfo& fi) {
    if (!fi.is_dir) out.emplace_back(p);
    return Error();
  });
  if (err) return err;
  return out;
}

// Turns a failed listing into an exception, so callers get a plain vector and have no Result to
// check.
std::vector<std::string> BuiltinFiles(const FS& fs) {
  auto files = fs.Files();
  if (!files.ok()) throw std::logic_error("embed: " + files.error().Message());
  return std::move(*files);
}

// Makes a tree whose root is dir. For "." the copy shares the same map; otherwise a new map is
// built, but its nodes still point at the same file bytes.
Result<FS> FS::Sub(std::string_view dir) const {
  if (!ValidPath(dir)) return Errorf("sub {}: invalid name", dir);
  if (dir == ".") return *this;
  auto it = nodes_->find(dir);
  if (it == nodes_->end()) return PathError("sub", dir, ErrNotExist);
  if (!it->second.is_dir) return Errorf("sub {}: not a directory", dir);
  auto nodes = std::make_shared<std::map<std::string, Node, std::less<>>>();
  (*nodes)["."] = Node{nullptr, 0, true};
  std::string prefix = std::string(dir) + "/";
  // Directory nodes are copied along with the files, so the parents need not be worked out again.
  // With dir "a", the key "a/b/c" becomes "b/c".
  for (auto c = nodes_->lower_bound(prefix); c != nodes_->end(); ++c) {
    if (c->first.compare(0, prefix.size(), prefix) != 0) break;
    (*nodes)[c->first.substr(prefix.size())] = c->second;
  }
  FS out;
  out.nodes_ = std::move(nodes);
  return out;
}

// ---- Pattern matching ------------------------------------------------------

namespace {

// Decodes one UTF-8 character; an invalid byte is U+FFFD of length 1.
char32_t DecodeRune(std::string_view s, size_t* n) {
  auto [r, len] = utf8::DecodeOrError(s, 0);
  *n = len;
  return r;
}

// Splits off the next chunk: leading stars, then everything up to the next
// star outside a class.
void ScanChunk(std::string_view& pattern, bool* star, std::string_view* chunk) {
  *star = false;
  // Several stars in a row mean the same as one.
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    *star = true;
  }
  // A star inside a class is an ordinary character: "[*]a*b" gives the chunk "[*]a" and leaves
  // "*b".
  bool inrange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      // The escaped character is stepped over, so "\*" does not end the chunk. A lone backslash at
      // the end stays in the chunk, where MatchChunk reports it.
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      inrange = true;
    } else if (c == ']') {
      inrange = false;
    } else if (c == '*' && !inrange) {
      break;
    }
  }
  *chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

// One character of a class, with its escape.
bool GetEsc(std::string_view& chunk, char32_t* r) {
  // A bare '-' or ']' cannot stand for itself in a class; it has to be escaped.
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  size_t n = 0;
  *r = DecodeRune(chunk, &n);
  // The length tells a broken byte from a genuine U+FFFD in the pattern, which takes three bytes.
  bool ok = !(*r == 0xFFFD && n == 1);
  chunk.remove_prefix(n);
  // A class still needs its ']', so running out here means a malformed pattern. This also lets
  // MatchChunk look at chunk[0] right after a successful call.
  if (chunk.empty()) return false;
  return ok;
}

// Matches chunk against the start of s. On success rest is what is left of s.
// The whole chunk is always checked so that syntax errors are found even
// after the match has failed.
Error MatchChunk(std::string_view chunk, std::string_view s, std::string_view* rest, bool* ok) {
  bool failed = false;
  while (!chunk.empty()) {
    // From here on, s has at least one byte whenever failed is false, which is what makes the
    // reads of s below valid.
    if (!failed && s.empty()) failed = true;
    char c = chunk[0];
    if (c == '[') {
      char32_t r = 0;
      if (!failed) {
        size_t n = 0;
        r = DecodeRune(s, &n);
        s.remove_prefix(n);
      }
      chunk.remove_prefix(1);
      bool negated = false;
      if (!chunk.empty() && chunk[0] == '^') {
        negated = true;
        chunk.remove_prefix(1);
      }
      bool match = false;
      int nrange = 0;
      while (true) {
        // The ']' closes the class only after at least one entry, so "[]" goes on to GetEsc, which
        // refuses it.
        if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
          chunk.remove_prefix(1);
          break;
        }
        char32_t lo = 0, hi = 0;
        if (!GetEsc(chunk, &lo)) return ErrBadPattern;
        // A single character is a range of itself. In "[a-c]" lo is 'a' and hi becomes 'c', so 'b'
        // matches.
        hi = lo;
        if (chunk[0] == '-') {
          chunk.remove_prefix(1);
          if (!GetEsc(chunk, &hi)) return ErrBadPattern;
        }
        if (lo <= r && r <= hi) match = true;
        ++nrange;
      }
      // For "[^a]" against 'b', match is false and negated is true; they differ, so the chunk goes
      // on matching.
      if (match == negated) failed = true;
    } else if (c == '?') {
      if (!failed) {
        // A '?' takes one whole UTF-8 character, however many bytes it has, but never a slash.
        if (s[0] == '/') failed = true;
        size_t n = 0;
        DecodeRune(s, &n);
        s.remove_prefix(n);
      }
      chunk.remove_prefix(1);
    } else {
      if (c == '\\') {
        chunk.remove_prefix(1);
        if (chunk.empty()) return ErrBadPattern;
      }
      if (!failed) {
        // Literals are compared byte by byte; a multi-byte character simply takes several rounds.
        if (chunk[0] != s[0]) failed = true;
        s.remove_prefix(1);
      }
      chunk.remove_prefix(1);
    }
  }
  *ok = !failed;
  if (!failed) *rest = s;
  return {};
}

// The backslash counts too: a pattern such as "a\*b" must go through Match to find the name "a*b",
// since a direct look-up would search for the backslash.
bool HasMeta(std::string_view p) { return p.find_first_of("*?[\\") != std::string_view::npos; }

}  // namespace

// Works through the pattern chunk by chunk, cutting the matched part off name each time. For "a*c"
// and "abc", chunk "a" leaves "bc"; the starred chunk "c" fails at "bc", then matches one byte
// further on and uses up the name.
Result<bool> Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star = false;
    std::string_view chunk;
    ScanChunk(pattern, &star, &chunk);
    if (star && chunk.empty()) {
      // A trailing star matches the rest unless it holds a slash.
      return name.find('/') == std::string_view::npos;
    }
    std::string_view t;
    bool ok = false;
    Error err = MatchChunk(chunk, name, &t, &ok);
    // The last chunk must use up the name; otherwise a star may still match.
    if (ok && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    if (err) return err;
    bool advanced = false;
    if (star) {
      // The star has already been tried with no characters above, so the loop lets it take one
      // byte more each round and stops at a slash, which a star cannot cross.
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        std::string_view t2;
        bool ok2 = false;
        Error err2 = MatchChunk(chunk, name.substr(i + 1), &t2, &ok2);
        if (ok2) {
          // The last chunk must reach the end of the name. For "*b" and "abcb", the first 'b'
          // leaves "cb" and is rejected; the second leaves nothing and is accepted.
          if (pattern.empty() && !t2.empty()) continue;
          name = t2;
          advanced = true;
          break;
        }
        if (err2) return err2;
      }
    }
    if (advanced) continue;
    // No match: still report a malformed remainder of the pattern.
    while (!pattern.empty()) {
      ScanChunk(pattern, &star, &chunk);
      std::string_view t3;
      bool ok3 = false;
      // The empty name cannot satisfy a chunk, so this call serves only to find syntax errors.
      if (Error err3 = MatchChunk(chunk, "", &t3, &ok3)) return err3;
    }
    return false;
  }
  // The pattern is used up, so the name must be as well; an empty pattern therefore matches only
  // an empty name.
  return name.empty();
}

namespace {

// Appends the entries of one directory whose names match pattern, which is a single path element.
// A dir that is really a file also fails in ReadDir and adds nothing, so GlobImpl may pass on
// whatever its recursion found.
Error GlobDir(const FS& fs, const std::string& dir, std::string_view pattern,
              std::vector<std::string>& out) {
  auto entries = fs.ReadDir(dir);
  if (!entries.ok()) return {};  // a missing directory matches nothing
  for (const FileInfo& e : *entries) {
    auto m = Match(pattern, e.name);
    if (!m.ok()) return m.error();
    if (*m) out.push_back(Join(dir, e.name));
  }
  return {};
}

Error GlobImpl(const FS& fs, std::string_view pattern, int depth, std::vector<std::string>& out) {
  // Each level of recursion takes one element off the pattern; the limit keeps a pattern with a
  // huge number of slashes from exhausting the stack.
  if (depth > 10000) return ErrBadPattern;
  // Checks the syntax of the whole pattern up front, so a malformed one is an error even when no
  // directory would ever be compared with it.
  if (auto m = Match(pattern, ""); !m.ok()) return m.error();
  if (!HasMeta(pattern)) {
    if (fs.Exists(pattern) && ValidPath(pattern)) out.emplace_back(pattern);
    return {};
  }
  size_t slash = pattern.rfind('/');
  std::string dir = slash == std::string_view::npos ? "." : std::string(pattern.substr(0, slash));
  std::string_view file = slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);
  if (!HasMeta(dir)) return GlobDir(fs, dir, file, out);
  if (dir == pattern) return ErrBadPattern;
  std::vector<std::string> dirs;
  if (Error err = GlobImpl(fs, dir, depth + 1, dirs)) return err;
  for (const std::string& d : dirs)
    if (Error err = GlobDir(fs, d, file, out)) return err;
  return {};
}

}  // namespace

// A pattern that matches nothing gives an empty list, not an error; ErrBadPattern is for malformed
// patterns or ones nested too deeply.
Result<std::vector<std::string>> FS::Glob(std::string_view pattern) const {
  std::vector<std::string> out;
  if (Error err = GlobImpl(*this, pattern, 0, out)) return err;
  return out;
}

}  // namespace qv::embed
