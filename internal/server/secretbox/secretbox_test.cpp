/*
 * Pins the observable behaviour of the secret box: exact bytes, exact error texts and file modes,
 * so that stored values keep opening after a change. The checks build on each other, from the GCM
 * and HKDF primitives against fixed answers, through sealing, opening and resealing with keys held
 * in memory, to Load, which picks the keys from the configuration or a key file. Tests that touch
 * the disk work in a temporary directory of their own, which disappears at the end of the scope.
 * One test replaces the process-wide directory sync hook and must put it back, and another forks
 * processes to race for the first key file.
 */
#include "internal/server/secretbox/secretbox.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/platform/format/format.h"
#include "internal/server/config/config.h"

namespace qv::secretbox {
namespace {

namespace fs = std::filesystem;

// Reads two digits at a time, so "0b0c" gives the bytes 0x0b and 0x0c. An empty string gives no
// bytes, a lone last digit is dropped because the loop needs a full pair, and a pair that does not
// start with a hex digit makes std::stoi throw.
Bytes Hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string ToHex(View b) { return HexEncode(b.data(), b.size()); }

const std::string kKeyA = std::string(64, 'a');  // 32 bytes of 0xaa
// 64 digits decode to 32 bytes, the one key size New accepts. Its bytes differ from those of
// kKeyA, so a value sealed under one key must fail under the other.
const std::string kKeyB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the generated name over the six X characters in place, so the template has to
    // be a writable string and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "qv-secretbox-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the whole test program.
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Returned by value, so a test can set the Cluster fields on its own copy before it calls Load.
config::Config ConfigIn(const std::string& data_dir) {
  config::Config c = config::DefaultConfig();
  c.DataDir = data_dir;
  return c;
}

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. When New
// fails, the error text is recorded and the caller gets a null pointer. The keys in older only
// open values; sealing uses the key named by id.
std::shared_ptr<Box> MustNew(const std::string& id, const std::string& hex,
                             std::vector<Key> older = {}) {
  auto box = New(id, Hex(hex), older);
  EXPECT_TRUE(box.ok()) << box.error();
  return box.ok() ? *box : nullptr;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, so a regular file with st_mode 0100600 compares as 0600.
  return st.st_mode & 0777;
}

// Binary mode keeps the byte count exact, which the length checks on the key file depend on. A
// file that cannot be opened reads as an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- known answers ----

struct GCMVector {
  const char* name;
  // This field and those below it hold hex digits; an empty string stands for input of zero
  // length.
  const char* key;
  const char* iv;
  const char* aad;
  const char* pt;
  const char* ct;
  const char* tag;
};

// Each vector is sealed and the result opened again, so both directions are held to the same fixed
// bytes.
TEST(SecretboxKAT, AES256GCM) {
  const GCMVector vectors[] = {
      {"zero key, empty", "0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"zero key, one block", "0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "", "00000000000000000000000000000000",
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"with additional data", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e"
       "2449a6b525b16aedf5aa0de657ba637b39",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b"
       "1056828838c5f61e6393ba7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    auto sealed = GCMSeal(Hex(v.key), Hex(v.iv), Hex(v.aad), Hex(v.pt));
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    // GCMSeal returns the ciphertext with the 16-byte tag appended. For the empty plaintext the
    // output is therefore the tag alone, 32 hex digits.
    EXPECT_EQ(ToHex(*sealed), std::string(v.ct) + v.tag);
    auto opened = GCMOpen(Hex(v.key), Hex(v.iv), Hex(v.aad), *sealed);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(ToHex(*opened), v.pt);
  }
}

// The 42 bytes asked for need two SHA-256 blocks: the first 32 bytes come from block one and the
// last 10 from a shortened block two. This covers both the chaining and the cut.
TEST(SecretboxKAT, HKDFRFC5869) {
  // Test case 1: with salt and info.
  auto okm1 =
      HKDFSHA256(Hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
                         Hex("000102030405060708090a0b0c"), Hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm1.ok()) << okm1.error();
  EXPECT_EQ(ToHex(*okm1),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Test case 3: no salt (HashLen zero bytes) and no info.
  auto okm3 =
      HKDFSHA256(Hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), View(), View(), 42);
  ASSERT_TRUE(okm3.ok()) << okm3.error();
  EXPECT_EQ(ToHex(*okm3),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

// Recomputes Derive by hand with plain HMAC calls. This fixes the label as the HKDF info input and
// 32 bytes as the output length; a change to either would silently alter every secret derived from
// an existing key.
TEST(SecretboxDerive, MatchesHKDFWithoutSalt) {
  auto box = MustNew("k1", kKeyB);
  auto a = box->Derive("quorvane-verify-cache-v1");
  // Extract with 32 zero bytes as the HMAC key, then one expand block.
  Bytes key = Hex(kKeyB);
  uint8_t zeros[32] = {};
  uint8_t prk[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), zeros, 32, key.data(), key.size(), prk, &len);
  std::string info = "quorvane-verify-cache-v1";
  // Expand appends a block counter that starts at 1. A 32-byte result is exactly one SHA-256
  // block, so no second round follows.
  info.push_back('\x01');
  uint8_t t1[32];
  HMAC(EVP_sha256(), prk, 32, reinterpret_cast<const uint8_t*>(info.data()), info.size(), t1, &len);
  EXPECT_EQ(ToHex(a), ToHex(std::span<const uint8_t>(t1, 32)));
  EXPECT_EQ(ToHex(box->Derive("quorvane-verify-cache-v1")), ToHex(a));
  // Another label gives unrelated bytes from the same key, which lets one key serve several
  // purposes.
  EXPECT_NE(ToHex(box->Derive("other")), ToHex(a));
  // A rotated current key derives other bytes.
  auto rotated = MustNew("k2", kKeyA, {Key{"k1", Hex(kKeyB)}});
  // Derive looks only at the current key. Keeping k1 as an older key still lets old values open,
  // but it does not keep the old derived bytes.
  EXPECT_NE(ToHex(rotated->Derive("quorvane-verify-cache-v1")), ToHex(a));
}

// ---- sealed values ----

TEST(SecretboxSeal, FormatAndRoundTrip) {
  auto box = MustNew("k1", kKeyB);
  auto sealed = box->Seal("0123456789", "tunnel_domain:tdom_1");
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  // 4 bytes of magic, 1 version, 1 ID length, 2 for the ID "k1", 12 nonce, 10 ciphertext and 16
  // tag add up to 46.
  ASSERT_EQ(sealed->size(), 46u);
  EXPECT_EQ(std::string(sealed->begin(), sealed->begin() + 4), "QVSB");
  EXPECT_EQ((*sealed)[4], 1);
  // The ID length, which tells a reader where the nonce starts: 6 + 2 = 8 here.
  EXPECT_EQ((*sealed)[5], 2);
  EXPECT_EQ(std::string(sealed->begin() + 6, sealed->begin() + 8), "k1");
  EXPECT_TRUE(LooksSealed(*sealed));
  // PEM text is not taken for a sealed value, so plain and sealed content can be told apart by the
  // first bytes.
  EXPECT_FALSE(LooksSealed("-----BEGIN"));

  // The body is plain AES-256-GCM with the header and the caller's data as AAD.
  Bytes nonce(sealed->begin() + 8, sealed->begin() + 20);
  // The escape \x02 ends before the k, which is no hex digit, so the literal holds the header
  // bytes exactly, followed directly by the caller's data with no separator.
  auto body =
      GCMSeal(Hex(kKeyB), nonce, "QVSB\x01\x02k1tunnel_domain:tdom_1", "0123456789");
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(Bytes(sealed->begin() + 20, sealed->end()), *body);

  auto opened = box->Open(*sealed, "tunnel_domain:tdom_1");
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "0123456789");

  auto again = box->Seal("0123456789", "tunnel_domain:tdom_1");
  ASSERT_TRUE(again.ok());
  // Each Seal takes a fresh nonce, so equal plaintexts give different bytes. Sealed values
  // therefore cannot be compared to find out whether their contents match.
  EXPECT_NE(*again, *sealed);
  EXPECT_TRUE(box->Open(*again, "tunnel_domain:tdom_1").ok());

  auto empty = box->Seal("", "x");
  ASSERT_TRUE(empty.ok());
  // With no ciphertext, 8 + 12 + 16 = 36 bytes remain, the shortest valid value under a
  // two-character key ID.
  EXPECT_EQ(empty->size(), 36u);
  auto opened_empty = box->Open(*empty, "x");
  ASSERT_TRUE(opened_empty.ok()) << opened_empty.error();
  EXPECT_TRUE(opened_empty->empty());
}

TEST(SecretboxSeal, TamperingFails) {
  // The box also holds k2, so that the changed key ID at the end of this test leads to a real key
  // and not to an unknown one.
  auto box = MustNew("k1", kKeyB, {Key{"k2", Hex(kKeyA)}});
  auto sealed = box->Seal("secret value", "manual_cert:example.net");
  ASSERT_TRUE(sealed.ok());
  // The caller's data ties a value to its place: a sealed certificate key copied to another host
  // name does not open there. Leaving the data empty does not skip the check either.
  EXPECT_TRUE(Is(box->Open(*sealed, "manual_cert:other.net").error(), ErrDecryptionFailed));
  EXPECT_TRUE(Is(box->Open(*sealed, "").error(), ErrDecryptionFailed));
  // Every byte after the header: nonce, ciphertext and tag.
  for (size_t i = 8; i < sealed->size(); i++) {
    // Starts from the intact value each time, so exactly one bit is wrong in each attempt.
    Bytes changed = *sealed;
    changed[i] ^= 0x01;
    auto r = box->Open(changed, "manual_cert:example.net");
    ASSERT_FALSE(r.ok()) << "byte " << i;
    EXPECT_EQ(r.error(), ErrDecryptionFailed) << "byte " << i;
  }
  // Truncated tag.
  Bytes cut(sealed->begin(), sealed->end() - 1);
  // "secret value" has 12 bytes, so the whole value has 8 + 12 + 12 + 16 = 48 and the cut one 47.
  // That is still above the minimum length, so the failure comes from the tag and not from the
  // shape check.
  EXPECT_TRUE(Is(box->Open(cut, "manual_cert:example.net").error(), ErrDecryptionFailed));
  // The key ID moved to another loaded key: the header is authenticated.
  Bytes moved = *sealed;
  // Index 7 is the second character of the ID, which turns "k1" into "k2". Without k2 in the box
  // the answer would be ErrUnknownKeyID.
  moved[7] = '2';
  EXPECT_EQ(box->Open(moved, "manual_cert:example.net").error(), ErrDecryptionFailed);
}

// Values with a broken shape get an error of their own, separate from ErrDecryptionFailed, so a
// caller can tell something that was never a sealed value from a wrong key or wrong data. Each
// case spoils one property of a valid value.
TEST(SecretboxSeal, MalformedValues) {
  auto box = MustNew("k1", kKeyB);
  auto sealed = box->Seal("0123456789", "ad");
  ASSERT_TRUE(sealed.ok());
  struct Case {
    const char* name;
    Bytes value;
  };
  std::vector<Case> cases;
  {
    Bytes v = *sealed;
    v[4] = 2;
    cases.push_back({"version 2", v});
  }
  {
    Bytes v = *sealed;
    v[5] = 0;
    cases.push_back({"id length 0", v});
  }
  {
    Bytes v = *sealed;
    v[5] = 17;
    // An ID of 17 characters needs at least 6 + 17 + 12 + 16 = 51 bytes. Growing the value to 80
    // rules out its length as the reason for the refusal, which leaves the ID limit of 16.
    v.resize(80, 'a');
    cases.push_back({"id length 17", v});
  }
  {
    Bytes v = *sealed;
    // Key IDs are limited to a-z and 0-9, and the parser applies that rule to stored values as New
    // does to configured ones.
    v[6] = 'K';
    cases.push_back({"upper-case id", v});
  }
  {
    Bytes v = *sealed;
    v[0] = 'X';
    cases.push_back({"bad magic", v});
  }
  // One byte below the 36 that an empty plaintext needs under the ID "k1".
  cases.push_back({"too short", Bytes(sealed->begin(), sealed->begin() + 35)});
  cases.push_back({"empty", Bytes()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = box->Open(c.value, "ad");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ErrMalformedSealedValue);
    // NeedsReseal answers true for a value it cannot parse. A loop over stored values thus goes on
    // to Reseal, which then reports the error, and the broken value is not passed over as up to
    // date.
    EXPECT_TRUE(box->NeedsReseal(c.value));
    auto rs = box->Reseal(c.value, "ad");
    ASSERT_FALSE(rs.ok());
    EXPECT_EQ(rs.error(), ErrMalformedSealedValue);
  }
}

// The key is looked up by the ID in the header before anything is decrypted. The error still
// matches ErrUnknownKeyID through Is, while its text adds the ID, so an operator learns which key
// is missing.
TEST(SecretboxSeal, UnknownKeyID) {
  auto old_box = MustNew("zz9", kKeyA);
  auto sealed = old_box->Seal("v", "ad");
  ASSERT_TRUE(sealed.ok());
  auto box = MustNew("k1", kKeyB);
  auto r = box->Open(*sealed, "ad");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrUnknownKeyID));
  EXPECT_EQ(r.error().Message(), "secretbox: sealed with an unknown key id \"zz9\"");
}

// Walks through a key rotation in three boxes: v1 knows only k1, v2 seals with k2 and still opens
// k1, and v3 has dropped k1. Stored values must be resealed while v2 is in use, or they are lost
// at v3.
TEST(SecretboxSeal, RotationAndReseal) {
  auto v1 = MustNew("k1", kKeyA);
  auto sealed = v1->Seal("cloudflare-token", "tunnel_domain:tdom_7");
  ASSERT_TRUE(sealed.ok());
  EXPECT_FALSE(v1->NeedsReseal(*sealed));
  auto same = v1->Reseal(*sealed, "tunnel_domain:tdom_7");
  ASSERT_TRUE(same.ok());
  // A value already under the current key comes back byte for byte, without a new nonce, so the
  // caller can skip the write when changed is false.
  EXPECT_FALSE(same->changed);
  EXPECT_EQ(same->value, *sealed);

  auto v2 = MustNew("k2", kKeyB, {Key{"k1", Hex(kKeyA)}});
  EXPECT_EQ(v2->KeyID(), "k2");
  auto opened = v2->Open(*sealed, "tunnel_domain:tdom_7");
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "cloudflare-token");
  EXPECT_TRUE(v2->NeedsReseal(*sealed));
  // Reseal opens with the older key and seals again with the current one under the same caller's
  // data, so the caller can store the result in the same place.
  auto moved = v2->Reseal(*sealed, "tunnel_domain:tdom_7");
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_TRUE(moved->changed);
  EXPECT_FALSE(v2->NeedsReseal(moved->value));
  EXPECT_EQ((*moved).value[5], 2);
  EXPECT_EQ(std::string(moved->value.begin() + 6, moved->value.begin() + 8), "k2");
  // Once the previous key is dropped, only the resealed value opens.
  auto v3 = MustNew("k2", kKeyB);
  EXPECT_TRUE(v3->Open(moved->value, "tunnel_domain:tdom_7").ok());
  EXPECT_TRUE(Is(v3->Open(*sealed, "tunnel_domain:tdom_7").error(), ErrUnknownKeyID));
  // Resealing with the wrong data fails and changes nothing.
  auto bad = v2->Reseal(*sealed, "tunnel_domain:tdom_8");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), ErrDecryptionFailed);
}

