// The node's durable small-file writes: the atomic replace that the state
// files, key file, certificate bundles, removal marker and upgrade files go
// through, the whole-file synced write of the spool's compaction, the
// directory sync after a rename, and the owner change of a new key file.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace qv::node {

// Replaces path with data: a temporary file "." + base + ".tmp" + random hex
// in the same directory (created exclusively, never through a link), mode
// set, written, synced, closed, then check (when given) on its name, renamed
// over path and the directory synced. The old file stays whole until the
// rename; no temporary file is left on any failure.
Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                      const std::function<Error(const std::string& tmp)>& check = nullptr);

// Gives the file at path (never a link's target) the owner uid and group gid.
// "chown %s: %w".
Error chownFile(const std::string& path, int uid, int gid);

// Writes a whole file durably (created or truncated with mode, written,
// synced with sync or fsync, closed).
Error writeSynced(const std::string& path, std::string_view data, mode_t mode,
                  const std::function<int(int)>& sync = nullptr,
                  const std::function<int(const char*, int, mode_t)>& open = nullptr);

// Creates dir and its missing parents; each directory made here gets mode
// (the file-creation mask does not narrow it), those that existed keep theirs.
// "mkdir <dir>: <reason>".
Error makeDirs(const std::string& dir, mode_t mode);

// Removes the temporary files of writeFileAtomic (".<name>.tmp" + 16 hex
// digits) that a crash left in dir, and the extra names given (base names
// in dir); only regular files that this process's user owns, so that a file
// another user (root's apply command) is writing right now stays. Returns
// the paths removed.
std::vector<std::string> removeLeftovers(const std::string& dir,
                                         const std::vector<std::string>& extra = {});

// Flushes a directory's entries to stable storage; failures are ignored.
void syncDir(const std::string& dir);

// "<op> <path>: <strerror(e)>", the form of the system's file errors.
Error osError(std::string_view op, const std::string& path, int e);

// Appends the rest of the open file fd (named path in errors) to out; past
// cap bytes it fails with "read <path>: file too large".
Error readAll(int fd, const std::string& path, std::string& out, size_t cap = SIZE_MAX);

// Lower-case hexadecimal of bytes, and of n bytes from the secure random source.
std::string hexLower(const unsigned char* p, size_t n);
std::string randomHex(size_t n);

}  // namespace qv::node
