// The channel's decisions as tables: back-offs, jitter, refusals.
#include "internal/server/node/client.h"

#include <gtest/gtest.h>

namespace qv::node {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

Timing defaults() { return Timing{}.withDefaults(); }

// Both back-offs start unused, so the first delay of each is its minimum.
reconnectState fresh() {
  Timing t = defaults();
  reconnectState rs;
  rs.normal = backoff{t.BackoffMin, t.BackoffMax, {}};
  rs.reject = backoff{t.RejectBackoffMin, t.RejectBackoffMax, {}};
  rs.resetAfter = t.BackoffReset;
  return rs;
}

// u = 0.5 gives the factor 1.0: the delays before jitter.
const std::function<double()> kMiddle = [] { return 0.5; };

// Each delay doubles until the cap cuts it: 32 s becomes 30 and 320 s becomes 300. The rejections
// run on the same state after eight failures and still begin at 5 s, which shows that the two
// back-offs advance separately.
TEST(ChannelBackoffTest, NormalAndRejectionDelaysDoubleToTheirMaximum) {
  reconnectState rs = fresh();
  std::vector<int64_t> got;
  for (int i = 0; i < 8; i++) {
    got.push_back(std::chrono::duration_cast<seconds>(rs.after({outcome::kFailed}, kMiddle)).count());
  }
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 4, 8, 16, 30, 30, 30}));
  EXPECT_EQ(rs.failures, 8);
  got.clear();
  for (int i = 0; i < 8; i++) {
    got.push_back(
        std::chrono::duration_cast<seconds>(rs.after({outcome::kRejected}, kMiddle)).count());
  }
  EXPECT_EQ(got, (std::vector<int64_t>{5, 10, 20, 40, 80, 160, 300, 300}));
}

// Each row builds up the same history, ends a connection that lived for the given time, and reads
// the next delay of both back-offs.
TEST(ChannelBackoffTest, ALongOrRestartedConnectionResetsBothBackoffs) {
  struct row {
    nanoseconds lived;
    bool restart;
    int64_t want_ms;  // the next delay after 1, 2, 4 s failures and 5 s rejection
  };
  // 59 s is just too short to reset, so the fourth normal delay follows as 8 s. Exactly 60 s
  // resets it to 1 s, and so does a restart after only 10 ms.
  for (const row& r : {row{seconds(59), false, 8000}, row{seconds(60), false, 1000},
                       row{milliseconds(10), true, 1000}}) {
    reconnectState rs = fresh();
    for (int i = 0; i < 3; i++) (void)rs.after({outcome::kFailed}, kMiddle);
    (void)rs.after({outcome::kRejected}, kMiddle);
    outcome ended{outcome::kEnded};
    ended.established = r.lived;
    ended.restart = r.restart;
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(rs.after(ended, kMiddle)).count(), r.want_ms)
        << r.lived.count();
    // The failure count returns to zero even in the row whose delay keeps growing.
    EXPECT_EQ(rs.failures, 0);
    // The rejection back-off starts over only with the normal one.
    int64_t rej = std::chrono::duration_cast<seconds>(rs.after({outcome::kRejected}, kMiddle)).count();
    // One rejection of 5 s came before, so the next is 10 s unless the reset took it back to 5.
    EXPECT_EQ(rej, r.want_ms == 1000 ? 5 : 10);
  }
}

// The factor rises evenly with u: 10 s becomes 8 s at 0 and 10 s at 0.5, and stays below 12 s
// because u is less than 1. Zero and negative delays give zero.
TEST(ChannelBackoffTest, JitterScalesByAFactorFromPointEightToOnePointTwo) {
  EXPECT_EQ(jitter(seconds(0), 0.3), nanoseconds(0));
  EXPECT_EQ(jitter(-seconds(1), 0.3), nanoseconds(0));
  EXPECT_EQ(jitter(seconds(10), 0.0), seconds(8));
  EXPECT_EQ(jitter(seconds(10), 0.5), seconds(10));
  EXPECT_LT(jitter(seconds(10), 0.9999999999), seconds(12));
  for (int i = 0; i < 1000; i++) {
    double u = uniform01();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    nanoseconds j = jitter(seconds(1), u);
    ASSERT_GE(j, milliseconds(800));
    ASSERT_LT(j, milliseconds(1200));
  }
}