TEST(SecretboxNew, RefusesBadKeys) {
  struct Case {
    std::string id;
    Bytes secret;
    std::vector<Key> older;
    std::string want;
  };
  // Covers both edges of the rules: IDs of 0 and 17 characters around the range 1 to 16, and
  // secrets of 31 and 33 bytes around 32. Older keys are checked like the current one, and an ID
  // may occur only once, since the header names a key by ID alone.
  const Case cases[] = {
      {"", Hex(kKeyA), {}, "secretbox: invalid key id \"\" (1-16 characters of a-z and 0-9)"},
      {"Prod",
       Hex(kKeyA),
       {},
       "secretbox: invalid key id \"Prod\" (1-16 characters of a-z and 0-9)"},
      {"abcdefghijklmnopq",
       Hex(kKeyA),
       {},
       "secretbox: invalid key id \"abcdefghijklmnopq\" (1-16 characters of a-z and 0-9)"},
      {"k1", Bytes(31, 1), {}, "secretbox: key \"k1\" must be 32 bytes"},
      {"k1", Hex(kKeyA), {Key{"k1", Hex(kKeyB)}}, "secretbox: duplicate key id \"k1\""},
      {"k1", Hex(kKeyA), {Key{"k2", Bytes(33, 1)}}, "secretbox: key \"k2\" must be 32 bytes"},
  };
  for (const auto& c : cases) {
    auto box = New(c.id, c.secret, c.older);
    ASSERT_FALSE(box.ok()) << c.want;
    EXPECT_EQ(box.error().Message(), c.want);
  }
}

