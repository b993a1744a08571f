/*
 * Checks signing and verifying in three layers: raw Ed25519 signatures, the exact strings and
 * fixed vectors built on them, and the order in which the verifiers reject bad input. In the
 * handshake, statement and download tests KeyA signs as the control server and KeyB as the node,
 * and both sides share one fixed node id and one fixed clock, so results can be compared with
 * committed text. The refusal tests are tables that spoil an input that was good and compare the
 * full error message, which shows which check fired first.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/server/clusterproto/auth.h"
#include "internal/server/clusterproto/testkeys_test.h"
#include "internal/server/clusterproto/ticket.h"

namespace qv::clusterproto {
namespace {

using namespace testkeys;

// Goes into the signed strings, so the committed vectors depend on its exact text.
const std::string kSigningNode = "srv_abcdefghijklmnopqrst";
// This value also appears as literals, as 1765000300 in the statement JSON (300 seconds later) and
// 1765000000 in the download token. Changing it means changing those and the committed vectors
// together.
const Time kSigningNow = Time::FromUnix(1765000000);

TEST(Ed25519, RFC8032Vectors) {
  auto sig = SignEd25519(KeyA(), "");
  ASSERT_TRUE(sig.ok()) << sig.error();
  EXPECT_EQ(Hex(*sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39"
            "701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(VerifyEd25519(PubOf(KeyA()), "", *sig));
  // A one-byte message, built with an explicit count of 1.
  auto sig2 = SignEd25519(KeyB(), std::string(1, '\x72'));
  ASSERT_TRUE(sig2.ok());
  EXPECT_EQ(Hex(*sig2),
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f36"
            "13d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  // The signature was made over the one byte 0x72, so it must not pass for the empty message under
  // the same key.
  EXPECT_FALSE(VerifyEd25519(PubOf(KeyB()), "", *sig2));
  // One byte short of the 64-byte private key: signing must return an error instead of a
  // signature.
  EXPECT_FALSE(SignEd25519(Bytes(63, 1), "x").ok());
}

// A key made ready once gives the RFC 8032 signatures too, from many
// threads at once.
TEST(Ed25519, PreparedSignerMatchesTheVectorsFromManyThreads) {
  auto a = Ed25519Signer::New(KeyA());
  ASSERT_TRUE(a.ok()) << a.error();
  auto b = Ed25519Signer::New(KeyB());
  ASSERT_TRUE(b.ok()) << b.error();
  // The expected values come from the one-shot signer, so the threads compare two signing paths.
  // The prefix check after the join ties want_a to the published vector as well.
  const std::string want_a = Hex(*SignEd25519(KeyA(), ""));
  const std::string want_b = Hex(*SignEd25519(KeyB(), std::string(1, '\x72')));
  // The workers only count failures here, and the test thread asserts once at the end. The counter
  // is atomic because four threads may raise it at once.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    // Captures by reference, so both signers are shared by all threads, and the locals must
    // outlive them. Four threads of 50 rounds with two signatures each make 400 signatures.
    threads.emplace_back([&] {
      for (int i = 0; i < 50; i++) {
        auto sa = (*a)->Sign("");
        auto sb = (*b)->Sign(std::string(1, '\x72'));
        // The ok() tests stand first so that a failed result is never dereferenced. A round adds
        // at most 1, even if both signatures are wrong.
        if (!sa.ok() || !sb.ok() || Hex(*sa) != want_a || Hex(*sb) != want_b) wrong++;
      }
    });
  }
  // Joining must come before the count is read and before the captured locals go out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(want_a.substr(0, 8), "e5564300");
  EXPECT_FALSE(Ed25519Signer::New(Bytes(63, 1)).ok());
}

// The prepared signer hashes with OpenSSL and does the curve and scalar
// arithmetic itself: its signatures must be libsodium's crypto_sign_detached
// bytes exactly, and verify, for many keys and message lengths around the
// hash's 128-byte blocks and a ticket's size.
TEST(Ed25519, PreparedSignerGivesLibsodiumsSignaturesForManyKeysAndLengths) {
  // sodium_init gives 0 the first time, 1 when the library is already set up and -1 on failure, so
  // both 0 and 1 are fine here.
  ASSERT_GE(sodium_init(), 0);
  // Ed25519 hashes a 32-byte prefix plus the message, then 64 bytes of R and public key plus the
  // message. Lengths 95 and 96 bring the first hash to 127 and 128 bytes; 63 and 64 do the same
  // for the second. With 111 and 112 the message itself sits where SHA-512 padding (1 byte plus a
  // 16-byte length) stops fitting in one block.
  const size_t lengths[] = {0, 1, 31, 32, 63, 64, 95, 96, 111, 112, 127, 128, 129, 700, 760, 4096};
  // A fixed start makes a failure repeat with the same keys and messages. It must not be zero: a
  // xorshift generator stays at zero once there.
  uint32_t x = 0x9e3779b9;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return static_cast<uint8_t>(x);
  };
  for (int key = 0; key < 40; key++) {
    Bytes seed(32);
    for (auto& b : seed) b = next();
    // The first two keys use the extreme seeds, all zero bits and all one bits. The random seed is
    // drawn before it is replaced, so the later keys and messages come from the same place in the
    // stream either way.
    if (key == 0) seed = Bytes(32, 0);
    if (key == 1) seed = Bytes(32, 0xff);
    Bytes priv(64);
    std::array<uint8_t, 32> pub{};
    // libsodium's 64-byte secret key is the seed followed by the public key, and the signer is
    // built from that same buffer.
    ASSERT_EQ(crypto_sign_seed_keypair(pub.data(), priv.data(), seed.data()), 0);
    auto signer = Ed25519Signer::New(priv);
    ASSERT_TRUE(signer.ok()) << signer.error();
    for (size_t len : lengths) {
      std::string msg(len, '\0');
      for (auto& ch : msg) ch = static_cast<char>(next());
      std::array<uint8_t, 64> want{};
      ASSERT_EQ(crypto_sign_detached(want.data(), nullptr,
                                     reinterpret_cast<const unsigned char*>(msg.data()),
                                     msg.size(), priv.data()),
                0);
      std::array<uint8_t, 64> got{};
      // SignInto writes to the caller's 64-byte buffer and returns an error value, so false means
      // success.
      ASSERT_FALSE((*signer)->SignInto(msg, got));
      // Ed25519 is deterministic, so one key and message have one expected result and the bytes
      // can be compared directly. Stops at the first mismatch.
      ASSERT_EQ(Hex(ByteView(got.data(), got.size())), Hex(ByteView(want.data(), want.size())))
          << "key " << key << ", " << len << " bytes";
      // Checks the result with libsodium's verifier and then with VerifyEd25519, so the two
      // verifiers must agree as well as the two signers.
      EXPECT_EQ(crypto_sign_verify_detached(got.data(),
                                            reinterpret_cast<const unsigned char*>(msg.data()),
                                            msg.size(), pub.data()),
                0);
      EXPECT_TRUE(VerifyEd25519(ByteView(pub.data(), pub.size()), msg,
                                ByteView(got.data(), got.size())));
    }
  }
}

// Pins the strings byte for byte, since both ends must build the same text for a signature to
// pass. Each has a protocol line, a kind line, the node id and then the encoded values, with a
// line feed between pieces and none after a non-empty exporter.
TEST(Handshake, SignedStringsExactly) {
  Bytes cp = Filled(32, 1), dial = Filled(32, 2), ex = Filled(32, 3), rn = Filled(32, 4);
  std::string cpb = B64(cp), dialb = B64(dial), exb = B64(ex), rnb = B64(rn);
  // 32 bytes encode to 43 characters, with no padding sign at the end.
  EXPECT_EQ(cpb, "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE");
  EXPECT_EQ(CPAuthPayload(kSigningNode, cp, ex),
            "quorvane-cluster-v1\ncp-auth\n" + kSigningNode + "\n" + cpb + "\n" + exb);
  // The fresh form has its own kind line, cp-auth-v2, and puts the dial nonce between the control
  // nonce and the exporter, so it can't be mistaken for the older string.
  EXPECT_EQ(CPAuthPayloadFresh(kSigningNode, cp, dial, ex),
            "quorvane-cluster-v1\ncp-auth-v2\n" + kSigningNode + "\n" + cpb + "\n" + dialb + "\n" + exb);
  // The control server's nonce comes first and the node's own nonce second; swapping them would
  // change what is signed.
  EXPECT_EQ(NodeAuthPayload(kSigningNode, cp, rn, ex),
            "quorvane-cluster-v1\nnode-auth\n" + kSigningNode + "\n" + cpb + "\n" + rnb + "\n" + exb);
  // Binding "none": the exporter piece is empty, the string ends in its line feed.
  EXPECT_EQ(CPAuthPayload(kSigningNode, cp, {}),
            "quorvane-cluster-v1\ncp-auth\n" + kSigningNode + "\n" + cpb + "\n");
  EXPECT_EQ(CPAuthPayloadFresh(kSigningNode, cp, dial, {}),
            "quorvane-cluster-v1\ncp-auth-v2\n" + kSigningNode + "\n" + cpb + "\n" + dialb + "\n");
}

// Committed vectors: the signatures of the fixed strings under the fixed
// keys (Ed25519 signatures are deterministic).
TEST(Handshake, CommittedSignatureVectors) {
  Bytes cp = Filled(32, 1), dial = Filled(32, 2), ex = Filled(32, 3), rn = Filled(32, 4);
  struct Vec {
    std::string msg;
    Bytes key;
    std::string sig_hex;
  } vecs[] = {
      {CPAuthPayload(kSigningNode, cp, ex), KeyA(), ""},
      {CPAuthPayload(kSigningNode, cp, {}), KeyA(), ""},
      {CPAuthPayloadFresh(kSigningNode, cp, dial, ex), KeyA(), ""},
      {NodeAuthPayload(kSigningNode, cp, rn, ex), KeyB(), ""},
  };
  // Matched to vecs by position: the entries in the included list must keep the same order as the
  // messages above.
  const char* want[] = {
#include "testdata/handshake_vectors.inc"
  };
  // Must stop the test on a mismatch, because the loop indexes both arrays with one counter.
  ASSERT_EQ(std::size(want), std::size(vecs));
  for (size_t i = 0; i < std::size(vecs); ++i) {
    auto sig = SignEd25519(vecs[i].key, vecs[i].msg);
    ASSERT_TRUE(sig.ok());
    EXPECT_EQ(Hex(*sig), want[i]) << i;
    EXPECT_TRUE(VerifyEd25519(PubOf(vecs[i].key), vecs[i].msg, *sig));
  }
}

TEST(Handshake, ChallengeRoundTripAndTamper) {
  Bytes key = KeyA(), pub = PubOf(key);
  Bytes dial = Filled(32, 2), ex = Filled(32, 3);
  // A 32-byte dial nonce makes the challenge node-bound, and a non-empty exporter selects the
  // tls-exporter binding. The two are independent inputs.
  auto ch = NewChallengeFresh(key, kSigningNode, dial, ex, kSigningNow);
  ASSERT_TRUE(ch.ok()) << ch.error();
  EXPECT_TRUE(ch->NodeBound);
  EXPECT_EQ(ch->Binding, "tls-exporter");
  EXPECT_EQ(ch->ControlKID, KeyIDOf(pub));
  EXPECT_EQ(ch->CPTime, kSigningNow);
  // The exporter comes before the dial nonce here, the reverse of NewChallengeFresh. Both are 32
  // bytes of the same type, so a swap would compile and fail only as a bad signature.
  auto ok = VerifyChallengeFresh(pub, kSigningNode, &*ch, ex, dial, true);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_TRUE(ok->node_bound);
  EXPECT_EQ(ok->exporter, ex);
  // Any byte flipped in node ID, nonce or exporter fails.
  std::string node2 = kSigningNode;
  // Turns the 'b' at index 5 into 'c', so the id keeps its length and shape and only the signature
  // can give it away.
  node2[5] ^= 1;
  EXPECT_EQ(VerifyChallengeFresh(pub, node2, &*ch, ex, dial, true).error(),
            ErrAuthenticationFailed);
  // The first and last index of a 32-byte value, so a comparison that left out either end would be
  // caught.
  for (size_t i : {size_t(0), size_t(31)}) {
    Bytes d2 = dial, e2 = ex;
    d2[i] ^= 0x80;
    e2[i] ^= 0x01;
    EXPECT_FALSE(VerifyChallengeFresh(pub, kSigningNode, &*ch, ex, d2, true).ok());
    EXPECT_FALSE(VerifyChallengeFresh(pub, kSigningNode, &*ch, e2, dial, true).ok());
    // Changes a copy, so the original challenge stays good for the next round.
    AuthChallenge c2 = *ch;
    c2.CPNonce[i] ^= 1;
    EXPECT_FALSE(VerifyChallengeFresh(pub, kSigningNode, &c2, ex, dial, true).ok());
  }
}

TEST(Handshake, DialNonceOfWrongShapeGivesTheOlderChallenge) {
  Bytes key = KeyA();
  std::string good = B64(Filled(32, 2));
  // Blanks around the header value are ignored.
  ASSERT_TRUE(ParseNodeChallenge("  " + good + " ").has_value());
  // 43 characters whose last one carries non-zero spare bits.
  std::string stray = good;
  // 43 characters carry 258 bits for 256 bits of data, leaving two spare. The last byte 0x02 ends
  // in 0010, which with two zero bits is 001000, or 8, 'I'. 'J' is 9, 001001, and would decode to
  // the same bytes if spare bits were ignored.
  stray.back() = 'J';  // 'I' is the exact encoding; 'J' sets a spare bit
  EXPECT_EQ(good.back(), 'I');
  for (std::string header : {B64(Filled(31, 2)), B64(Filled(33, 2)), stray, std::string("")}) {
    auto nonce = ParseNodeChallenge(header);
    EXPECT_FALSE(nonce.has_value()) << header;
    // A header that does not parse becomes an empty nonce, and the result is a working challenge
    // without node binding, not an error.
    auto ch = NewChallengeFresh(key, kSigningNode, nonce.value_or(Bytes{}), {}, kSigningNow);
    ASSERT_TRUE(ch.ok());
    EXPECT_FALSE(ch->NodeBound);
    EXPECT_EQ(ch->Binding, "none");
    // The field is left out of the JSON altogether when false, not written as false.
    EXPECT_EQ(json::Marshal(*ch)->find("node_bound"), std::string::npos);
    EXPECT_TRUE(VerifyChallengeFresh(PubOf(key), kSigningNode, &*ch, {}, {}, false).ok());
  }
  // Sizes passed straight to NewChallengeFresh too.
  for (size_t n : {31u, 33u}) {
    // A nonce one byte short or long is treated like a missing one: the call succeeds and the
    // challenge is not node-bound.
    auto ch = NewChallengeFresh(key, kSigningNode, Filled(n, 2), {}, kSigningNow);
    ASSERT_TRUE(ch.ok());
    EXPECT_FALSE(ch->NodeBound);
  }
}

// Check order of VerifyChallengeFresh: the first failing step decides.
TEST(Handshake, VerifyChallengeFreshOrder) {
  Bytes key = KeyA(), pub = PubOf(key), ex = Filled(32, 3), dial = Filled(32, 2);
  auto tls = *NewChallengeFresh(key, kSigningNode, dial, ex, kSigningNow);
  auto none = *NewChallenge(key, kSigningNode, {}, kSigningNow);
  // The signature stays good, since the binding name is not part of the signed string. The refusal
  // therefore comes from the name alone.
  AuthChallenge odd = none;
  odd.Binding = "other";
  AuthChallenge shortSig = tls;
  shortSig.CPSig.pop_back();
  // Built from the unbound challenge so it can be used twice: with binding required it reports the
  // missing binding, without that it reports the signature. This shows that the binding rule is
  // checked first.
  AuthChallenge badSig = none;
  badSig.CPSig[0] ^= 1;
  struct Case {
    const char* name;
    const AuthChallenge* ch;
    Bytes pub, ex, dial;
    bool require;
    std::string want;  // "" = ok
  } cases[] = {
      {"no challenge", nullptr, pub, ex, dial, true, "clusterproto: authentication failed"},
      {"short public key", &tls, Bytes(31, 0), ex, dial, true,
       "clusterproto: authentication failed"},
      {"short signature", &shortSig, pub, ex, dial, true, "clusterproto: authentication failed"},
      {"none when required, good signature",
       &none,
       pub,
       {},
       {},
       true,
       "clusterproto: the control server did not bind authentication to the TLS session"},
      {"none when required, bad signature",
       &badSig,
       pub,
       {},
       {},
       true,
       "clusterproto: the control server did not bind authentication to the TLS session"},
      {"none accepted", &none, pub, {}, {}, false, ""},
      {"tls without exporter",
       &tls,
       pub,
       {},
       dial,
       true,
       "clusterproto: authentication failed: TLS-bound challenge on a connection without TLS"},
      {"unknown binding",
       &odd,
       pub,
       {},
       {},
       false,
       "clusterproto: authentication failed: unknown binding"},
      {"node-bound without dial nonce", &tls, pub, ex, Bytes(31, 2), true,
       "clusterproto: authentication failed: node-bound challenge without a node nonce"},
      {"bad signature", &badSig, pub, {}, {}, false, "clusterproto: authentication failed"},
      {"wrong key", &tls, PubOf(KeyB()), ex, dial, true, "clusterproto: authentication failed"},
  };
  for (const auto& c : cases) {
    auto r = VerifyChallengeFresh(c.pub, kSigningNode, c.ch, c.ex, c.dial, c.require);
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
    // Two families of error: a missing TLS binding is ErrUnboundChallenge itself, and the other
    // refusals must match ErrAuthenticationFailed through Is, even when more text follows it.
    // Callers can thus tell the two apart without reading messages.
    if (c.want.find("did not bind") == std::string::npos) {
      EXPECT_TRUE(Is(r.error(), ErrAuthenticationFailed)) << c.name;
    } else {
      EXPECT_EQ(r.error(), ErrUnboundChallenge);
    }
  }
  // A 32-byte key is refused: signing keys are the 64-byte form, not a bare seed.
  EXPECT_EQ(NewChallenge(Bytes(32, 1), kSigningNode, {}, kSigningNow).error().Message(),
            "clusterproto: invalid control key");
}

TEST(Handshake, VerifyAuthResponseOrder) {
  Bytes key = KeyB(), pub = PubOf(key), cp = Filled(32, 1), ex = Filled(32, 3);
  // The node's nonce is not an argument; NewAuthResponse supplies it and returns it in the
  // response, 32 bytes long.
  auto r = *NewAuthResponse(key, kSigningNode, cp, ex);
  EXPECT_EQ(r.KID, KeyIDOf(pub));
  EXPECT_EQ(r.NodeNonce.size(), 32u);
  // Only the id is changed after signing, so the signature still fits the expected node and the
  // refusal must name the id mismatch.
  AuthResponse other = r;
  other.NodeID = "srv_zzzzzzzzzzzzzzzzzzzz";
  // Paired below with a wrong expected id. The plain message, without "node id mismatch", proves
  // that the nonce length is checked before the id.
  AuthResponse shortNonce = r;
  shortNonce.NodeNonce.pop_back();
  AuthResponse flipped = r;
  flipped.NodeNonce[7] ^= 1;
  struct Case {
    const char* name;
    const AuthResponse* r;
    Bytes pub, cp, ex;
    std::string node;
    std::string want;
  } cases[] = {
      {"good", &r, pub, cp, ex, kSigningNode, ""},
      {"no response", nullptr, pub, cp, ex, kSigningNode, "clusterproto: authentication failed"},
      {"short key", &r, Bytes(31, 1), cp, ex, kSigningNode, "clusterproto: authentication failed"},
      {"short control nonce", &r, pub, Bytes(31, 1), ex, kSigningNode,
       "clusterproto: authentication failed"},
      {"short response nonce before id", &shortNonce, pub, cp, ex, "srv_other",
       "clusterproto: authentication failed"},
      {"other node id, good signature", &other, pub, cp, ex, kSigningNode,
       "clusterproto: authentication failed: node id mismatch"},
      {"empty expected id", &r, pub, cp, ex, "",
       "clusterproto: authentication failed: node id mismatch"},
      {"flipped nonce", &flipped, pub, cp, ex, kSigningNode, "clusterproto: authentication failed"},
      {"other exporter", &r, pub, cp, Filled(32, 9), kSigningNode, "clusterproto: authentication failed"},
      {"other control nonce", &r, pub, Filled(32, 9), ex, kSigningNode,
       "clusterproto: authentication failed"},
  };
  for (const auto& c : cases) {
    // Returns an error value, not a result, so a false value means the response was accepted. An
    // empty expected id is a mismatch, not a wildcard.
    Error err = VerifyAuthResponse(c.pub, c.node, c.cp, c.r, c.ex);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err;
      continue;
    }
    EXPECT_EQ(err.Message(), c.want) << c.name;
    EXPECT_TRUE(Is(err, ErrAuthenticationFailed)) << c.name;
  }
  EXPECT_EQ(NewAuthResponse(Bytes(63, 1), kSigningNode, cp, ex).error().Message(),
            "clusterproto: invalid node key");
}

// ---- Statements ------------------------------------------------------------------

Statement Removal() {
  // Bound to one node and one nonce, and valid for 300 seconds past the fixed clock. V is not set
  // here; the signed JSON carries 1.
  return Statement{
      .Purpose = "remove", .NodeID = kSigningNode, .Nonce = Filled(32, 4), .NotAfter = kSigningNow.Unix() + 300};
}
// Carries no nonce, unlike a removal, and lasts 86400 seconds, one day. Version, arch and a
// 64-digit hash are all needed for signing to accept it.
Statement Upgrade() {
  return Statement{.Purpose = "upgrade",
                   .NodeID = kSigningNode,
                   .Version = "0.2.2",
                   .Arch = "amd64",
                   .SHA256 = std::string(64, 'a'),
                   .NotAfter = kSigningNow.Unix() + 86400};
}

TEST(Statement, CommittedVectorAndSignedString) {
  auto text = SignStatement(KeyA(), Removal());
  ASSERT_TRUE(text.ok()) << text.error();
  const char* want =
#include "testdata/statement_vector.inc"
      ;
  EXPECT_EQ(*text, want);
  // The text is the encoded JSON, a dot and the encoded signature.
  std::string payload = text->substr(0, text->find('.'));
  auto js = DecodeB64(payload);
  ASSERT_TRUE(js);
  // Pins field order and spelling, because the signature covers these bytes in encoded form. The
  // nonce inside the JSON has its padding sign, unlike the outer encoding.
  EXPECT_EQ(
      AsText(*js),
      R"({"v":1,"purpose":"remove","node_id":")" + kSigningNode +
          R"(","nonce":"BAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ=","not_after":1765000300})");
  auto sig = DecodeB64(text->substr(text->find('.') + 1));
  ASSERT_TRUE(sig);
  // The signature covers the prefix line and the encoded payload as it stands, not the decoded
  // JSON, so nothing has to be serialised again to check it.
  EXPECT_TRUE(VerifyEd25519(PubOf(KeyA()), "quorvane-statement-v1\n" + payload, *sig));
}

TEST(Statement, VerifyOrderAndBoundaries) {
  Bytes pub = PubOf(KeyA());
  std::string good = *SignStatement(KeyA(), Removal());
  std::string up = *SignStatement(KeyA(), Upgrade());
  // SignStatement validates before it signs, so a bad version or a 63-digit hash gives an error
  // and no text.
  Statement v2 = Removal();
  v2.V = 2;
  EXPECT_EQ(SignStatement(KeyA(), v2).error().Message(),
            "clusterproto: malformed credential: unsupported statement version 2");
  Statement sha63 = Upgrade();
  sha63.SHA256.pop_back();
  EXPECT_EQ(SignStatement(KeyA(), sha63).error().Message(),
            "clusterproto: malformed credential: an upgrade statement needs version, arch and a "
            "hex sha256");
  EXPECT_EQ(SignStatement(Bytes(32, 0), Removal()).error().Message(),
            "clusterproto: invalid control key");
  // A signed statement with v 2 (signed by hand) fails validation at checking.
  auto js = json::Marshal(v2);
  // Assembled by hand because SignStatement refuses version 2. The signature is good, so only the
  // check of the content can reject it. The same payload with a wrong signature reports the
  // signature, which shows that it is checked before the version.
  std::string payload = B64(AsBytes(*js));
  std::string v2text =
      payload + "." + B64(*SignEd25519(KeyA(), "quorvane-statement-v1\n" + payload));
  // Trailing blanks are ignored, but they count towards the limit: padded to exactly kMaxStatement
  // the text passes, and one blank more is too long although the statement inside has not changed.
  std::string padded4096 = good + std::string(kMaxStatement - good.size(), ' ');
  std::string padded4097 = padded4096 + " ";
  struct Case {
    const char* name;
    std::string text;
    Time now;
    std::string want;
  } cases[] = {
      {"good", good, kSigningNow, ""},
      {"4096 bytes with blanks", padded4096, kSigningNow, ""},
      {"4097 bytes", padded4097, kSigningNow, "clusterproto: malformed credential: too long"},
      {"no dot", "abc", kSigningNow, "clusterproto: malformed credential: expected payload.signature"},
      {"empty payload", ".abc", kSigningNow,
       "clusterproto: malformed credential: expected payload.signature"},
      {"second dot", good + ".x", kSigningNow,
       "clusterproto: malformed credential: expected payload.signature"},
      {"short signature", payload + "." + B64(Filled(63, 1)), kSigningNow,
       "clusterproto: malformed credential: signature encoding"},
      {"bad signature", payload + "." + B64(Filled(64, 1)), kSigningNow,
       "clusterproto: invalid signature"},
      {"v2", v2text, kSigningNow, "clusterproto: malformed credential: unsupported statement version 2"},
      {"not_after equals now", good, Time::FromUnix(kSigningNow.Unix() + 300, 500000000), ""},
      {"one second after not_after", good, Time::FromUnix(kSigningNow.Unix() + 301),
       "clusterproto: credential expired or not yet valid"},
  };
  for (const auto& c : cases) {
    // Expiry works in whole seconds: with not_after at 1765000300, a clock of 1765000300.5 still
    // passes and 1765000301 does not.
    auto r = VerifyStatement(pub, c.text, c.now);
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
    }
  }
  // A public key of the wrong length is reported as an invalid signature, with no message of its
  // own.
  EXPECT_EQ(VerifyStatement(Bytes(31, 0), good, kSigningNow).error(), ErrInvalidSignature);

  // Purposes and audiences.
  Bytes nonce = Filled(32, 4);
  EXPECT_TRUE(VerifyRemoval(pub, good, kSigningNode, nonce, kSigningNow).ok());
  // One control key signs both purposes, so a good signature is not enough: an upgrade must not
  // pass as a removal, nor the reverse.
  EXPECT_EQ(VerifyRemoval(pub, up, kSigningNode, nonce, kSigningNow).error().Message(),
            "clusterproto: malformed credential: not a removal statement");
  // A wrong node and a wrong nonce share this message, so the caller can't tell which of the two
  // differed.
  const char* aud =
      "clusterproto: credential is for another server: removal statement for another node or "
      "connection";
  EXPECT_EQ(VerifyRemoval(pub, good, kSigningNode, Filled(32, 5), kSigningNow).error().Message(), aud);
  // An empty nonce or node id from the caller is a mismatch; it does not switch the check off.
  EXPECT_EQ(VerifyRemoval(pub, good, kSigningNode, {}, kSigningNow).error().Message(), aud);
  EXPECT_EQ(VerifyRemoval(pub, good, "", nonce, kSigningNow).error().Message(), aud);
  EXPECT_TRUE(Is(VerifyRemoval(pub, good, "srv_x", nonce, kSigningNow).error(), ErrWrongAudience));
  // Takes no nonce, so an upgrade statement is tied to the node and the expiry time, not to a
  // single connection.
  EXPECT_TRUE(VerifyUpgrade(pub, up, kSigningNode, kSigningNow).ok());
  EXPECT_EQ(VerifyUpgrade(pub, good, kSigningNode, kSigningNow).error().Message(),
            "clusterproto: malformed credential: not an upgrade statement");
  EXPECT_EQ(VerifyUpgrade(pub, up, "srv_x", kSigningNow).error().Message(),
            "clusterproto: credential is for another server: upgrade statement for another node");
}

// ---- Downloads ---------------------------------------------------------------------

TEST(Download, CommittedVectorAndOrder) {
  Bytes key = KeyB(), pub = PubOf(key);
  // Signed as plain text, query included. The same parameters in another order are a different
  // path, which the table checks.
  const std::string path = "/_quorvane/node/binary?arch=amd64&version=0.2.2";
  auto tok = SignDownload(key, kSigningNode, path, kSigningNow);
  ASSERT_TRUE(tok.ok());
  // Ten digits of Unix time and a dot make the 11 characters that are cut off before the signature
  // is decoded.
  EXPECT_EQ(tok->substr(0, 11), "1765000000.");
  auto sig = DecodeB64(tok->substr(11));
  ASSERT_TRUE(sig);
  // After the two header lines the node id, the decimal time and the path follow one another
  // directly, so the verifier has to join them in just this way.
  EXPECT_TRUE(
      VerifyEd25519(pub, "quorvane-cluster-v1\ndownload\n" + kSigningNode + "1765000000" + path, *sig));
  const char* want =
#include "testdata/download_vector.inc"
      ;
  EXPECT_EQ(*tok, want);
  // The limit is inclusive and the same on both sides: an age of 60 seconds passes, while 61
  // seconds old or 61 ahead gives this message.
  const std::string window = "clusterproto: authentication failed: signature time outside ±1m0s";
  struct Case {
    const char* name;
    Bytes pub;
    std::string node, uri, token;
    Time now;
    std::string want;
  } cases[] = {
      {"good", pub, kSigningNode, path, " " + *tok + " ", kSigningNow, ""},
      {"60 s old", pub, kSigningNode, path, *tok, Time::FromUnix(kSigningNow.Unix() + 60), ""},
      {"61 s old", pub, kSigningNode, path, *tok, Time::FromUnix(kSigningNow.Unix() + 61), window},
      {"61 s ahead", pub, kSigningNode, path, *tok, Time::FromUnix(kSigningNow.Unix() - 61), window},
      {"no dot", pub, kSigningNode, path, "1765000000", kSigningNow, "clusterproto: authentication failed"},
      {"short key", Bytes(31, 0), kSigningNode, path, *tok, kSigningNow, "clusterproto: authentication failed"},
      {"bad time", pub, kSigningNode, path, "17x." + tok->substr(11), kSigningNow,
       "clusterproto: authentication failed"},
      {"short sig", pub, kSigningNode, path, "1765000000." + B64(Filled(63, 1)), kSigningNow,
       "clusterproto: authentication failed"},
      {"other path", pub, kSigningNode, "/_quorvane/node/binary?version=0.2.2&arch=amd64", *tok, kSigningNow,
       "clusterproto: authentication failed"},
      {"other node", pub, "srv_other", path, *tok, kSigningNow, "clusterproto: authentication failed"},
  };
  for (const auto& c : cases) {
    // Blanks around the token are ignored. Apart from the time window, refusals give the same
    // plain message, so a wrong node, path or signature can't be told apart.
    Error err = VerifyDownload(c.pub, c.node, c.uri, c.token, c.now);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err;
    } else {
      EXPECT_EQ(err.Message(), c.want) << c.name;
      EXPECT_TRUE(Is(err, ErrAuthenticationFailed)) << c.name;
    }
  }
}

}  // namespace
}  // namespace qv::clusterproto
