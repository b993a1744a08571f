/*
 * Checks signing, parsing, resume proofs and the replay cache against fixed keys and a fixed time,
 * so expected texts and messages can be exact. Ticket and Resume supply valid claims which the
 * tests alter; Forge signs altered claims without Sign's checks, so that Parse meets texts Sign
 * would not issue. The tables for Parse and VerifyProof compare whole messages and so also pin the
 * order in which checks run. The cache tests cover expiry, eviction, the heap's bound and threads.
 */
#include "internal/server/clusterproto/ticket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/proto/codec.h"
#include "internal/server/clusterproto/digest.h"
#include "internal/server/clusterproto/testkeys_test.h"

namespace qv::clusterproto {
namespace {

using namespace testkeys;
using std::chrono::seconds;

const Time kNow = Time::FromUnix(1765000000);
const std::string kAud = "srv_abcdefghijklmnopqrst";

// The map's key is the ID computed from KeyA's public half, the same value Ticket puts in KID, so
// Parse finds it.
TicketKeys Keys() {
  PublicKey pub;
  Bytes p = PubOf(KeyA());
  std::copy(p.begin(), p.end(), pub.begin());
  return TicketKeys{{KeyIDOf(p), pub}};
}

// V stays 0 here: Sign fills it in, but claims given to Forge need V set to 1 by hand or Parse
// refuses their version.
Claims Ticket() {
  return Claims{.Type = "t",
                .KID = KeyIDOf(PubOf(KeyA())),
                .ID = "tk_aaaaaaaaaaaaaaaaaaaa",
                .Audience = kAud,
                .UserID = 42,
                .Plan = PlanSnapshot{.ID = 1, .Slug = "free", .Name = "Free", .MaxTunnels = 1},
                .Domain = "example.net",
                .IssuedAt = kNow.Unix(),
                .Expires = kNow.Unix() + 60};
}
Claims Resume() {
  Claims c = Ticket();
  c.Type = "r";
  c.ID = "rs_aaaaaaaaaaaaaaaaaaaa";
  c.Expires = kNow.Unix() + 86400;
  c.ClientKey = PubOf(KeyB());
  return c;
}

// Signs claims by hand, past Sign's checks, for the cases Parse must refuse.
std::string Forge(std::string_view prefix, const Claims& c, const Bytes& key = KeyA(),
                  std::string_view label = "quorvane-ticket-v1") {
  // The label is not derived from the prefix or the type, so a well-signed resume credential needs
  // its label passed in.
  std::string payload = B64(AsBytes(*json::Marshal(c)));
  return std::string(prefix) + payload + "." +
         B64(*SignEd25519(key, std::string(label) + "\n" + payload));
}

// Ed25519 signatures are deterministic, so whole credentials can be compared; a change in field
// order, label or encoding shows up here as a different text.
TEST(Ticket, CommittedVectors) {
  auto t = Sign(KeyA(), Ticket());
  ASSERT_TRUE(t.ok()) << t.error();
  auto r = Sign(KeyA(), Resume());
  ASSERT_TRUE(r.ok()) << r.error();
  const char* want[] = {
#include "testdata/ticket_vectors.inc"
  };
  EXPECT_EQ(*t, want[0]);
  EXPECT_EQ(*r, want[1]);
  // The key made ready once signs the same credentials.
  auto signer = Ed25519Signer::New(KeyA());
  ASSERT_TRUE(signer.ok());
  EXPECT_EQ(*Sign(**signer, Ticket()), want[0]);
  EXPECT_EQ(*Sign(**signer, Resume()), want[1]);
  EXPECT_TRUE(t->starts_with("qvt_"));
  EXPECT_TRUE(r->starts_with("qvr_"));
  // The signed string: label, line feed, payload text.
  std::string body = t->substr(4);
  std::string payload = body.substr(0, body.find('.'));
  // Builds the signed string by hand, so that a change of format made in both Sign and Parse would
  // still fail.
  EXPECT_TRUE(VerifyEd25519(PubOf(KeyA()), "quorvane-ticket-v1\n" + payload,
                            *DecodeB64(body.substr(body.find('.') + 1))));
  auto parsed = Parse(*r, Keys(), kAud, kNow, seconds(30));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  Claims want_r = Resume();
  // Sign set the version on its own copy, so the expected claims need it added before the
  // comparison.
  want_r.V = 1;
  EXPECT_EQ(*parsed, want_r);
  EXPECT_TRUE(parsed->IsResumeClaims());
  EXPECT_EQ(parsed->ExpiresTime(), Time::FromUnix(kNow.Unix() + 86400));
}

// Each case spoils one field of a valid ticket. The size case works since 3000 domain bytes alone
// become 4000 characters, and prefix, dot and signature add 91 before the other claims are
// counted.
TEST(Ticket, SignChecks) {
  struct Case {
    const char* name;
    std::function<void(Claims&)> mutate;
    std::string want;
  } cases[] = {
      {"typ", [](Claims& c) { c.Type = "x"; }, "typ must be \"t\" or \"r\""},
      {"version", [](Claims& c) { c.V = 2; }, "unsupported version 2"},
      {"kid", [](Claims& c) { c.KID.clear(); }, "kid, jti, aud and uid are required"},
      {"uid", [](Claims& c) { c.UserID = 0; }, "kid, jti, aud and uid are required"},
      {"exp", [](Claims& c) { c.Expires = c.IssuedAt; }, "exp must be after iat"},
      {"ck", [](Claims& c) { c.Type = "r"; }, "a resume credential needs a 32-byte client key"},
      {"size", [](Claims& c) { c.Domain = std::string(3000, 'd'); }, "bytes (limit 4096)"},
  };
  for (const auto& c : cases) {
    Claims cl = Ticket();
    c.mutate(cl);
    auto r = Sign(KeyA(), cl);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(Is(r.error(), ErrMalformedCredential)) << c.name;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << c.name << ": " << r.error();
  }
  EXPECT_EQ(Sign(Bytes(32, 1), Ticket()).error().Message(), "clusterproto: invalid ticket key");
}

// A ticket whose text is exactly n bytes long, by the length of its domain.
std::string TicketOfLength(size_t n) {
  Claims c = Ticket();
  // The text is signed by hand below, since Sign refuses one of 4097 bytes; so the version is set
  // here.
  c.V = 1;
  // Search the domain length that gives the length wanted.
  size_t base = json::Marshal(c)->size();
  // Takes off prefix, dot and signature (4 + 1 + 86) and converts to JSON bytes: 4095 leaves 4004
  // characters, which hold 3003 bytes.
  size_t target = (n - 4 - 1 - 86) * 3 / 4;
  // base already counts the 11 letters of "example.net", so the search starts 13 bytes short of
  // the target and climbs one byte at a time.
  for (size_t d = target > base + 2 ? target - base - 2 : 0; d < 4000; ++d) {
    c.Domain = std::string(d, 'd');
    std::string payload = B64(AsBytes(*json::Marshal(c)));
    std::string text =
        "qvt_" + payload + "." + B64(*SignEd25519(KeyA(), "quorvane-ticket-v1\n" + payload));
    if (text.size() == n) return text;
    // The text only grows with the domain, so once past n no later length can match, and the empty
    // string reports the failure.
    if (text.size() > n) break;
  }
  return "";
}

// Each refused case names the first check that stops it, so moving a check in Parse can change the
// message expected here.
TEST(Ticket, ParseOrder) {
  TicketKeys keys = Keys();
  std::string good = *Sign(KeyA(), Ticket());
  // A 4096-byte text is not refused for its length (its 4005-character
  // payload cannot be base64url); a valid ticket of 4095 bytes parses.
  std::string at4096 = "qvt_" + std::string(4005, 'A') + "." + B64(Filled(64, 1));
  std::string at4095 = TicketOfLength(4095);
  std::string at4097 = TicketOfLength(4097);
  Claims v2 = Ticket();
  v2.V = 2;
  // Sent under "qvt_" below, where the type check refuses it before the signature is considered.
  Claims rAsT = Resume();
  rAsT.V = 1;
  Claims noJti = Ticket();
  noJti.V = 1;
  noJti.ID.clear();
  Claims shortCk = Resume();
  shortCk.V = 1;
  shortCk.ClientKey.pop_back();
  Claims noCk = Resume();
  noCk.V = 1;
  noCk.ClientKey.clear();
  // Good claims that KeyB signs below while their KID names KeyA: the key is found and the
  // signature fails.
  Claims one = Ticket();
  one.V = 1;
  Claims otherKid = Ticket();
  otherKid.V = 1;
  otherKid.KID = "ffffffffffffffff";
  // Wrong in two ways, audience and expiry, to show that the audience is checked first.
  Claims expiredOther = Ticket();
  expiredOther.V = 1;
  expiredOther.Audience = "srv_other";
  expiredOther.Expires = kNow.Unix() - 3600;
  expiredOther.IssuedAt = kNow.Unix() - 3700;
  std::string payload = good.substr(4, good.find('.') - 4);
  const std::string M = "clusterproto: malformed credential: ";
  struct Case {
    const char* name;
    std::string text;
    std::string aud;
    Time now;
    std::string want;
  } cases[] = {
      {"good", good, kAud, kNow, ""},
      {"4095 bytes", at4095, kAud, kNow, ""},
      {"4096 bytes", at4096, kAud, kNow, M + "payload encoding"},
      {"4097 bytes", at4097, kAud, kNow, M + "too long"},
      {"unknown prefix", "qvx_" + good.substr(4), kAud, kNow, M + "unknown prefix"},
      {"no dot", "qvt_abc", kAud, kNow, M + "expected payload.signature"},
      {"empty payload", "qvt_.abc", kAud, kNow, M + "expected payload.signature"},
      {"second dot", good + ".x", kAud, kNow, M + "expected payload.signature"},
      {"payload encoding", "qvt_ab=." + B64(Filled(64, 1)), kAud, kNow, M + "payload encoding"},
      {"signature encoding", "qvt_" + payload + "." + B64(Filled(63, 1)), kAud, kNow,
       M + "signature encoding"},
      {"claims", "qvt_" + B64(AsBytes("[1]")) + "." + B64(Filled(64, 1)), kAud, kNow, M + "claims"},
      {"v 2", Forge("qvt_", v2), kAud, kNow, M + "version or type does not match the prefix"},
      {"resume claims under qvt_", Forge("qvt_", rAsT), kAud, kNow,
       M + "version or type does not match the prefix"},
      {"unknown key id", Forge("qvt_", otherKid), kAud, kNow,
       "clusterproto: invalid signature: unknown key id"},
      {"bad signature", "qvt_" + payload + "." + B64(Filled(64, 1)), kAud, kNow,
       "clusterproto: invalid signature"},
      {"signed by another key under a known id", Forge("qvt_", one, KeyB()), kAud, kNow,
       "clusterproto: invalid signature"},
      {"no jti", Forge("qvt_", noJti), kAud, kNow, M + "incomplete claims"},
      {"resume without ck", Forge("qvr_", noCk, KeyA(), "quorvane-resume-v1"), kAud, kNow,
       M + "incomplete claims"},
      {"resume with 31-byte ck", Forge("qvr_", shortCk, KeyA(), "quorvane-resume-v1"), kAud, kNow,
       M + "incomplete claims"},
      {"wrong audience wins over expiry", Forge("qvt_", expiredOther), kAud, kNow,
       "clusterproto: credential is for another server"},
      {"empty audience", good, "", kNow, "clusterproto: credential is for another server"},
      {"iat 30 s ahead", good, kAud, Time::FromUnix(kNow.Unix() - 30), ""},
      {"iat 31 s ahead", good, kAud, Time::FromUnix(kNow.Unix() - 31),
       "clusterproto: credential expired or not yet valid: issued in the future"},
      {"exp 30 s past", good, kAud, Time::FromUnix(kNow.Unix() + 90), ""},
      {"exp 31 s past", good, kAud, Time::FromUnix(kNow.Unix() + 91),
       "clusterproto: credential expired or not yet valid"},
  };
  ASSERT_EQ(at4096.size(), 4096u);
  ASSERT_EQ(at4095.size(), 4095u);
  ASSERT_EQ(at4097.size(), 4097u);
  for (const auto& c : cases) {
    // With 30 seconds of skew the ticket (iat kNow, exp kNow + 60) holds from kNow - 30 to kNow +
    // 90; the last four cases sit on each edge and one second beyond.
    auto r = Parse(c.text, keys, c.aud, c.now, seconds(30));
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
    }
  }
}

TEST(Ticket, VerifyProofOrder) {
  Bytes client = KeyB(), pub = PubOf(client), ex = Filled(32, 3);
  int64_t t = kNow.Unix();
  std::string proof = B64(*SignEd25519(client, proto::ResumeProofPayload(kAud, t, AsText(ex))));
  const char* want_proof =
#include "testdata/proof_vector.inc"
      ;
  EXPECT_EQ(proof, want_proof);
  // Shared by the cases 121 seconds either side; at exactly 120 the proof still passes.
  const std::string window =
      "clusterproto: credential expired or not yet valid: proof time outside ±2m0s";
  struct Case {
    const char* name;
    Bytes key;
    std::string proof, server;
    Bytes ex;
    Time now;
    std::string want;
  } cases[] = {
      {"good", pub, proof, kAud, ex, kNow, ""},
      {"client key", Bytes(31, 1), proof, kAud, ex, kNow,
       "clusterproto: malformed credential: client key"},
      {"proof encoding", pub, proof + "A", kAud, ex, kNow,
       "clusterproto: malformed credential: proof encoding"},
      {"120 s old", pub, proof, kAud, ex, Time::FromUnix(t + 120), ""},
      {"121 s old", pub, proof, kAud, ex, Time::FromUnix(t + 121), window},
      {"121 s ahead", pub, proof, kAud, ex, Time::FromUnix(t - 121), window},
      {"other server", pub, proof, "srv_other", ex, kNow, "clusterproto: invalid signature"},
      {"other session", pub, proof, kAud, Filled(32, 4), kNow, "clusterproto: invalid signature"},
  };
  for (const auto& c : cases) {
    Error err = VerifyProof(c.key, c.proof, c.server, t, c.ex, c.now);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err;
    } else {
      EXPECT_EQ(err.Message(), c.want) << c.name;
    }
  }
}

