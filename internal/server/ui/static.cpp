// The static table (embedded assets with their entity tags and the asset
// version) and the static handler with conditional requests and ranges.

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "internal/platform/http/headers.h"
#include "internal/server/ui/internal.h"
#include "internal/server/ui/renderer.h"

namespace qv::ui {

namespace http = ::qv::platform::http;

namespace {

struct staticFile {
  std::string name;
  std::string_view data;
  std::string ctype;
  std::string etag;
};

struct StaticTable {
  std::map<std::string, staticFile, std::less<>> files;
  std::string version;
};

std::string Hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::abort();
}

const StaticTable& Table() {
  static const StaticTable t = [] {
    StaticTable t;
    const FS& fs = EmbeddedFiles();
    std::vector<std::string> paths;
    Error err =
        fs.WalkDir("static", [&](std::string_view path, const qv::embed::FileInfo& info) -> Error {
          if (!info.is_dir) paths.emplace_back(path);
          return {};
        });
    if (err) Die("ui: walking embedded static files: " + err.Message());
    std::sort(paths.begin(), paths.end());
    EVP_MD_CTX* run = EVP_MD_CTX_new();
    EVP_DigestInit_ex(run, EVP_sha256(), nullptr);
    for (const auto& path : paths) {
      auto data = fs.ReadFile(path);
      if (!data.ok()) Die("ui: reading embedded " + path + ": " + data.error().Message());
      unsigned char digest[SHA256_DIGEST_LENGTH];
      SHA256(reinterpret_cast<const unsigned char*>(data->data()), data->size(), digest);
      staticFile f;
      f.name = path.substr(std::string_view("static/").size());
      f.data = *data;
      std::string base = path.substr(path.rfind('/') + 1);
      size_t dot = base.rfind('.');
      f.ctype = ContentTypeFor(dot == std::string::npos ? std::string() : base.substr(dot));
      f.etag = "\"" + Hex(digest, 8) + "\"";
      EVP_DigestUpdate(run, f.name.data(), f.name.size());
      EVP_DigestUpdate(run, digest, sizeof digest);
      t.files.emplace(f.name, std::move(f));
    }
    unsigned char total[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(run, total, &n);
    EVP_MD_CTX_free(run);
    t.version = Hex(total, 5);
    return t;
  }();
  return t;
}

// Go's path.Clean for an absolute path.
std::string CleanAbs(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : parts) {
    out += '/';
    out += s;
  }
  return out.empty() ? "/" : out;
}

bool ETagListMatches(std::string_view header, std::string_view etag, bool weak) {
  auto strip_weak = [](std::string_view t) {
    if (t.substr(0, 2) == "W/") t.remove_prefix(2);
    return t;
  };
  size_t i = 0;
  while (i < header.size()) {
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t' || header[i] == ',')) ++i;
    if (i >= header.size()) break;
    if (header[i] == '*') return true;
    size_t start = i;
    if (header.substr(i, 2) == "W/") i += 2;
    if (i >= header.size() || header[i] != '"') return false;
    size_t end = header.find('"', i + 1);
    if (end == std::string_view::npos) return false;
    std::string_view tag = header.substr(start, end + 1 - start);
    if (weak) {
      if (strip_weak(tag) == strip_weak(etag)) return true;
    } else if (tag.substr(0, 2) != "W/" && tag == etag) {
      return true;
    }
    i = end + 1;
  }
  return false;
}

struct Range {
  int64_t start, length;
};

// Parses "bytes=a-b,c-d" against size; nullopt for a malformed header,
// an empty list when nothing overlaps.
std::optional<std::vector<Range>> ParseRanges(std::string_view h, int64_t size, bool& no_overlap) {
  no_overlap = false;
  if (h.substr(0, 6) != "bytes=") return std::nullopt;
  h.remove_prefix(6);
  std::vector<Range> out;
  bool any_overlap = false;
  size_t i = 0;
  while (i <= h.size()) {
    size_t j = h.find(',', i);
    if (j == std::string_view::npos) j = h.size();
    std::string_view r = h.substr(i, j - i);
    while (!r.empty() && (r.front() == ' ' || r.front() == '\t')) r.remove_prefix(1);
    while (!r.empty() && (r.back() == ' ' || r.back() == '\t')) r.remove_suffix(1);
    i = j + 1;
    if (r.empty()) continue;
    size_t dash = r.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view a = r.substr(0, dash), b = r.substr(dash + 1);
    auto num = [](std::string_view s, int64_t& v) {
      if (s.empty() || s.size() > 18) return false;
      v = 0;
      for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
      }
      return true;
    };
    Range rg{};
    if (a.empty()) {
      int64_t n;
      if (!num(b, n)) return std::nullopt;
      if (n == 0) continue;
      if (n > size) n = size;
      rg = {size - n, n};
    } else {
      int64_t s;
      if (!num(a, s)) return std::nullopt;
      if (s >= size) continue;
      int64_t e = size - 1;
      if (!b.empty()) {
        if (!num(b, e) || e < s) return std::nullopt;
        if (e >= size) e = size - 1;
      }
      rg = {s, e - s + 1};
    }
    any_overlap = true;
    out.push_back(rg);
    if (j == h.size()) break;
  }
  if (!any_overlap) no_overlap = true;
  return out;
}

}  // namespace

