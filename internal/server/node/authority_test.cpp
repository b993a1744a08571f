// The remote authority's reading of "tunnel_admit" refusals.
#include "internal/server/node/authority.h"

#include <gtest/gtest.h>

#include "internal/server/tunnel/errors.h"

namespace qv::node {
namespace {

// Drives admitRefusal with refusal codes and checks which of two kinds of error comes back: a
// LimitError with exact figures, or the time-out error with its text.
TEST(RemoteAuthorityTest, AdmitRefusalCodes) {
  struct row {
    std::string code;
    int limit, in_use;
    tunnel::LimitError want;  // Code empty: a time-out refusal
    std::string text;
  };
  // Forty characters, eight more than the 32 bytes the refusal may quote, so the last row expects
  // the code cut to 32.
  const std::string long_code(40, 'x');
  // The figures are not passed through unchanged: a suspended account's 3 and 4 become zeros, and
  // custom_domain_limit with 2 and 7 becomes domain_not_allowed with the limit 2 and a use of 0.
  for (const row& r : {
           row{"tunnel_limit", 2, 2, {"tunnel_limit", 2, 2}, ""},
           row{"tcp_limit", 1, 1, {"tcp_limit", 1, 1}, ""},
           row{"tcp_not_allowed", 0, 0, {"tcp_not_allowed", 0, 0}, ""},
           row{"account_suspended", 3, 4, {"account_suspended", 0, 0}, ""},
           row{"custom_domain_limit", 2, 7, {"domain_not_allowed", 2, 0}, ""},
           row{"reserved_port_limit", 1, 5, {"port_unavailable", 1, 0}, ""},
           row{"reserved_subdomain_limit", 3, 5, {"subdomain_not_reserved", 3, 0}, ""},
           row{"server_unavailable",
               0,
               0,
               {},
               "tunnel: authority timed out: the control server answered server_unavailable"},
           row{long_code,
               0,
               0,
               {},
               "tunnel: authority timed out: the control server answered " + std::string(32, 'x')},
       }) {
    clusterproto::AdmitResult res;
    res.Code = r.code;
    res.Limit = r.limit;
    res.InUse = r.in_use;
    Error e = admitRefusal(res);
    ASSERT_TRUE(e) << r.code;
    const auto* le = As<tunnel::LimitError>(e);
    if (r.want.Code.empty()) {
      EXPECT_EQ(le, nullptr) << r.code;
      EXPECT_TRUE(Is(e, tunnel::ErrAuthorityTimeout)) << r.code;
      EXPECT_EQ(e.Message(), r.text);
    } else {
      ASSERT_NE(le, nullptr) << r.code;
      EXPECT_EQ(*le, r.want) << r.code;
    }
  }
}

}  // namespace
}  // namespace qv::node