// ---- loading ----

TEST(SecretboxLoad, NilConfig) {
  // A null configuration comes back as an error and is not dereferenced.
  auto box = Load(nullptr);
  ASSERT_FALSE(box.ok());
  EXPECT_EQ(box.error().Message(), "secretbox: nil config");
}

TEST(SecretboxLoad, CreatesKeyFileOnFirstStart) {
  TempDir dir;
  // The data directory itself does not exist yet, so Load has to create it as well as the cluster
  // directory in it.
  auto cfg = ConfigIn(dir.path() + "/data");
  auto box = Load(&cfg);
  ASSERT_TRUE(box.ok()) << box.error();
  EXPECT_TRUE((*box)->FromFile());
  EXPECT_EQ((*box)->KeyID(), "local");
  // Running on the generated key is allowed but must be pointed out, because a backup of the data
  // directory then holds both the key and the values it protects.
  ASSERT_EQ((*box)->Warnings().size(), 1u);
  EXPECT_EQ((*box)->Warnings()[0],
            "cluster.secrets_key is not set: secrets are encrypted with "
            "DataDir/cluster/secrets.key, which ordinary data-dir backups contain. Set "
            "QUORVANE_SECRETS_KEY.");
  std::string path = dir.path() + "/data/cluster/secrets.key";
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir.path() + "/data/cluster"), 0700u);
  std::string content = ReadAll(path);
  // "local:" takes 6 characters, the key 64 hex digits and the newline 1, which makes 71.
  ASSERT_EQ(content.size(), 71u);
  EXPECT_EQ(content.substr(0, 6), "local:");
  EXPECT_EQ(content.back(), '\n');
  // No temporary file stays behind.
  size_t entries = 0;
  // The iterator leaves out the "." and ".." entries, so a count of 1 means the key file alone.
  for (const auto& e : fs::directory_iterator(dir.path() + "/data/cluster")) {
    (void)e;
    entries++;
  }
  EXPECT_EQ(entries, 1u);

  auto sealed = (*box)->Seal("x", "quorvane-cluster-key:ticket.key");
  ASSERT_TRUE(sealed.ok());
  // A second start must read the existing file. Equal derived bytes show that both boxes hold the
  // same key, and the unchanged content shows that nothing was rewritten.
  auto second = Load(&cfg);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE((*second)->FromFile());
  EXPECT_EQ(ToHex((*second)->Derive("l")), ToHex((*box)->Derive("l")));
  EXPECT_TRUE((*second)->Open(*sealed, "quorvane-cluster-key:ticket.key").ok());
  EXPECT_EQ(ReadAll(path), content);
}

