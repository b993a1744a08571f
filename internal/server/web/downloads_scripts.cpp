// The agent install scripts: plain-text templates into which this server's
// URLs are written. A URL reaches a script only when every character of it is
// one that needs no quoting in a shell or PowerShell string.
#include <string>

#include "internal/platform/embed/embed.h"
#include "internal/server/web/downloads.h"

namespace qv::web {

namespace {

// The script URL pattern: ASCII letters, digits and ":/._-[]", at least one.
bool scriptURLOK(std::string_view url) {
  if (url.empty()) return false;
  for (char c : url) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == ':' || c == '/' || c == '.' || c == '_' || c == '-' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

std::string baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

Result<std::shared_ptr<tmpl::Set>> parseInstallScripts() {
  auto set = std::make_shared<tmpl::Set>("scripts", tmpl::Mode::kText);
  if (Error e = set->Option("missingkey=error")) return e;
  const embed::FS& fs = EmbeddedScripts();
  auto files = fs.Glob("*.tmpl");
  if (!files.ok()) return files.error();
  if (files->empty()) return Error::New("pattern \"scripts/*.tmpl\" matches no files");
  for (const auto& path : *files) {
    auto text = fs.ReadFile(path);
    if (!text.ok()) return text.error();
    if (Error e = set->Parse(baseName(path), *text)) return e;
  }
  return set;
}

Result<scriptData> buildScriptData(const installInfo& install, std::string_view agent_url) {
  scriptData d;
  d.DashboardURL = install.Dashboard;
  d.DownloadsURL = d.DashboardURL + "/downloads";
  d.AgentURL = std::string(agent_url);
  d.AddServer = install.AddServer;
  d.PlainHTTP = !d.DashboardURL.starts_with("https://");
  if (!scriptURLOK(d.DashboardURL) || !scriptURLOK(d.AgentURL)) {
    return Error::New("web: install script: unsafe dashboard URL");
  }
  return d;
}

Result<std::string> renderInstallScript(const tmpl::Set& scripts, std::string_view name,
                                        const scriptData& data) {
  std::string out;
  if (Error e = scripts.Execute(out, name, tmpl::ToValue(data))) return e;
  // Templates saved with Windows line ends still give a script that a POSIX
  // shell reads.
  std::string clean;
  clean.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n') continue;
    clean += out[i];
  }
  return clean;
}

}  // namespace qv::web
