// The static table (embedded assets with their entity tags and the asset
// version) and the static handler, which answers conditional and range
// requests through the platform's content server.

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "internal/platform/format/format.h"
#include "internal/platform/errors/check.h"
#include "internal/platform/format/path.h"
#include "internal/platform/format/text.h"
#include "internal/platform/http/content.h"
#include "internal/platform/http/headers.h"
#include "internal/server/ui/internal.h"
#include "internal/server/ui/renderer.h"

namespace qv::ui {

namespace http = ::qv::platform::http;

namespace {

// Holds one embedded asset as it is served. The data member is a view, so an entry relies on the
// embedded bytes outliving the table.
struct staticFile {
  std::string name;
  std::string_view data;
  std::string ctype;
  std::string etag;
};

// Files are keyed by their name without the leading "static/", the form serveStatic looks up. The
// map keeps the names sorted.
struct StaticTable {
  std::map<std::string, staticFile, std::less<>> files;
  std::string version;
};

// The table is built on the first call and shared afterwards; a function-local static is
// initialised once even when several threads arrive together. A walk or read error trips QV_CHECK
// instead of leaving a partial table.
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
    QV_CHECK(!err, "ui: walking embedded static files: {}", err.Message());
    // The running digest depends on the order of its input, so sorting makes the version
    // independent of the order of the walk.
    std::sort(paths.begin(), paths.end());
    EVP_MD_CTX* run = EVP_MD_CTX_new();
    EVP_DigestInit_ex(run, EVP_sha256(), nullptr);
    for (const auto& path : paths) {
      auto data = fs.ReadFile(path);
      QV_CHECK(data.ok(), "ui: reading embedded {}: {}", path, data.error().Message());
      unsigned char digest[SHA256_DIGEST_LENGTH];
      SHA256(reinterpret_cast<const unsigned char*>(data->data()), data->size(), digest);
      staticFile f;
      f.name = path.substr(std::string_view("static/").size());
      f.data = *data;
      std::string base = path.substr(path.rfind('/') + 1);
      size_t dot = base.rfind('.');
      f.ctype = ContentTypeFor(dot == std::string::npos ? std::string() : base.substr(dot));
      // Eight digest bytes give 16 hex digits; the double quotes are part of the entity tag's
      // syntax.
      f.etag = "\"" + qv::HexEncode(digest, 8) + "\"";
      // Both the name and the content digest go in, so renaming a file changes the version as much
      // as editing it does.
      EVP_DigestUpdate(run, f.name.data(), f.name.size());
      EVP_DigestUpdate(run, digest, sizeof digest);
      t.files.emplace(f.name, std::move(f));
    }
    unsigned char total[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(run, total, &n);
    EVP_MD_CTX_free(run);
    t.version = qv::HexEncode(total, 5);
    return t;
  }();
  return t;
}

}  // namespace

// Expects the extension with its dot and ignores ASCII case, so ".CSS" gives the text/css type. An
// empty or unlisted extension is served as plain bytes.
std::string ContentTypeFor(std::string_view ext) {
  std::string e = ToLowerASCII(ext);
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
  // Cleaning from a leading slash keeps ".." from climbing above the root: "x/../app.css" becomes
  // "/app.css", and dropping the slash gives the key "app.css". An empty path ends as an empty
  // name and gets a 404.
  std::string name = qv::path::Clean("/" + r.path).substr(1);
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
  // The year-long lifetime needs an exact version match, because AssetURL changes with the assets
  // and so leaves old copies behind. A missing or outdated v gets one hour.
  h.Set("Cache-Control", r.Query().Get("v") == AssetVersion()
                             ? "public, max-age=31536000, immutable"
                             : "public, max-age=3600");
  // Conditional requests go by the entity tag alone: embedded files have no
  // modification time.
  http::ServeContent(w, r, f.data);
}

http::HandlerPtr StaticHandler(std::string strip_prefix) {
  http::HandlerPtr h = http::SyncFunc(serveStatic);
  if (strip_prefix.empty()) return h;
  return http::StripPrefix(std::move(strip_prefix), std::move(h));
}

}  // namespace qv::ui
