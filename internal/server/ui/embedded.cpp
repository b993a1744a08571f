// The page kit's embedded file set: the static/ and templates/ folders,
// compiled in separately and presented as one tree whose paths keep their
// folder ("static/app.css", "templates/layout.html").

#include <string>
#include <vector>

#include "internal/server/ui/renderer.h"

namespace qv::ui {

const qv::embed::FS& EmbeddedStatic();
const qv::embed::FS& EmbeddedTemplates();

const FS& EmbeddedFiles() {
  static const FS fs = [] {
    // Paths and entries live as long as the program; the bytes are the
    // generated arrays themselves.
    static std::vector<std::string> paths;
    static std::vector<qv::embed::FileEntry> entries;
    struct Part {
      const FS& fs;
      const char* prefix;
    };
    for (const Part& part :
         {Part{EmbeddedStatic(), "static/"}, Part{EmbeddedTemplates(), "templates/"}}) {
      for (const auto& f : qv::embed::BuiltinFiles(part.fs)) paths.push_back(part.prefix + f);
    }
    size_t i = 0;
    for (const Part& part :
         {Part{EmbeddedStatic(), "static/"}, Part{EmbeddedTemplates(), "templates/"}}) {
      for (const auto& f : qv::embed::BuiltinFiles(part.fs)) {
        auto data = part.fs.ReadFile(f);
        entries.push_back(
            {paths[i].c_str(), reinterpret_cast<const unsigned char*>(data->data()), data->size()});
        ++i;
      }
    }
    return FS(entries.data(), entries.size());
  }();
  return fs;
}

}  // namespace qv::ui
