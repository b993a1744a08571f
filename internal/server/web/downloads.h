// The website's downloads: the page that lists the release files of the
// downloads directory, the route that sends one of them from disk, and the
// two agent install scripts rendered from embedded plain-text templates with
// this server's URLs.
//
// The routes are built against downloadsFrame, the part of the website's
// frame that they use (page rendering, the 404 page, the install commands);
// the frame registers them in its route table.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/embed/embed.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/json/fields.h"
#include "internal/platform/log/log.h"
#include "internal/platform/template/record.h"
#include "internal/platform/template/template.h"
#include "internal/server/config/config.h"
#include "internal/server/web/views.h"

namespace qv::web {

namespace http = ::qv::platform::http;
namespace tmpl = ::qv::platform::tmpl;

// One release file of the downloads directory as the page lists it.
struct downloadFile {
  std::string Name;
  int64_t Size = 0;
  std::chrono::system_clock::time_point ModTime;
  bool Server = false;
  std::string OS;      // the operating system's label, empty when unknown
  std::string Arch;    // the architecture's label, empty when unknown
  std::string SHA256;  // the lower-case digest from the checksum file, or empty
  int osOrder = 9;
  int archRank = 9;
};
QV_JSON_FIELDS(downloadFile, QV_FIELD(Name, "Name"), QV_FIELD(Size, "Size"),
               QV_FIELD(ModTime, "ModTime"), QV_FIELD(Server, "Server"), QV_FIELD(OS, "OS"),
               QV_FIELD(Arch, "Arch"), QV_FIELD(SHA256, "SHA256"))

// The data of "downloads.html".
struct downloadsData {
  installInfo Install;
  std::vector<downloadFile> CLI;
  std::vector<downloadFile> Server;
  bool HasSums = false;
  bool Missing = false;
  std::string SumsName = "SHA256SUMS";
};
QV_JSON_FIELDS(downloadsData, QV_FIELD(Install, "Install"), QV_FIELD(CLI, "CLI"),
               QV_FIELD(Server, "Server"), QV_FIELD(HasSums, "HasSums"),
               QV_FIELD(Missing, "Missing"), QV_FIELD(SumsName, "SumsName"))

// The data of both install-script templates.
struct scriptData {
  std::string DashboardURL;
  std::string DownloadsURL;
  std::string AgentURL;
  std::string AddServer;
  // The dashboard is plain HTTP: the scripts' hints and usage lines show
  // the two-step commands instead of piping a download into a shell.
  bool PlainHTTP = false;
};
QV_JSON_FIELDS(scriptData, QV_FIELD(DashboardURL, "DashboardURL"),
               QV_FIELD(DownloadsURL, "DownloadsURL"), QV_FIELD(AgentURL, "AgentURL"),
               QV_FIELD(AddServer, "AddServer"), QV_FIELD(PlainHTTP, "PlainHTTP"))

// Whether name is offered as a release file ("quorvane" then "-" or "_" and
// lower-case letters, digits, ".", "_" and "-").
bool downloadNameOK(std::string_view name);

// What a release file's name tells: Name, Server, OS, Arch, osOrder and
// archRank filled in.
downloadFile describeDownload(std::string_view name);

struct checksums {
  std::map<std::string, std::string, std::less<>> sums;  // file name -> lower-case digest
  bool read = false;
};
// Reads a checksum file in the sha256sum line format (its first 1 MiB). Not
// read when it cannot be opened or is not a regular file itself.
checksums readChecksums(const std::string& path);
// The checksum lines of text, as readChecksums takes them.
std::map<std::string, std::string, std::less<>> parseChecksums(std::string_view text);

struct downloadList {
  std::vector<downloadFile> files;  // in page order
  bool has_sums = false;
};
// The release files of dir, sorted by system, architecture and name; none
// (and no error) when dir is empty or does not exist. An entry counts only
// when it is a regular file itself: the file route opens without following
// links, so a link is neither listed nor served.
Result<downloadList> listDownloads(const std::string& dir);

// The part of the website's frame that the download routes use. The
// website's handler provides it; it must outlive the routes.
class downloadsFrame {
 public:
  virtual ~downloadsFrame() = default;
  virtual const config::Config& config() const = 0;
  virtual const log::Logger& logger() const = 0;
  // The install commands (`install` of the frame).
  virtual installInfo install() const = 0;
  // Renders a page with the site's chrome (`page` of the frame).
  virtual void page(http::ResponseWriter& w, const http::Request& r, int status,
                    std::string_view name, std::string_view title, std::string_view section,
                    std::string_view active, tmpl::Value data) = 0;
  // The website's 404 page, answered from an asynchronous route.
  virtual boost::asio::awaitable<void> notFound(Context ctx, http::Request& r,
                                                http::ResponseWriter& w) = 0;
};

// One route of the downloads: a synchronous handler for the frame's chain,
// or an asynchronous one (the file route, which streams from disk).
struct downloadRoute {
  std::string pattern;
  http::SyncHandlerFunc sync;  // set for synchronous routes
  http::HandlerPtr async;      // set for the asynchronous route
};

// The routes "GET /downloads", "GET /downloads/{$}", "GET /downloads/{file}",
// "GET /install.sh" and "GET /install.ps1", the scripts rendered from
// `scripts` (parseInstallScripts).
std::vector<downloadRoute> downloadRoutes(std::shared_ptr<downloadsFrame> frame,
                                          std::shared_ptr<const tmpl::Set> scripts);

// The embedded website files: the page templates (templates/) and the
// install-script templates (scripts/).
const embed::FS& EmbeddedTemplates();
const embed::FS& EmbeddedScripts();

// Renders an install script (for tests and the route): the template's
// output with CRLF turned into LF, or the error.
Result<std::string> renderInstallScript(const tmpl::Set& scripts, std::string_view name,
                                        const scriptData& data);
// The plain-text template set "scripts" of the embedded script templates,
// missing keys being errors.
Result<std::shared_ptr<tmpl::Set>> parseInstallScripts();
// The data of the scripts from the frame's install commands (its dashboard
// base URL and add-server command) and the agent URL; an error when a URL
// holds characters that must not reach a script.
Result<scriptData> buildScriptData(const installInfo& install, std::string_view agent_url);

}  // namespace qv::web
