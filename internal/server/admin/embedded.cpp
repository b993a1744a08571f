// The admin templates as one tree whose paths keep their folder
// ("templates/overview.html"), the form the page kit's renderer globs.
#include <string>
#include <vector>

#include "internal/server/admin/templates.h"

namespace qv::admin {

const embed::FS& EmbeddedTemplatesFS();

const embed::FS& EmbeddedTemplates() {
  static const embed::FS fs = [] {
    // Paths and entries live as long as the program; the bytes are the
    // generated arrays themselves.
    static std::vector<std::string> paths;
    static std::vector<embed::FileEntry> entries;
    const embed::FS& src = EmbeddedTemplatesFS();
    const std::vector<std::string> files = embed::BuiltinFiles(src);
    for (const auto& f : files) paths.push_back("templates/" + f);
    size_t i = 0;
    for (const auto& f : files) {
      auto data = src.ReadFile(f);
      entries.push_back(
          {paths[i].c_str(), reinterpret_cast<const unsigned char*>(data->data()), data->size()});
      ++i;
    }
    return embed::FS(entries.data(), entries.size());
  }();
  return fs;
}

}  // namespace qv::admin
