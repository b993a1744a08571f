// Helpers for the store's tests: a private temporary directory per test and
// stores opened on real files in it, with a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "internal/platform/tasks/clock.h"
#include "internal/server/store/store.h"

namespace qv::store::testing {

// A fresh directory under the system's temporary directory, removed at the
// end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvstore-XXXXXX").string();
    char* p = mkdtemp(tmpl.data());
    if (p) path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A test fixture with a store on a real file and a fake clock.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.clock = &clock_;
    auto s = OpenWithOptions(dir_.file("quorvane.db"), o);
    ASSERT_TRUE(s.ok()) << s.error();
    store_ = std::move(*s);
  }
  void TearDown() override {
    if (store_) {
      EXPECT_FALSE(store_->Close());
    }
  }
  Store& st() { return *store_; }

  // The value of a look-up that must succeed; after the failure is reported,
  // an empty value.
  template <class T>
  T must(Result<T> r) {
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? std::move(*r) : T{};
  }

  // A user on the default plan.
  int64_t MakeUser(const std::string& email) {
    User u;
    u.Email = email;
    Error e = store_->CreateUser(ctx_, u);
    EXPECT_FALSE(e) << e;
    return u.ID;
  }

  TempDir dir_;
  FakeClock clock_{Time(std::chrono::seconds(1700000000))};
  Context ctx_;
  std::shared_ptr<Store> store_;
};

// A store with helpers for edge servers and their install jobs.
class ServersTest : public StoreTest {
 protected:
  Server edge(const std::string& name, const std::string& host) {
    Server s;
    s.Name = name;
    s.Role = "edge";
    s.Host = host;
    Error e = st().CreateServer(ctx_, s);
    EXPECT_FALSE(e) << e;
    return s;
  }
  Server get(const std::string& id) {
    return must(st().GetServer(ctx_, id));
  }
  ServerJob job(const std::string& server) {
    ServerJob j;
    j.ServerID = server;
    Error e = st().CreateServerJob(ctx_, j);
    EXPECT_FALSE(e) << e;
    return j;
  }
  ServerJob getJob(const std::string& id) {
    return must(st().GetServerJob(ctx_, id));
  }
};

}  // namespace qv::store::testing