TEST(SecretboxLoad, RestrictsReadableKeyFile) {
  TempDir dir;
  auto cfg = ConfigIn(dir.path());
  fs::create_directories(dir.path() + "/cluster");
  std::string path = dir.path() + "/cluster/secrets.key";
  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // mode changes and Load reads it.
  std::ofstream(path) << "files:" << kKeyA << "\n";
  ::chmod(path.c_str(), 0644);
  auto box = Load(&cfg);
  ASSERT_TRUE(box.ok()) << box.error();
  // The ID from the file's prefix proves that the existing key was kept and only its mode
  // narrowed, with no new key put in its place.
  EXPECT_EQ((*box)->KeyID(), "files");
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST(SecretboxLoad, BadKeyFileFailsWithoutShowingIt) {
  TempDir dir;
  auto cfg = ConfigIn(dir.path());
  fs::create_directories(dir.path() + "/cluster");
  std::string path = dir.path() + "/cluster/secrets.key";
  // 63 hex digits and an x make the expected 64 characters, so the length is right and the
  // character check has to catch it.
  std::string bad = "local:" + kKeyB.substr(0, 63) + "x";
  std::ofstream(path) << bad;
  auto box = Load(&cfg);
  ASSERT_FALSE(box.ok());
  EXPECT_EQ(box.error().Message(),
            "secretbox: " + path + ": must contain only hex characters after the optional key id");
  // Error texts end up in logs, so not even the first part of a damaged key may appear in them.
  EXPECT_EQ(box.error().Message().find(kKeyB.substr(0, 20)), std::string::npos);
}

TEST(SecretboxLoad, ConfiguredKeys) {
  TempDir dir;
  auto cfg = ConfigIn(dir.path());
  // The surrounding blanks and the newline, as left by reading a key from a file, are trimmed
  // before the prefix is split off.
  cfg.Cluster.SecretsKey = "  prod:" + kKeyA + "\n";
  cfg.Cluster.SecretsKeyPrev = kKeyB;
  auto box = Load(&cfg);
  ASSERT_TRUE(box.ok()) << box.error();
  EXPECT_EQ((*box)->KeyID(), "prod");
  EXPECT_FALSE((*box)->FromFile());
  EXPECT_TRUE((*box)->Warnings().empty());
  // With a configured key no key file is created, so no unused secret lies in the data directory.
  EXPECT_FALSE(fs::exists(dir.path() + "/cluster/secrets.key"));
  // The previous key was configured without a prefix and must therefore go by the ID "k1"; a value
  // sealed under that ID shows that it does.
  auto prev = MustNew("k1", kKeyB);
  auto sealed = prev->Seal("old", "ad");
  ASSERT_TRUE(sealed.ok());
  EXPECT_TRUE((*box)->Open(*sealed, "ad").ok());
}

// Follows an installation that began with the generated key and later got a configured one. Values
// sealed under the file's key must stay readable, so Load adds the file as an older key when the
// IDs allow it.
TEST(SecretboxLoad, KeyFileServesAsOlderKey) {
  TempDir dir;
  auto cfg = ConfigIn(dir.path());
  auto file_box = Load(&cfg);
  ASSERT_TRUE(file_box.ok()) << file_box.error();
  auto sealed = (*file_box)->Seal("sealed before a key was configured", "ad");
  ASSERT_TRUE(sealed.ok());

  // A key without a prefix gets the ID "k1", which does not collide with the file's "local".
  cfg.Cluster.SecretsKey = kKeyA;
  auto box = Load(&cfg);
  ASSERT_TRUE(box.ok()) << box.error();
  EXPECT_EQ((*box)->KeyID(), "k1");
  EXPECT_TRUE((*box)->Warnings().empty());
  EXPECT_TRUE((*box)->NeedsReseal(*sealed));
  auto opened = (*box)->Open(*sealed, "ad");
  ASSERT_TRUE(opened.ok()) << opened.error();

  // The same ID configured as the file's: the file is ignored with a warning.
  cfg.Cluster.SecretsKey = "local:" + kKeyA;
  auto clash = Load(&cfg);
  ASSERT_TRUE(clash.ok()) << clash.error();
  std::string path = dir.path() + "/cluster/secrets.key";
  ASSERT_EQ((*clash)->Warnings().size(), 1u);
  EXPECT_EQ((*clash)->Warnings()[0],
            "secretbox: ignoring " + path +
                ": its key id \"local\" is also used by cluster.secrets_key or secrets_key_prev; "
                "values sealed with it cannot be opened");
  // The header says "local", which now names the configured key. The lookup succeeds with the
  // wrong secret, so the result is a failed decryption and not an unknown key ID.
  EXPECT_EQ((*clash)->Open(*sealed, "ad").error(), ErrDecryptionFailed);

  // An unreadable file content is a warning, not a failure.
  std::ofstream(path, std::ios::trunc) << "garbage";
  cfg.Cluster.SecretsKey = kKeyA;
  auto warned = Load(&cfg);
  ASSERT_TRUE(warned.ok()) << warned.error();
  ASSERT_EQ((*warned)->Warnings().size(), 1u);
  // rfind with start position 0 can match only at the beginning, so this tests a prefix and leaves
  // the rest of the message open.
  EXPECT_EQ((*warned)->Warnings()[0].rfind(
                "secretbox: ignoring " + path + ": " + path + ": must be 64 hex characters", 0),
            0u)
      << (*warned)->Warnings()[0];
}

TEST(SecretboxLoad, Refusals) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string key, prev;
    bool require;
    std::string want;
  };
  // Two keys without a prefix both become "k1" and clash. In the third case substr(1) leaves 63
  // digits. In the last no current key is set, so the file would supply it as "local", and a
  // previous key may not take that ID.
  const Case cases[] = {
      {"same id twice", kKeyA, kKeyB, false, "secretbox: duplicate key id \"k1\""},
      {"17-character id", "abcdefghijklmnopq:" + kKeyA, "", false,
       "secretbox: cluster.secrets_key the key id before ':' must be 1-16 characters of a-z and "
       "0-9"},
      {"short previous key", kKeyA, "k2:" + kKeyB.substr(1), false,
       "secretbox: cluster.secrets_key_prev must be 64 hex characters (32 bytes, e.g. the output "
       "of \"openssl rand -hex 32\"), optionally prefixed by \"<key id>:\""},
      {"previous key under the file's id", "", "local:" + kKeyB, false,
       "secretbox: cluster.secrets_key_prev uses key id \"local\", which is reserved for " +
           dir.path() + "/cluster/secrets.key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = ConfigIn(dir.path());
    cfg.Cluster.SecretsKey = c.key;
    cfg.Cluster.SecretsKeyPrev = c.prev;
    cfg.Cluster.RequireSecretsKey = c.require;
    auto box = Load(&cfg);
    ASSERT_FALSE(box.ok());
    EXPECT_EQ(box.error().Message(), c.want);
    // 40 digits from the middle of each key would show up if a message quoted the configured text.
    EXPECT_EQ(box.error().Message().find(kKeyB.substr(8, 40)), std::string::npos);
    EXPECT_EQ(box.error().Message().find(kKeyA.substr(8, 40)), std::string::npos);
  }
}

