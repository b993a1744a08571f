#include "internal/server/node/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/server/node/files.h"

namespace qv::node {

Result<std::unique_ptr<stateStore>> stateStore::New(const std::string& dir,
                                                    std::chrono::nanoseconds debounce,
                                                    log::Logger log, stateAfterFunc after) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Wrap(Errorf("mkdir {}: {}", dir, ec.message()), "node: create state directory");
  ::chmod(dir.c_str(), 0700);  // also when it existed; a failure here is not fatal
  std::unique_ptr<stateStore> s(new stateStore());
  s->dir_ = dir;
  s->debounce_ = debounce > std::chrono::nanoseconds::zero()
                     ? debounce
                     : std::chrono::nanoseconds(std::chrono::seconds(5));
  s->log_ = std::move(log);
  s->after_ = std::move(after);
  return s;
}

stateStore::~stateStore() {
  std::shared_ptr<stateTimer> t;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    t = std::move(timer_);
  }
  if (t) t->Stop();
}

void stateStore::registerProvider(const std::string& name, Provider p) {
  std::lock_guard lk(mu_);
  providers_[name] = std::move(p);
}

void stateStore::markDirty(const std::string& name) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  dirty_.insert(name);
  // Later marks of the window only add names: a burst costs one write, at
  // most one debounce after its first change.
  if (timer_ || !after_) return;
  // flush logs each failure and keeps the file due for its next try.
  timer_ = after_(debounce_, [this] { (void)flush(); });
}

Error stateStore::flush() {
  std::vector<std::pair<std::string, Provider>> work;
  std::shared_ptr<stateTimer> t;
  {
    std::lock_guard lk(mu_);
    t = std::move(timer_);
    for (const auto& name : dirty_) {
      auto it = providers_.find(name);
      if (it != providers_.end()) work.emplace_back(name, it->second);
    }
    dirty_.clear();
  }
  if (t) t->Stop();
  std::vector<Error> errs;
  std::vector<std::string> failed;
  for (auto& [name, provider] : work) {
    Error e;
    auto body = provider();
    if (!body.ok()) {
      e = Wrapf(body.error(), "encode {}", name);
    } else {
      e = writeEncoded(name, *body);
    }
    if (e) {
      log_.Warn("node: persisting state failed", {{"file", name}, {"err", e}});
      errs.push_back(e);
      failed.push_back(name);
    }
  }
  if (!failed.empty()) {
    // A file that could not be written stays due: it is tried again one
    // debounce later and at close, so the change is not lost until then.
    std::lock_guard lk(mu_);
    dirty_.insert(failed.begin(), failed.end());
    if (!closed_ && !timer_ && after_) {
      timer_ = after_(debounce_, [this] { (void)flush(); });
    }
  }
  return Join(std::move(errs));
}

Error stateStore::close() {
  Error e = flush();
  std::shared_ptr<stateTimer> t;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    t = std::move(timer_);
  }
  if (t) t->Stop();
  return e;
}

Error stateStore::writeEncoded(const std::string& name, const std::string& body) {
  std::lock_guard lk(writeMu_);
  return writeFileAtomic((std::filesystem::path(dir_) / name).string(), body, 0600);
}

Result<std::optional<std::string>> stateStore::readFile(const std::string& name) {
  std::string path = (std::filesystem::path(dir_) / name).string();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return osError("open", path, errno);
  }
  std::string data;
  Error e = readAll(fd, path, data);
  ::close(fd);
  if (e) return e;
  return std::optional<std::string>(std::move(data));
}

}  // namespace qv::node
