// The certificate storage directory: keys are paths of sanitised parts,
// files are written whole (temporary file, fsync, rename) with mode 0600 in
// directories of mode 0700, and per-name locks (flock on "locks/<name>")
// keep two processes on one directory from ordering the same name twice.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"

namespace qv::platform::acme {

// "acme storage: not found"
extern const Error ErrNotExist;

class FileStorage : public std::enable_shared_from_this<FileStorage> {
 public:
  // Creates the root (and parents) with mode 0700.
  static Result<std::shared_ptr<FileStorage>> Open(std::string root);
  ~FileStorage();  // Close

  // One part of a key: a-z 0-9 . - _ kept (upper case lowered), "*" becomes
  // "wildcard_", anything else "_"; a part of dots only becomes underscores.
  static std::string SafePart(std::string_view part);
  // Parts joined by "/", each sanitised.
  static std::string Key(std::initializer_list<std::string_view> parts);

  Error Store(std::string_view key, std::string_view value);
  // ErrNotExist when absent.
  Result<std::string> Load(std::string_view key) const;
  bool Exists(std::string_view key) const;
  Error Delete(std::string_view key);

  // Takes the lock of a name at once when it is free; false when another
  // holder (this process included) has it.
  Result<bool> TryLock(std::string_view name);
  // Takes the lock of a name, trying again every retry (1 s) until ctx ends;
  // each try runs on the blocking pool, the waits between them are timers.
  boost::asio::awaitable<Error> Lock(Context ctx, std::string name);
  Error Unlock(std::string_view name);
  // Releases every lock this storage holds.
  void Close();

  const std::string& root() const { return root_; }
  std::chrono::nanoseconds retry = std::chrono::seconds(1);

 private:
  explicit FileStorage(std::string root) : root_(std::move(root)) {}
  std::string path(std::string_view key) const;
  std::string root_;
  std::mutex mu_;
  std::map<std::string, int> locks_;  // name -> descriptor holding the flock
};

}  // namespace qv::platform::acme
