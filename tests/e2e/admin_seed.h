// What the admin panel's end-to-end tests put into the database before the
// server starts: accounts with login sessions (the cookie's SHA-256 names the
// row, as the auth manager stores it) and quarantined usage of one day.
#pragma once

#include <openssl/sha.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/format/format.h"
#include "internal/server/store/store.h"

namespace qv::cmd::testing {

inline std::string Sha256Hex(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return qv::HexEncode(d, sizeof d);
}

// A user with a login session for `cookie` (43 characters) and `csrf`.
inline int64_t SeedAccount(store::Store& st, const std::string& email, bool admin,
                           const std::string& status, int64_t plan_id, const std::string& cookie,
                           const std::string& csrf) {
  qv::Context ctx;
  store::User u;
  u.Email = email;
  u.PasswordHash = "x";
  u.Status = status;
  u.IsAdmin = admin;
  u.PlanID = plan_id;
  EXPECT_FALSE(st.CreateUser(ctx, u));
  if (!cookie.empty()) {
    store::Session s;
    s.ID = Sha256Hex(cookie);
    s.UserID = u.ID;
    s.CSRFToken = csrf;
    s.CreatedAt = std::chrono::system_clock::now();
    s.ExpiresAt = std::chrono::system_clock::now() + std::chrono::hours(24);
    s.IP = "127.0.0.1";
    EXPECT_FALSE(st.CreateSession(ctx, s));
  }
  return u.ID;
}

// An authtoken for the user: its SHA-256 names the row, its first
// prefix_len characters are what the dashboard shows.
inline void SeedAuthtoken(store::Store& st, int64_t user_id, const std::string& token,
                          const std::string& name = "e2e", std::size_t prefix_len = 8) {
  qv::Context ctx;
  store::AuthToken t;
  t.UserID = user_id;
  t.Name = name;
  t.TokenHash = Sha256Hex(token);
  t.Prefix = token.substr(0, prefix_len);
  ASSERT_FALSE(st.CreateAuthToken(ctx, t));
}

// 500 open quarantined rows of today for the user on the control server's
// edge: the first three of 512 bytes in, the others of 1 byte. Answers the
// IDs of the three big rows, then of one small row.
inline std::vector<int64_t> SeedQuarantine(store::Store& st, int64_t user_id) {
  qv::Context ctx;
  std::string day = store::Day(std::chrono::system_clock::now());
  EXPECT_TRUE(st.EnsureUsageEpochs(ctx, "srv_main", {{"ep1", 1, 0, 1}}, qv::Time{}).ok());
  std::vector<store::QuarantinedUsage> q;
  for (int i = 0; i < 500; ++i) {
    store::QuarantinedUsage row;
    row.UserID = user_id;
    row.Day = day;
    row.BytesIn = i < 3 ? 512 : 1;
    row.Reason = i % 2 ? "no_session" : "implausible";
    q.push_back(row);
  }
  EXPECT_TRUE(st.IngestServerUsage(ctx, "srv_main", "ep1", 1, {}, q, qv::Time{}).ok());
  auto open = st.ListQuarantinedUsage(ctx, "", 1000);
  EXPECT_TRUE(open.ok());
  std::vector<int64_t> big, small;
  if (open.ok()) {
    for (const auto& row : *open) (row.BytesIn == 512 ? big : small).push_back(row.ID);
  }
  EXPECT_EQ(big.size(), 3u);
  if (!small.empty()) big.push_back(small.front());
  return big;
}

}  // namespace qv::cmd::testing
