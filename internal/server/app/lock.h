// The data-directory lock: an exclusive advisory lock (flock) on
// ".quorvane.lock" in the data directory, taken before anything else there
// is opened and held until shutdown, so that two servers never share one
// directory. The lock is per open file: a second open in the same process
// finds it held, like another process would.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "internal/platform/errors/errors.h"

namespace qv::app {

inline constexpr const char* kLockFileName = ".quorvane.lock";

// "data directory in use by another quorvane-server"; the in-use error of
// LockDataDir counts as this one for Is.
extern const Error ErrDataDirInUse;

class DataDirLock {
 public:
  DataDirLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~DataDirLock();
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;

  // Unlocks and closes the file; later calls succeed without doing anything.
  // The file stays on disk with the last holder's process ID.
  Error Release();
  const std::string& path() const { return path_; }

 private:
  std::mutex mu_;
  int fd_ = -1;
  std::string path_;
};

// Takes the lock of the data directory `dir` (which must exist). A lock held
// elsewhere gives "Another quorvane-server is using <dir>.", testable as
// ErrDataDirInUse.
Result<std::unique_ptr<DataDirLock>> LockDataDir(const std::string& dir);
Result<std::unique_ptr<DataDirLock>> lockDataDir(const std::string& dir);

// Whether another process holds the lock of `dir`; never creates the file.
Result<bool> DataDirInUse(const std::string& dir);

}  // namespace qv::app