TEST(SecretboxLoad, RequiredKeyMissing) {
  TempDir dir;
  auto cfg = ConfigIn(dir.path());
  cfg.Cluster.RequireSecretsKey = true;
  auto box = Load(&cfg);
  ASSERT_FALSE(box.ok());
  EXPECT_EQ(box.error(), ErrSecretsKeyRequired);
  EXPECT_EQ(box.error().Message(),
            "secretbox: cluster.require_secrets_key is set but cluster.secrets_key "
            "(QUORVANE_SECRETS_KEY) is empty");
  // The refusal comes before any directory or key file is created, so a wrongly configured start
  // leaves no generated key behind.
  EXPECT_FALSE(fs::exists(dir.path() + "/cluster"));
}

// Keys that are only white space (Unicode spaces included, as the
// configuration trims them) are not set: the box falls back to the key file.
TEST(SecretboxLoad, BlankKeysAreNotSet) {
  TempDir dir;
  auto cfg = ConfigIn(dir.path());
  // The bytes c2 a0 are the UTF-8 form of the no-break space U+00A0, and e3 80 80 below is the
  // ideographic space U+3000. A trim limited to ASCII would leave them and treat the setting as a
  // malformed key.
  cfg.Cluster.SecretsKey = " \xc2\xa0\t";
  cfg.Cluster.SecretsKeyPrev = "\xe3\x80\x80\n";
  auto box = Load(&cfg);
  ASSERT_TRUE(box.ok()) << box.error();
  EXPECT_TRUE((*box)->FromFile());
  EXPECT_EQ((*box)->KeyID(), "local");
  EXPECT_TRUE(fs::exists(dir.path() + "/cluster/secrets.key"));
}

