// Read-only file trees compiled into the binary (templates, static assets,
// scripts). A folder becomes an FS through the CMake function qv_embed (see
// cmake/Embed.cmake); the FS walks, globs, lists, stats and reads files
// without touching the disk. Paths are slash-separated and unrooted
// ("css/site.css"); "." is the root. Namespace qv::embed.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace qv::embed {

// "file does not exist", wrapped as "open <path>: file does not exist" and
// the like; test with Is.
extern const Error ErrNotExist;
// "syntax error in pattern".
extern const Error ErrBadPattern;
// Returned by a WalkDir callback to skip the directory it was called for.
extern const Error SkipDir;

// One embedded file, as the generated code lists it.
struct FileEntry {
  const char* path;
  const unsigned char* data;
  size_t size;
};

struct FileInfo {
  std::string name;  // the last element of the path ("." for the root)
  size_t size = 0;   // 0 for directories
  bool is_dir = false;
};

class FS {
 public:
  // An empty tree.
  FS();
  // The tree of the given files (any order; each path unique).
  FS(const FileEntry* files, size_t n);

  // A file's bytes; the view stays valid for the life of the program.
  Result<std::string_view> ReadFile(std::string_view path) const;
  // True for files and directories.
  bool Exists(std::string_view path) const;
  Result<FileInfo> Stat(std::string_view path) const;
  // The entries of a directory, sorted by name.
  Result<std::vector<FileInfo>> ReadDir(std::string_view dir) const;
  // Visits root and everything below it in lexical order, directories before
  // their contents. fn gets the path and the entry; returning SkipDir for a
  // directory skips its contents, any other error stops the walk and is
  // returned.
  Error WalkDir(std::string_view root,
                const std::function<Error(std::string_view path, const FileInfo& info)>& fn) const;
  // Every file path, sorted; the walk's error when the tree cannot be walked
  // (an FS made empty by its default constructor has no root).
  Result<std::vector<std::string>> Files() const;
  // The paths matching pattern (path.Match syntax per element), in lexical
  // order; ErrBadPattern for a malformed pattern.
  Result<std::vector<std::string>> Glob(std::string_view pattern) const;
  // The subtree under dir, as its own FS.
  Result<FS> Sub(std::string_view dir) const;

 private:
  struct Node {
    const unsigned char* data = nullptr;
    size_t size = 0;
    bool is_dir = false;
  };
  // Every path (files and directories, root "."), sorted.
  std::shared_ptr<const std::map<std::string, Node, std::less<>>> nodes_;
};

// Reports whether name matches the shell pattern: "*" any run of non-"/"
// characters, "?" one non-"/" character, "[...]" a class with ranges "a-z"
// and negation "[^...]", "\\" escaping the next character. A malformed
// pattern gives ErrBadPattern.
Result<bool> Match(std::string_view pattern, std::string_view name);

// Every file path of a tree compiled into the binary (qv_embed), which always
// has its root: a listing that fails is a defect of the build and throws
// std::logic_error, as programming errors do.
std::vector<std::string> BuiltinFiles(const FS& fs);

// A valid path: unrooted, no empty, "." or ".." elements; "." alone is the
// root.
bool ValidPath(std::string_view path);

}  // namespace qv::embed