// Each row gives a refused request's status, header and body, and expects the outcome, its own
// wait and the log text. A wait of 0 leaves the delay to the back-off.
TEST(ChannelRefusalTest, EachRefusalHasItsLogAndWait) {
  Timing t = defaults();
  struct row {
    int status;
    std::string retry_after;
    std::string body;
    outcome::Kind kind;
    int64_t wait_ms;  // at jitter factor 1
    std::string msg;
  };
  const std::string rate = "node: the control server is rate-limiting this node; backing off";
  // For status 429, a whole number of seconds from 1 to 3600 becomes the wait; 0, 3601 and text
  // that is not a number give none. The 400 and 409 rows are recognised by the error code in their
  // body, and 503 alone counts as a plain failure.
  for (const row& r : {
           row{403, "", "", outcome::kRejected, 300000,
               "node: the control server requires HTTPS for the node channel (check "
               "node.control_url)"},
           row{400, "", R"({"error":{"code":"https_required"}})", outcome::kRejected, 300000,
               "node: the control server requires HTTPS for the node channel (check "
               "node.control_url)"},
           row{429, "", "", outcome::kRejected, 0, rate},
           row{429, "0", "", outcome::kRejected, 0, rate},
           row{429, "7", "", outcome::kRejected, 7000, rate},
           row{429, "3600", "", outcome::kRejected, 3600000, rate},
           row{429, "3601", "", outcome::kRejected, 0, rate},
           row{429, "x7", "", outcome::kRejected, 0, rate},
           row{404, "", "", outcome::kRejected, 0,
               "node: the control server does not know this node (removed, or its database was "
               "restored); still serving and retrying"},
           row{409, "", R"({"error":{"code":"cluster_version"},"cp_range":"2-3"})",
               outcome::kRejected, 300000,
               "node: no common cluster protocol version with the control server; still serving "
               "and retrying"},
           row{503, "", "", outcome::kFailed, 0,
               "node: the control server answered with an error; retrying"},
           row{302, "", "", outcome::kRejected, 0,
               "node: the control server refused the node channel; retrying"},
           row{401, "", "not json", outcome::kRejected, 0,
               "node: the control server refused the node channel; retrying"},
       }) {
    // kMiddle makes the jitter factor 1, so waits can be compared exactly.
    refusal got = classifyRefusal(r.status, r.retry_after, r.body, "srv_x", t, kMiddle);
    EXPECT_EQ(got.msg, r.msg) << r.status << " " << r.retry_after;
    EXPECT_EQ(got.out.kind, r.kind) << r.status;
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(got.out.wait).count(), r.wait_ms)
        << r.status << " " << r.retry_after;
  }
  // A "Retry-After" of 7 waits 5.6 to 8.4 s and leaves the rejection
  // back-off where it was.
  reconnectState rs = fresh();
  (void)rs.after({outcome::kRejected}, kMiddle);  // 5 s
  // The two ends of the range: 7 s times 0.8 is 5.6 s, and 7 s times 1.1996 is just under 8.4 s.
  for (double u : {0.0, 0.999}) {
    refusal got = classifyRefusal(429, "7", "", "srv_x", t, [u] { return u; });
    nanoseconds w = rs.after(got.out, kMiddle);
    EXPECT_GE(w, milliseconds(5600));
    EXPECT_LT(w, milliseconds(8400));
  }
  // 10 s is the step right after the first 5 s. Had the two waits above counted as rejections,
  // this would be 40 s.
  EXPECT_EQ(std::chrono::duration_cast<seconds>(rs.after({outcome::kRejected}, kMiddle)).count(), 10);
}

}  // namespace
}  // namespace qv::node
