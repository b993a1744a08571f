// The page renderer of the page kit: one template set per page file, built
// once from the shared layout and partials plus a front end's own files, and
// rendered into pooled buffers so a failure still becomes a clean 500. Also
// the versioned URLs and the handler of the embedded static assets.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/embed/embed.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"
#include "internal/platform/template/template.h"
#include "internal/server/ui/page.h"

namespace qv::ui {

using FS = ::qv::embed::FS;

class Renderer {
 public:
  // Writes the whole response: the page with `status` (0 means 200), or the
  // plain-text 500 when the page fails (then false).
  bool Render(platform::http::ResponseWriter& w, int status, std::string_view page,
              const Page& p) const;
  // Executes "layout" of the page's set into `out`.
  Error Execute(std::string& out, std::string_view page, const Page& p) const;
  bool Has(std::string_view page) const;
  const std::vector<std::string>& Pages() const { return names_; }

 private:
  friend Result<std::shared_ptr<Renderer>> NewRenderer(const FS* fs,
                                                       const std::vector<std::string>& patterns);
  std::map<std::string, std::shared_ptr<platform::tmpl::Set>, std::less<>> pages_;
  std::vector<std::string> names_;
};

// Builds a renderer from the shared base plus the files of `fs` matched by
// `patterns` (pages and partials). Errors name the pattern or file.
Result<std::shared_ptr<Renderer>> NewRenderer(const FS* fs,
                                              const std::vector<std::string>& patterns);

// "/static/<name>?v=<asset version>"; a leading "/" on name is ignored.
std::string AssetURL(std::string_view name);
// The asset version: 10 lower-case hexadecimal digits.
const std::string& AssetVersion();

// The static handler. Mount it for "GET /static/"; `strip_prefix` ("/static/")
// is removed from the path before serveStatic sees it.
platform::http::HandlerPtr StaticHandler(std::string strip_prefix = "");
// The handler body itself, for tests and for mounting by hand.
void serveStatic(platform::http::ResponseWriter& w, const platform::http::Request& r);

// The embedded files of the page kit (static/ and templates/).
const FS& EmbeddedFiles();

}  // namespace qv::ui
