// The account-side collaborators of the service for tests: a plan cache, a
// key cache and an event sink that remember what they were told, and a
// fixture that adds them to the service of infra_fixture_test.h.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/server/service/infra_fixture_test.h"

namespace qv::service::testing {

// Records the IDs in call order, duplicates included, so a test can check both which entries were
// dropped and how often. The mutex covers both vectors; a test that reads them while other threads
// still call the service has to take it too.
class FakePlanCache final : public types::PlanCache {
 public:
  void InvalidatePlan(int64_t plan_id) override {
    std::lock_guard lk(mu);
    plans.push_back(plan_id);
  }
  void InvalidateUser(int64_t user_id) override {
    std::lock_guard lk(mu);
    users.push_back(user_id);
  }
  std::mutex mu;
  std::vector<int64_t> plans, users;
};

class FakeKeyCache final : public KeyCache {
 public:
  void ForgetUser(int64_t user_id) override {
    std::lock_guard lk(mu);
    forgotten.push_back(user_id);
  }
  std::mutex mu;
  std::vector<int64_t> forgotten;
};

// A copy of what Emit was given, reduced to the user's ID, so it stays valid after the call's
// references are gone.
struct Event {
  int64_t user = 0;
  std::string type;
  std::map<std::string, std::string> data;
};

class FakeEvents final : public EventSink {
 public:
  void Emit(const Context&, const store::User& user, std::string_view type,
            const std::map<std::string, std::string>& data) override {
    std::lock_guard lk(mu);
    events.push_back({user.ID, std::string(type), data});
  }
  std::mutex mu;
  std::vector<Event> events;
};

class AccountTest : public InfraTest {
 protected:
  void SetUp() override {
    InfraTest::SetUp();
    // Takes a copy of the links the base fixture attached and replaces only Plans, so the other
    // collaborators stay in place.
    service::ClusterLinks links = svc_->clusterLinks();
    links.Plans = plans_cache_;
    svc_->AttachCluster(links);
    svc_->Keys = keys_;
    svc_->Events = events_;
    auto def = store_->DefaultPlan(ctx_);
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs
    // without a default plan.
    ASSERT_TRUE(def.ok()) << def.error();
    default_plan_ = *def;
  }

  // An account on the default plan, linked when external is not empty.
  store::User account(const std::string& email, const std::string& external = "",
                      bool admin = false) {
    store::User u;
    u.Email = email;
    u.ExternalID = external;
    u.IsAdmin = admin;
    EXPECT_FALSE(store_->CreateUser(ctx_, u));
    // Reads the account back by the ID that CreateUser filled in, so the test sees the record as
    // the store returns it.
    auto got = store_->GetUser(ctx_, u.ID);
    EXPECT_TRUE(got.ok());
    return got.ok() ? *got : u;
  }

  store::Plan plan(const std::string& slug) {
    store::Plan p;
    p.Slug = slug;
    p.Name = "Plan " + slug;
    EXPECT_FALSE(store_->CreatePlan(ctx_, p));
    return p;
  }

  store::User reload(int64_t id) {
    auto u = store_->GetUser(ctx_, id);
    EXPECT_TRUE(u.ok());
    return u.ok() ? *u : store::User{};
  }

  // The audit entries, oldest first.
  std::vector<store::AuditEntry> audits() {
    auto page = store_->ListAudit(ctx_, 1000, 0);
    EXPECT_TRUE(page.ok());
    // The page lists the newest entry first, so it is copied in reverse. At most 1000 entries are
    // covered.
    std::vector<store::AuditEntry> out(page->Items.rbegin(), page->Items.rend());
    return out;
  }
  std::vector<store::AuditEntry> audits(std::string_view action) {
    std::vector<store::AuditEntry> out;
    for (auto& a : audits()) {
      if (a.Action == action) out.push_back(a);
    }
    return out;
  }

  // The service shares these objects, so what it reports to them can be read here directly.
  std::shared_ptr<FakePlanCache> plans_cache_ = std::make_shared<FakePlanCache>();
  std::shared_ptr<FakeKeyCache> keys_ = std::make_shared<FakeKeyCache>();
  std::shared_ptr<FakeEvents> events_ = std::make_shared<FakeEvents>();
  store::Plan default_plan_;
};

}  // namespace qv::service::testing
