// The download routes: the downloads page and the install scripts are
// synchronous (they run behind the frame's chain on the blocking pool); the
// file route is asynchronous, since a synchronous answer is buffered whole
// and a release file can be large.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/platform/http/content.h"
#include "internal/platform/http/file.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/web/downloads.h"
#include "internal/server/web/downloads_internal.h"

namespace qv::web {

namespace {

// Closes a descriptor on every path out of the file route.
class fileCloser {
 public:
  explicit fileCloser(int fd) : fd_(fd) {}
  ~fileCloser() { ::close(fd_); }
  fileCloser(const fileCloser&) = delete;
  fileCloser& operator=(const fileCloser&) = delete;

 private:
  int fd_;
};

// A name under "/downloads/" that may be served: one path element, no
// backslash, and the checksum file or a release-file name.
bool servableName(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos) {
    return false;
  }
  return name == "SHA256SUMS" || downloadNameOK(name);
}

struct openedFile {
  int fd = -1;
  int err = 0;
  struct stat st {};
};

class downloadFileHandler final : public http::Handler {
 public:
  explicit downloadFileHandler(std::shared_ptr<downloadsFrame> frame) : frame_(std::move(frame)) {}

  boost::asio::awaitable<void> Serve(Context ctx, http::Request& req,
                                     http::ResponseWriter& w) override {
    const std::string name(req.PathValue("file"));
    const std::string dir = frame_->config().DownloadsDir;
    if (dir.empty() || !servableName(name)) {
      co_await frame_->notFound(std::move(ctx), req, w);
      co_return;
    }
    auto open = [dir, name] {
      openedFile o;
      o.fd = openReleaseFile(dir, name, &o.st, &o.err);
      return o;
    };
    openedFile f = co_await qv::Blocking(open);
    if (f.fd < 0) {
      // A missing file or one that is not regular is an ordinary 404; any
      // other failure (permissions, a link out of the directory) is worth the operator's eye.
      if (f.err != ENOENT && f.err != EINVAL) {
        std::string why = f.err == EXDEV ? "the link leads out of the downloads directory"
                                         : std::string(std::strerror(f.err));
        frame_->logger().Warn("web: download: open", {{"file", name}, {"err", why}});
      }
      co_await frame_->notFound(std::move(ctx), req, w);
      co_return;
    }
    fileCloser closer(f.fd);
    auto& h = w.Header();
    if (name == "SHA256SUMS") {
      h.Set("Content-Type", "text/plain; charset=utf-8");
    } else {
      h.Set("Content-Type", "application/octet-stream");
      h.Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
    }
    h.Set("Cache-Control", "no-cache");
    const auto modtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(f.st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(f.st.st_mtim.tv_nsec)));
    Error sent =
        co_await http::ServeFile(w, req, f.fd, static_cast<int64_t>(f.st.st_size), modtime);
    if (sent) {
      // Mostly a client that went away; the server ends the short answer.
      frame_->logger().Debug("web: download: send", {{"file", name}, {"err", sent}});
    }
  }

 private:
  std::shared_ptr<downloadsFrame> frame_;
};

void downloadsPage(downloadsFrame& frame, http::ResponseWriter& w, const http::Request& r) {
  downloadsData d;
  d.Install = frame.install();
  // This page says it in its own section, with no link to itself.
  d.Install.Missing = false;
  const std::string& dir = frame.config().DownloadsDir;
  auto list = listDownloads(dir);
  if (!list.ok()) {
    frame.logger().Error("web: downloads: list", {{"dir", dir}, {"err", list.error()}});
  } else {
    d.HasSums = list->has_sums;
    for (auto& f : list->files) (f.Server ? d.Server : d.CLI).push_back(std::move(f));
  }
  d.Missing = d.CLI.empty() && d.Server.empty();
  frame.page(w, r, 200, "downloads.html", "Downloads", "public", "downloads", tmpl::ToValue(d));
}

void installScript(downloadsFrame& frame, const tmpl::Set& scripts, const std::string& tmpl_name,
                   const std::string& served, http::ResponseWriter& w, const http::Request& r) {
  auto data = buildScriptData(frame.install(), frame.config().AgentURL());
  if (!data.ok()) {
    frame.logger().Error(
        "web: install script: unsafe dashboard URL",
        {{"url", frame.config().DashboardURL("/")}, {"agent", frame.config().AgentURL()}});
    http::WriteError(w, "install script unavailable", 500);
    return;
  }
  auto text = renderInstallScript(scripts, tmpl_name, *data);
  if (!text.ok()) {
    frame.logger().Error("web: install script", {{"script", tmpl_name}, {"err", text.error()}});
    http::WriteError(w, "install script unavailable", 500);
    return;
  }
  auto& h = w.Header();
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("Content-Disposition", "inline; filename=\"" + served + "\"");
  h.Set("Cache-Control", "no-cache");
  http::ServeContent(w, r, *text);
}

}  // namespace

std::vector<downloadRoute> downloadRoutes(std::shared_ptr<downloadsFrame> frame,
                                          std::shared_ptr<const tmpl::Set> set) {
  std::vector<downloadRoute> routes;
  auto page = [frame](http::ResponseWriter& w, const http::Request& r) {
    downloadsPage(*frame, w, r);
  };
  routes.push_back({"GET /downloads", page, nullptr});
  routes.push_back({"GET /downloads/{$}", page, nullptr});
  routes.push_back(
      {"GET /downloads/{file}", nullptr, std::make_shared<downloadFileHandler>(frame)});
  for (const auto& [tmpl_name, served] :
       {std::pair<std::string, std::string>{"install.sh.tmpl", "install.sh"},
        std::pair<std::string, std::string>{"install.ps1.tmpl", "install.ps1"}}) {
    routes.push_back(
        {"GET /" + served,
         [frame, set, tmpl_name, served](http::ResponseWriter& w, const http::Request& r) {
           installScript(*frame, *set, tmpl_name, served, w, r);
         },
         nullptr});
  }
  return routes;
}

}  // namespace qv::web
