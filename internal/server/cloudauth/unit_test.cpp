// Unit tables: the prefilter, reasons, names, masks, signatures against an
// HMAC that is not ours, bucket sizes, generations, the LRU bound and the
// error values.
#include <gtest/gtest.h>

#include <cstdio>

#include "internal/server/cloudauth/internal.h"
#include "internal/server/config/config.h"
#include "internal/server/tunnel/errors.h"

namespace qv::cloudauth {
namespace {

// Builds verifiers that never log in or reach an endpoint: the tests call the text, signing and
// error functions directly, or read and change the verifier's state in place. Tests that touch the
// cache take mu themselves, as the Locked methods require, and release it before they call a
// public method that works on the same maps. HMAC results are compared with python3's, so a
// mistake in the implementation cannot confirm itself. Settings are checked by building a verifier
// from a config and reading what its state holds.
std::shared_ptr<Verifier> makeVerifier(const config::Config& cfg, const Clock* clock = nullptr) {
  return NewVerifier(&cfg, nullptr, "0123456789abcdef0123456789abcdef", nullptr,
                     log::Logger::Discard(), clock);
}

TEST(PrefilterTest, Table) {
  config::Config plain;
  config::Config anchored;
  // The spaces around the pattern must be trimmed. Left in, they would have to match a space,
  // which no accepted key contains.
  anchored.Integration.VerifyKeyPattern = " ^qk_live_ ";
  config::Config inner;
  // Without an anchor the pattern may match anywhere in the key, so xqk_live_ passes here but
  // fails the anchored one.
  inner.Integration.VerifyKeyPattern = "live";
  config::Config bad;
  // This does not compile as a pattern. The verifier is still built, but it must refuse each key
  // instead of working as if no pattern were set.
  bad.Integration.VerifyKeyPattern = "(unclosed";
  auto vp = makeVerifier(plain);
  auto va = makeVerifier(anchored);
  auto vi = makeVerifier(inner);
  auto vb = makeVerifier(bad);
  // One key and the verdict wanted from three of the verifiers. The bad pattern needs no column,
  // since its verdict is false throughout.
  struct Case {
    std::string key;
    bool plain, anchored, inner;
  };
  const std::string sixteen(16, 'a');
  // Each row breaks one rule at a time. The lengths 15, 16, 512 and 513 sit on both sides of the
  // limits; the rows with a space, control or non-ASCII byte have 16 good letters besides it, and
  // the qvt_, qvr_ and qvn_ rows are long enough, so length cannot be what refuses them.
  const Case cases[] = {
      {std::string(15, 'a'), false, false, false},
      {sixteen, true, false, false},
      {std::string(512, 'b'), true, false, false},
      {std::string(513, 'b'), false, false, false},
      {"abcdefgh ijklmnop", false, false, false},
      {"abcdefghijklmnop\x7f", false, false, false},
      {"abcdefghijklmnop\xc3\xa9", false, false, false},
      {"abcdefghijklmnop\t", false, false, false},
      {"qvt_abcdefghijklmnop", false, false, false},
      {"qvr_abcdefghijklmnop", false, false, false},
      {"qvn_abcdefghijklmnop", false, false, false},
      {"qk_live_abcdefghijkl", true, true, true},
      {"xqk_live_abcdefghijkl", true, false, true},
      {"abcdefgh_live_ijklmn", true, false, true},
      {"~!@#$%^&*()_+{}|:<>?", true, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vp->prefilter(c.key), c.plain) << c.key;
    EXPECT_EQ(va->prefilter(c.key), c.anchored) << c.key;
    EXPECT_EQ(vi->prefilter(c.key), c.inner) << c.key;
    EXPECT_FALSE(vb->prefilter(c.key)) << c.key;
  }
}

TEST(ReasonTest, Table) {
  // A reason is trimmed and lower-cased, then must be 1 to 32 letters or underscores. One that
  // breaks this is replaced as a whole, not repaired: the hyphen in revoked-key and the digit in
  // expired2 both give invalid_key.
  const std::pair<std::string, std::string> cases[] = {
      {" Revoked_Key ", "revoked_key"},
      {"Revoked", "revoked"},
      {"revoked-key", "invalid_key"},
      {"", "invalid_key"},
      {"   ", "invalid_key"},
      {std::string(32, 'a'), std::string(32, 'a')},
      {std::string(33, 'a'), "invalid_key"},
      {std::string(40, 'x'), "invalid_key"},
      {"expired2", "invalid_key"},
      {"\xc3\xa9t\xc3\xa9", "invalid_key"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitizeReason(in), want) << in;
}

TEST(TextTest, CleanNameAndMask) {
  std::string long_name = "Ada\nLovelace " + std::string(150, 'x');
  std::string cleaned = cleanName(long_name);
  // The newline goes without leaving a space, so the start is 12 characters long and 88 of the 150
  // x's fit into the limit of 100.
  EXPECT_EQ(cleaned, ("AdaLovelace " + std::string(150, 'x')).substr(0, 100));
  EXPECT_EQ(cleaned.find('\n'), std::string::npos);
  // The control byte, the line separator U+2028 and the invalid byte \xff are dropped. The two
  // spaces around the separator both stay, as inner white space is not merged.
  EXPECT_EQ(cleanName("  Zo\xc3\xab\x01 \xe2\x80\xa8 Bad\xff  "), "Zo\xc3\xab  Bad");
  // U+0085 and U+009F are control characters too. They have to go before the trim, or the spaces
  // next to them would be kept.
  EXPECT_EQ(cleanName("\xc2\x85 x \xc2\x9f"), "x");
  // 100 characters that are two bytes each stay whole.
  std::string accents;
  for (int i = 0; i < 120; i++) accents += "\xc3\xa9";
  // The limit counts characters, not bytes: 100 of the 120 remain, at two bytes each.
  EXPECT_EQ(cleanName(accents).size(), 200u);
  // Cutting may leave white space at the end, which goes too.
  EXPECT_EQ(cleanName(std::string(99, 'a') + " b"), std::string(99, 'a'));

  // Six characters are shown only when the key is longer than that. A key of six or fewer becomes
  // stars, since its prefix would be the whole key.
  EXPECT_EQ(maskKey("abcdefghij"), "abcdef…");
  EXPECT_EQ(maskKey("abcdef"), "******");
  EXPECT_EQ(maskKey("ab"), "**");
  EXPECT_EQ(maskKey(""), "");
  // A mapped address becomes plain IPv4, so a client has the same text whichever way it connected.
  EXPECT_EQ(normalizeIP(" ::ffff:10.1.2.3 "), "10.1.2.3");
  EXPECT_EQ(normalizeIP("2001:DB8::1"), "2001:db8::1");
  EXPECT_EQ(normalizeIP("fe80::1%eth0"), "fe80::1%eth0");
  // An address with a port does not count as an address and gives the empty text, just as a host
  // name does.
  EXPECT_EQ(normalizeIP("10.0.0.1:443"), "");
  EXPECT_EQ(normalizeIP("example.com"), "");
}

// The signature checked by Debian's python3 and its hmac module.
TEST(SignTest, MatchesPythonHMAC) {
  std::string secret = "s3cret-with-enough-characters-0123456789";
  std::string body = R"({"api_key":"k","client_ip":"","request_id":"vk_x"})";
  std::string got = Sign(secret, "1700000000", body);
  // The command signs timestamp, a dot and body, which is the input Sign must use. Secret and body
  // stand in single quotes for the shell, so neither may contain one.
  std::string cmd =
      "/usr/bin/python3 -c 'import hmac,hashlib,sys; "
      "print(\"sha256=\"+hmac.new(sys.argv[1].encode(), (sys.argv[2]+\".\"+sys.argv[3]).encode(), "
      "hashlib.sha256).hexdigest())' '" +
      secret + "' 1700000000 '" + body + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {0};
  // Nothing to read means that python3 did not run or failed, so the test stops here and does not
  // compare with an empty text.
  ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
  pclose(p);
  std::string want(buf);
  while (!want.empty() && want.back() == '\n') want.pop_back();
  EXPECT_EQ(got, want);
  EXPECT_EQ(Sign("", "a", "b").substr(0, 7), "sha256=");
  // 7 characters of prefix and 64 hex digits make 71. An empty secret still gives a signature of
  // full length.
  EXPECT_EQ(Sign("", "a", "b").size(), 71u);
}

TEST(KeyMACTest, TrimmedKeyAndHMAC) {
  config::Config cfg;
  auto v = makeVerifier(cfg);
  std::string mac = v->KeyMAC("abcdefghijklmnopq");
  EXPECT_EQ(mac.size(), 64u);
  // White space around a key must not change its MAC, or one key would get two cache entries.
  EXPECT_EQ(v->KeyMAC("  abcdefghijklmnopq\n"), mac);
  EXPECT_NE(v->KeyMAC("abcdefghijklmnopr"), mac);
  // The MAC is HMAC-SHA256 under the MAC key: the same as a signature over
  // nothing but the key (Sign adds a prefix, so compare with a plain HMAC).
  std::string cmd =
      "/usr/bin/python3 -c 'import hmac,hashlib; print(hmac.new(b\"0123456789abcdef0123456789abcdef\","
      " b\"abcdefghijklmnopq\", hashlib.sha256).hexdigest())'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[128] = {0};
  ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
  pclose(p);
  // Python's print ends the line with a newline, which fgets keeps.
  EXPECT_EQ(mac + "\n", std::string(buf));
  // A long MAC key is hashed first, as HMAC does.
  auto long_key = NewVerifier(&cfg, nullptr, std::string(100, 'k'), nullptr,
                              log::Logger::Discard(), nullptr);
  // 100 bytes exceed SHA-256's block of 64, the case in which HMAC replaces the key by its hash.
  // The 32 byte key above is only padded, so it does not reach that path.
  std::string cmd2 =
      "/usr/bin/python3 -c 'import hmac,hashlib; print(hmac.new(b\"k\"*100,"
      " b\"abcdefghijklmnopq\", hashlib.sha256).hexdigest())'";
  p = popen(cmd2.c_str(), "r");
  ASSERT_NE(p, nullptr);
  ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
  pclose(p);
  EXPECT_EQ(long_key->KeyMAC("abcdefghijklmnopq") + "\n", std::string(buf));
  // Without a MAC key each verifier makes its own.
  auto mem = std::make_shared<log::MemorySink>();
  auto r1 = NewVerifier(&cfg, nullptr, "", nullptr, log::Logger(mem, {}), nullptr);
  auto r2 = NewVerifier(&cfg, nullptr, "", nullptr, log::Logger::Discard(), nullptr);
  // Rows stored under such a key cannot be found by another verifier, because it computes
  // different MACs.
  EXPECT_NE(r1->KeyMAC("abcdefghijklmnopq"), r2->KeyMAC("abcdefghijklmnopq"));
  EXPECT_NE(mem->Contents().find("no verify-cache MAC key configured"), std::string::npos);
}

TEST(BucketTest, Sizes) {
  struct Case {
    int64_t r;
    double g_rate;
    int g_burst;
    double r_rate;
    int r_burst;
  };
  // The general bucket gets 80% of the rate and the reserved one 20%. Each burst is two seconds'
  // worth, rounded down but at least 1: a rate of 2 gives 1.6 with burst 3 (from 3.2) and 0.4 with
  // burst 1 (from 0.8). Zero and negative rates count as 50.
  const Case cases[] = {{1, 0.8, 1, 0.2, 1},         {2, 1.6, 3, 0.4, 1},
                        {50, 40, 80, 10, 20},        {0, 40, 80, 10, 20},
                        {-3, 40, 80, 10, 20},        {10000, 8000, 16000, 2000, 4000}};
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.Integration.VerifyRatePerSecond = c.r;
    auto v = makeVerifier(cfg);
    auto& s = v->state();
    EXPECT_DOUBLE_EQ(s.general->limit(), c.g_rate) << c.r;
    EXPECT_EQ(s.general->burst(), c.g_burst) << c.r;
    EXPECT_DOUBLE_EQ(s.reserved->limit(), c.r_rate) << c.r;
    EXPECT_EQ(s.reserved->burst(), c.r_burst) << c.r;
    EXPECT_DOUBLE_EQ(s.general->Tokens(), c.g_burst) << "starts full";
  }
}

TEST(GraceSettingTest, Defaults) {
  config::Config cfg;
  EXPECT_EQ(makeVerifier(cfg)->state().grace, std::chrono::hours(24));
  // An explicit zero is not the same as a setting left alone: it stays zero, while the untouched
  // one gave 24 hours.
  cfg.Integration.VerifyGrace = std::chrono::nanoseconds(0);
  EXPECT_EQ(makeVerifier(cfg)->state().grace.count(), 0);
  // A negative grace is raised to zero.
  cfg.Integration.VerifyGrace = -std::chrono::nanoseconds(std::chrono::seconds(5));
  EXPECT_EQ(makeVerifier(cfg)->state().grace.count(), 0);
  cfg.Integration.VerifyGrace = std::chrono::hours(2);
  EXPECT_EQ(makeVerifier(cfg)->state().grace, std::chrono::hours(2));
}

TEST(GenerationTest, BaseForgetAndRemember) {
  config::Config cfg;
  // The base must be at least 1. A time before the epoch converted straight to unsigned would wrap
  // to a huge number, far above kMaxGen.
  FakeClock before_epoch(Time(std::chrono::seconds(-5)));
  EXPECT_EQ(makeVerifier(cfg, &before_epoch)->Generation(1), 1u);
  FakeClock epoch(Time{});
  EXPECT_EQ(makeVerifier(cfg, &epoch)->Generation(1), 1u);

  FakeClock clock;
  auto v = makeVerifier(cfg, &clock);
  auto& s = v->state();
  uint64_t base = v->Generation(7);
  // The base is the start time in microseconds, about 1.7e15 here and far below kMaxGen. A
  // verifier started later thus begins with a higher base.
  EXPECT_EQ(base, 1700000000ull * 1000000ull);
  EXPECT_EQ(v->seq(), base);
  // An unbound confirmation, then bound at the base generation.
  {
    // The lock ends with this block because Remember below changes the same entries, and
    // std::mutex cannot be locked twice by one thread.
    std::lock_guard lk(s.mu);
    entry e;
    e.mac = "m1";
    e.positive = true;
    e.ident = Identity{"ext", "e@x", "", "pro", "active", {}};
    e.at = clock.Now();
    s.putLocked(e);
    entry refusal;
    refusal.mac = "m2";
    refusal.reason = "revoked";
    s.putLocked(refusal);
  }
  // The generation passed is still the current one for user 7, so the entry is bound and indexed
  // under that user.
  v->Remember("m1", 7, base);
  v->Remember("m2", 7, base);       // a refusal is never bound
  v->Remember("missing", 7, base);  // nothing to bind
  {
    std::lock_guard lk(s.mu);
    EXPECT_EQ(s.entries.at("m1")->userID, 7);
    EXPECT_EQ(s.entries.at("m2")->userID, 0);
    EXPECT_EQ(s.byUser.at(7).size(), 1u);
  }
  uint64_t handed_out = v->seq();
  v->ForgetUser(7);
  // The new generation exceeds each number handed out so far, so whatever was confirmed before the
  // call counts as old.
  EXPECT_GT(v->Generation(7), handed_out);
  EXPECT_FALSE(s.genCurrent(7, base));
  // User 8 was not forgotten and still stands at the base.
  EXPECT_TRUE(s.genCurrent(8, base));
  {
    std::lock_guard lk(s.mu);
    EXPECT_EQ(s.entries.count("m1"), 0u);
    // The user's index set goes with its last entry, so no empty set is left behind.
    EXPECT_EQ(s.byUser.count(7), 0u);
    entry e;
    e.mac = "m3";
    e.positive = true;
    e.ident = Identity{"ext", "e@x", "", "pro", "active", {}};
    s.putLocked(e);
  }
  v->Remember("m3", 7, base);  // an old generation binds nothing
  {
    std::lock_guard lk(s.mu);
    EXPECT_EQ(s.entries.at("m3")->userID, 0);
  }
  v->ForgetUser(0);
  v->ForgetUser(-1);
  // Ids of zero and below are no accounts; forgetting them must not give them a generation of
  // their own.
  EXPECT_EQ(v->Generation(0), base);
}

TEST(LRUTest, TheEntryAfterTheBoundEvictsTheLeastRecentlyUsed) {
  config::Config cfg;
  auto v = makeVerifier(cfg);
  auto& s = v->state();
  // One lock covers the whole test, because the methods it calls expect the caller to hold mu.
  std::lock_guard lk(s.mu);
  for (size_t i = 0; i < kMaxEntries; i++) {
    entry e;
    e.mac = "m" + std::to_string(i);
    e.positive = true;
    e.ident = Identity{};
    // Spreads the entries over users 1 to 7: m0 belongs to user 1 and m1 to user 2, which the
    // checks below rely on.
    e.userID = static_cast<int64_t>(i % 7) + 1;
    s.putLocked(std::move(e));
  }
  // m0 is the oldest; using it saves it, so m1 goes instead.
  s.touchLocked(s.entries.at("m0"));
  entry next;
  next.mac = "new";
  s.putLocked(std::move(next));
  EXPECT_EQ(s.lru.size(), kMaxEntries);
  EXPECT_EQ(s.entries.size(), kMaxEntries);
  EXPECT_EQ(s.entries.count("m0"), 1u);
  EXPECT_EQ(s.entries.count("m1"), 0u);
  // Eviction must clean the user index as well, or it would keep MACs whose entries are gone.
  EXPECT_EQ(s.byUser.at(2).count("m1"), 0u);
  EXPECT_EQ(s.byUser.at(1).count("m0"), 1u);
  // Replacing an entry keeps one per MAC.
  entry again;
  again.mac = "m0";
  s.putLocked(std::move(again));
  EXPECT_EQ(s.entries.size(), kMaxEntries);
  // The new m0 has no user, so the old binding to user 1 has to leave the index: putLocked
  // replaces an entry and does not merge it.
  EXPECT_EQ(s.byUser.at(1).count("m0"), 0u);
  EXPECT_EQ(s.lru.front().mac, "m0");
}

TEST(ErrorsTest, ValuesAndMatching) {
  EXPECT_EQ(ErrVerifyUnavailable.Message(),
            "cloudauth: API key verification is temporarily unavailable");
  EXPECT_EQ(ErrVerifyBudget.Message(),
            "cloudauth: API key verification is temporarily unavailable: the verification "
            "budget is exhausted");
  // A caller that tests for ErrVerifyUnavailable thereby handles an exhausted budget too.
  EXPECT_TRUE(Is(ErrVerifyBudget, ErrVerifyUnavailable));
  qv::Error r = Rejected("revoked");
  EXPECT_EQ(r.Message(), "cloudauth: API key rejected (revoked)");
  EXPECT_TRUE(Is(r, ErrKeyInvalid));
  EXPECT_FALSE(Is(r, ErrCloudAccountSuspended));
  ASSERT_NE(AsRejected(r), nullptr);
  EXPECT_EQ(AsRejected(r)->Reason, "revoked");
  // This reason selects a different sentinel, and the two exclude each other, so a caller can tell
  // a suspended account from a bad key.
  qv::Error sus = Rejected("suspended");
  EXPECT_TRUE(Is(sus, ErrCloudAccountSuspended));
  EXPECT_FALSE(Is(sus, ErrKeyInvalid));
  qv::Error cause = qv::Error::New("db down");
  qv::Error e = newError("internal", "Try later.", {tunnel::ErrAuthUnavailable, cause});
  // The message is the given text alone. The causes do not show in it, but Is still finds them.
  EXPECT_EQ(e.Message(), "Try later.");
  EXPECT_TRUE(Is(e, tunnel::ErrAuthUnavailable));
  EXPECT_TRUE(Is(e, cause));
  ASSERT_NE(AsError(e), nullptr);
  EXPECT_EQ(AsError(e)->Code, "internal");
  qv::Error bare = newError("auth_failed", "No.", {});
  EXPECT_TRUE(bare.Causes().empty());
  // AsError looks through the wrapping, so the inner message comes back without the added text.
  EXPECT_EQ(AsError(Wrap(bare, "outer"))->Message, "No.");
}

}  // namespace
}  // namespace qv::cloudauth