// Several processes start at once against an empty data directory: all of
// them must end with the one key that landed in the file.
TEST(SecretboxLoad, RacingProcessesShareOneKey) {
  // One round may happen to run in sequence, so the race is repeated, each time in a fresh
  // directory.
  for (int round = 0; round < 5; round++) {
    TempDir dir;
    auto cfg = ConfigIn(dir.path() + "/data");
    constexpr int kProcs = 6;
    // A starting gate: nothing is ever written to it. The children block in read until the last
    // copy of the write end is closed, which is why each child closes its own copy first.
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<std::pair<pid_t, int>> kids;
    for (int i = 0; i < kProcs; i++) {
      int out[2];
      ASSERT_EQ(::pipe(out), 0);
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      // The child leaves through _exit, which skips destructors. A normal return would run the one
      // of TempDir and delete the directory the other processes are still using.
      if (pid == 0) {
        ::close(start[1]);
        ::close(out[0]);
        char c;
        (void)::read(start[0], &c, 1);  // returns at EOF: everyone starts together
        auto box = Load(&cfg);
        // The child sends the derived bytes, which show which key it got, or the error text, which
        // the parent prints when the exit status is not 0.
        std::string line =
            box.ok() ? ToHex((*box)->Derive("race")) : "error " + box.error().Message();
        (void)::write(out[1], line.data(), line.size());
        ::_exit(box.ok() ? 0 : 1);
      }
      ::close(out[1]);
      // The parent has closed its copy of the write end before the next fork, so no later child
      // inherits it and reading from this pipe ends when this child exits.
      kids.emplace_back(pid, out[0]);
    }
    ::close(start[0]);
    ::close(start[1]);
    // The children are read one after another. Each sends a single short line that fits in the
    // pipe's buffer, so a child whose turn has not come does not block.
    std::vector<std::string> derived;
    for (auto [pid, fd] : kids) {
      std::string got;
      char buf[256];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
      ::close(fd);
      int status = 0;
      ::waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << got;
      derived.push_back(got);
    }
    // Loaded after all children have exited, so this is the key that stayed in the file. A child
    // that had kept a key of its own would differ here.
    auto box = Load(&cfg);
    ASSERT_TRUE(box.ok()) << box.error();
    std::string want = ToHex((*box)->Derive("race"));
    for (const auto& d : derived) EXPECT_EQ(d, want);
    // One complete line: neither two keys in a row nor a partly written one.
    EXPECT_EQ(ReadAll(dir.path() + "/data/cluster/secrets.key").size(), 71u);
  }
}

