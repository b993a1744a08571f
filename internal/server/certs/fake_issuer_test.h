// A tunnel-domain issuer for tests: certificates from the test CA with the
// fake clock's validity; it can fail (always or the next few calls), hold
// calls until released, and counts them and the revocations it was asked
// for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/tasks/clock.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/certs/testca_test.h"
#include "internal/server/certs/tunnel_domains.h"

namespace qv::certs::testing {

class FakeIssuer final : public DomainIssuer {
 public:
  FakeIssuer(const Clock* clock, std::chrono::nanoseconds life) : clock_(clock), life_(life) {}
  boost::asio::awaitable<Result<IssuedChain>> Issue(Context ctx, std::string, std::string token,
                                                    CertRequest req) override {
    std::function<Result<IssuedChain>()> f = [this, ctx, token, req]() -> Result<IssuedChain> {
      return issue(ctx, token, req);
    };
    co_return co_await BlockingTransfer(std::move(f));
  }
  Result<IssuedChain> issue(const Context& ctx, const std::string& token, const CertRequest& req) {
    std::unique_lock lk(mu_);
    ++calls_;
    tokens_.push_back(token);
    cv_.notify_all();
    if (failNext_ > 0) {
      --failNext_;
      return Error::New("the CA said no");
    }
    while (hold_ && !ctx.Done()) cv_.wait_for(lk, std::chrono::milliseconds(10));
    if (ctx.Done()) return ctx.Err();
    if (fail_) return Error::New("the CA said no");
    Time nb = clock_->Now();
    nb_ += std::chrono::seconds(1);  // each certificate expires a little later than the one before
    return IssuedChain{
        ca_.SignCSR(req.der, nb, nb + std::chrono::duration_cast<Time::duration>(life_ + nb_)), ""};
  }
  boost::asio::awaitable<Error> Revoke(Context, std::string, int reason) override {
    std::lock_guard lk(mu_);
    revoked_.push_back(reason);
    co_return Error{};
  }
  int calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  bool waitCalls(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return calls_ >= n; });
  }
  void setFail(bool f) {
    std::lock_guard lk(mu_);
    fail_ = f;
  }
  // The next n calls fail at once, ahead of any hold.
  void failNext(int n) {
    std::lock_guard lk(mu_);
    failNext_ = n;
  }
  void setHold(bool h) {
    std::lock_guard lk(mu_);
    hold_ = h;
    cv_.notify_all();
  }
  std::vector<std::string> tokens() {
    std::lock_guard lk(mu_);
    return tokens_;
  }
  std::vector<int> revoked() {
    std::lock_guard lk(mu_);
    return revoked_;
  }

 private:
  const Clock* clock_;
  std::chrono::nanoseconds life_;
  std::chrono::nanoseconds nb_{};
  TestCA ca_;
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0, failNext_ = 0;
  bool fail_ = false, hold_ = false;
  std::vector<std::string> tokens_;
  std::vector<int> revoked_;
};

}  // namespace qv::certs::testing