TEST(ReplayCache, UseOnceUntilAndEviction) {
  ReplayCache c(2, false);
  Time until = kNow + seconds(60);
  EXPECT_FALSE(c.Use("a", until, kNow));
  EXPECT_EQ(c.Use("a", until, kNow), ErrCredentialUsed);
  // At exactly until the entry has already expired, so "a" is stored again, now until kNow + 120.
  EXPECT_FALSE(c.Use("a", until + seconds(60), until));  // after its until
  EXPECT_FALSE(c.Use("b", until, kNow + seconds(1)));
  auto full = c.Use("c", until, kNow + seconds(1));
  EXPECT_EQ(full.Message(), "clusterproto: credential already used: replay cache full");
  EXPECT_TRUE(Is(full, ErrCredentialUsed));
  EXPECT_EQ(c.Len(), 2u);

  ReplayCache e(2, true);
  EXPECT_FALSE(e.Use("late", kNow + seconds(100), kNow));
  EXPECT_FALSE(e.Use("early", kNow + seconds(10), kNow));
  // Both places are taken, so this drops "early" (kNow + 10) and keeps "late" (kNow + 100).
  EXPECT_FALSE(e.Use("new", kNow + seconds(50), kNow));
  EXPECT_EQ(e.Len(), 2u);
  EXPECT_FALSE(e.Use("early", kNow + seconds(10), kNow));  // it was the one dropped
  // Storing "early" again dropped "new" (50 before 100), so "late" is still held and refused.
  EXPECT_EQ(e.Use("late", kNow + seconds(100), kNow), ErrCredentialUsed);
}

TEST(ReplayCache, HeapStaysBoundedWhenAKeyIsStoredAgain) {
  ReplayCache c(10, false);
  Time now = kNow;
  for (int i = 0; i < 5000; ++i) {
    // Stored again after each until: every store leaves a stale item behind
    // only until it is pruned.
    ASSERT_FALSE(c.Use("k", now + seconds(1000000), now));
    // One second past the until just stored, so the next Use prunes it and accepts the key again.
    now = now + seconds(1000001);
  }
  // Use checks the heap before its own push, hence 1025 and not 1024; with one key held the limit
  // is 1027.
  EXPECT_LE(c.HeapSize(), 2 * c.Len() + 1025);
}

TEST(ReplayCache, OneOfThirtyTwoTasksWins) {
  ReplayCache c(100, false);
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 32; ++i)
    ts.emplace_back([&] {
      // An empty error means success, so this counts the threads whose key was accepted; the
      // cache's lock must make lookup and store one step.
      if (!c.Use("tk_same", kNow + seconds(60), kNow)) ok.fetch_add(1);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1);
}

}  // namespace
}  // namespace qv::clusterproto