TEST(SecretboxFile, SealFileAndOpenFile) {
  TempDir dir;
  auto box = MustNew("k1", kKeyA);
  std::string path = dir.path() + "/sub/dir/ticket.key";
  // An Error converts to true when it holds an error, so ASSERT_FALSE means success. The missing
  // parent directories are created on the way.
  ASSERT_FALSE(box->SealFile(path, "private key bytes", "quorvane-cluster-key:ticket.key"));
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir.path() + "/sub/dir"), 0700u);
  auto opened = box->OpenFile(path, "quorvane-cluster-key:ticket.key");
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "private key bytes");
  // Replacing keeps one file and no temporaries.
  ASSERT_FALSE(box->SealFile(path, "second", "quorvane-cluster-key:ticket.key"));
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path() + "/sub/dir")) {
    (void)e;
    entries++;
  }
  EXPECT_EQ(entries, 1u);
  // The caller's data is checked for files too, so one sealed file cannot stand in for another
  // under a different name.
  EXPECT_EQ(box->OpenFile(path, "quorvane-cluster-key:other.key").error(), ErrDecryptionFailed);
  auto missing = box->OpenFile(dir.path() + "/none", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "secretbox: open " + dir.path() + "/none: no such file or directory");
}

// A key file or sealed file is placed by a rename or link, which lasts only
// once the directory is synced: a failed directory sync is an error.
TEST(SecretboxFile, DirectorySyncFailureIsReported) {
  // The hook outlives this test, and an ASSERT returns early. The destructor resets it on every
  // way out, so later tests get the real sync back.
  struct Restore {
    ~Restore() { detail::SetDirSyncForTesting(nullptr); }
  } restore;
  // Behaves like a failing fsync: it returns -1 with the reason in errno, which the message then
  // shows as "input/output error".
  detail::SetDirSyncForTesting([](int) {
    errno = EIO;
    return -1;
  });
  TempDir dir;
  auto box = MustNew("k1", kKeyA);
  std::string path = dir.path() + "/keys/ticket.key";
  Error err = box->SealFile(path, "private key bytes", "quorvane-cluster-key:ticket.key");
  // The message names both the file being written and the directory whose sync failed, since they
  // are different paths.
  EXPECT_EQ(err.Message(), "secretbox: writing " + path + ": sync " + dir.path() +
                               "/keys: input/output error");

  auto cfg = ConfigIn(dir.path() + "/data");
  // Load takes the same path when it creates the key file. Carrying on would mean sealing values
  // with a key that may be gone after a power loss.
  auto loaded = Load(&cfg);
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.error().Message().find("sync " + dir.path() + "/data/cluster"),
            std::string::npos)
      << loaded.error();

  detail::SetDirSyncForTesting(nullptr);
  // The same call works once the sync does, so the failed attempt leaves nothing behind that
  // blocks a retry.
  EXPECT_EQ(box->SealFile(path, "private key bytes", "quorvane-cluster-key:ticket.key"), Error());
}

// SecureWipe also sets the length to zero, for bytes and strings alike, so a caller that still
// needs the size has to take it first.
TEST(SecretboxWipe, ZeroesAndEmpties) {
  Bytes b = {1, 2, 3};
  const uint8_t* p = b.data();
  SecureWipe(b);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(p[0], 0);
  std::string s = "secret";
  SecureWipe(s);
  EXPECT_TRUE(s.empty());
}

}  // namespace
}  // namespace qv::secretbox