std::string ContentTypeFor(std::string_view ext) {
  std::string e;
  for (char c : ext) e += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (e == ".css") return "text/css; charset=utf-8";
  if (e == ".js") return "text/javascript; charset=utf-8";
  if (e == ".svg") return "image/svg+xml";
  if (e == ".png") return "image/png";
  if (e == ".ico") return "image/x-icon";
  if (e == ".json") return "application/json";
  if (e == ".webmanifest") return "application/manifest+json";
  if (e == ".txt") return "text/plain; charset=utf-8";
  if (e == ".woff2") return "font/woff2";
  return "application/octet-stream";
}

const std::string& AssetVersion() { return Table().version; }

std::string AssetURL(std::string_view name) {
  if (!name.empty() && name[0] == '/') name.remove_prefix(1);
  return "/static/" + std::string(name) + "?v=" + AssetVersion();
}

std::vector<std::string> StaticNames() {
  std::vector<std::string> out;
  for (const auto& [k, f] : Table().files) out.push_back(k);
  return out;
}

void serveStatic(http::ResponseWriter& w, const http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") {
    w.Header().Set("Allow", "GET, HEAD");
    http::WriteError(w, "method not allowed", 405);
    return;
  }
  std::string name = CleanAbs("/" + r.path).substr(1);
  const auto& files = Table().files;
  auto it = files.find(name);
  if (it == files.end()) {
    http::NotFound(w);
    return;
  }
  const staticFile& f = it->second;
  auto& h = w.Header();
  h.Set("Content-Type", f.ctype);
  h.Set("ETag", f.etag);
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Cache-Control", r.Query().Get("v") == AssetVersion()
                             ? "public, max-age=31536000, immutable"
                             : "public, max-age=3600");
  // Conditional requests against the entity tag (no modification time).
  std::string_view if_match = r.header.Get("If-Match");
  if (!if_match.empty() && !ETagListMatches(if_match, f.etag, false)) {
    h.Del("Content-Type");
    w.WriteHeader(412);
    return;
  }
  std::string_view inm = r.header.Get("If-None-Match");
  if (!inm.empty() && ETagListMatches(inm, f.etag, true)) {
    h.Del("Content-Type");
    h.Del("Content-Length");
    w.WriteHeader(304);
    return;
  }
  int64_t size = static_cast<int64_t>(f.data.size());
  std::string_view body = f.data;
  int status = 200;
  std::string_view range = r.header.Get("Range");
  std::string_view if_range = r.header.Get("If-Range");
  if (!range.empty() && !if_range.empty() && if_range != f.etag) range = {};
  h.Set("Accept-Ranges", "bytes");
  if (!range.empty()) {
    bool no_overlap = false;
    auto ranges = ParseRanges(range, size, no_overlap);
    if (!ranges || no_overlap) {
      h.Set("Content-Range", fmt::format("bytes */{}", size));
      http::WriteError(w, ranges ? "invalid range: failed to overlap" : "invalid range", 416);
      return;
    }
    // One range is answered with 206; several are answered whole, which
    // the standard allows and no asset needs.
    if (ranges->size() == 1) {
      const Range& rg = (*ranges)[0];
      body = body.substr(static_cast<size_t>(rg.start), static_cast<size_t>(rg.length));
      h.Set("Content-Range",
            fmt::format("bytes {}-{}/{}", rg.start, rg.start + rg.length - 1, size));
      status = 206;
    }
  }
  h.Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  if (r.method != "HEAD") (void)w.Write(body);
}

http::HandlerPtr StaticHandler(std::string strip_prefix) {
  if (strip_prefix.empty()) return http::SyncFunc(serveStatic);
  return http::SyncFunc(
      [prefix = std::move(strip_prefix)](http::ResponseWriter& w, const http::Request& r) {
        if (r.path.compare(0, prefix.size(), prefix) != 0) {
          http::NotFound(w);
          return;
        }
        http::Request stripped = r;
        stripped.path = r.path.substr(prefix.size());
        serveStatic(w, stripped);
      });
}

}  // namespace qv::ui
