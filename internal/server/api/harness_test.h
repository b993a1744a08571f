// The REST API under test: the Integration API's test server (a real SQLite
// file, the real service layer with the directory and cluster doubles, a
// fixed clock, curl on loopback) serving the REST API instead, with the real
// bearer authentication and authtokens made the way users get them.
#pragma once

#include "internal/server/api/api.h"
#include "internal/server/auth/auth.h"
#include "internal/server/integration/harness_test.h"

namespace qv::api::testing {

namespace http = platform::http;

class RESTTest : public integration::testing::APITest {
 protected:
  RESTTest() {
    wrap_ = [this](http::HandlerPtr) -> http::HandlerPtr {
      if (!auth_) {
        auth_ = auth::NewManager(store_, false, logger_.With("component", "auth"));
        auth_->SetClock(&clock_);  // last uses at the fixed present
      }
      Deps d;
      d.Svc = svc_;
      d.Auth = auth_;
      d.Dir = dir_override_;
      d.Logger = logger_.With("component", "api");
      auto h = New(d);
      EXPECT_TRUE(h.ok()) << h.error();
      return h.ok() ? *h : nullptr;
    };
  }

  struct Account {
    int64_t id = 0;
    std::string token;
  };
  // An active user on the plan with the slug (the default plan when empty)
  // and one authtoken made by the service.
  Account account(const std::string& email, const std::string& plan = "") {
    store::User u;
    u.Email = email;
    u.Name = "Ada";
    if (!plan.empty()) u.PlanID = must(store_->GetPlanBySlug(ctx_, plan)).ID;
    EXPECT_FALSE(store_->CreateUser(ctx_, u));
    auto created = svc_->CreateAuthToken(ctx_, &u, "laptop");
    EXPECT_TRUE(created.ok()) << created.error();
    secrets_.push_back(created.ok() ? created->token : "");
    return {u.ID, created.ok() ? created->token : ""};
  }

  // curl against the REST API with the authtoken (none when empty), an
  // optional JSON body and further curl arguments.
  integration::testing::Resp rest(const std::string& method, const std::string& path,
                                  const std::string& token, const std::string& json = {},
                                  std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-X", method};
    if (method == "HEAD") args = {"-I"};
    if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
    if (!json.empty()) {
      args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", json});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return curl(url(path), args);
  }

  std::shared_ptr<auth::Manager> auth_;
  // Given to the API as its own directory; the service's double when unset.
  std::shared_ptr<types::Directory> dir_override_;
};

}  // namespace qv::api::testing
