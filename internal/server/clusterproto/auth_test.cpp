#include "internal/server/clusterproto/auth.h"

#include <unistd.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>

#include "internal/platform/format/format.h"

namespace qv::clusterproto {
namespace {

TEST(ClusterprotoKeysTest, KeyIDIsTheFirstSixteenHexDigitsOfTheDigest) {
  auto key = GenerateKey();
  ASSERT_TRUE(key.ok());
  PublicKey pub = PublicOf(*key);
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(pub.data(), pub.size(), digest);
  EXPECT_EQ(KeyID(pub), HexEncode(digest, SHA256_DIGEST_LENGTH).substr(0, 16));
  EXPECT_EQ(KeyID(pub).size(), 16u);
}

TEST(ClusterprotoKeysTest, PublicKeyText) {
  auto key = GenerateKey();
  ASSERT_TRUE(key.ok());
  PublicKey pub = PublicOf(*key);
  std::string text = FormatPublicKey(pub);
  ASSERT_EQ(text.size(), 8u + 43u);
  struct Case {
    std::string in;
    std::string err;  // empty: accepted
  } cases[] = {
      {text, ""},
      {"  " + text + "\n", ""},
      {text + "=", "clusterproto: public key must be 32 bytes of unpadded base64url"},
      {text.substr(8), "clusterproto: public key must start with \"ed25519:\""},
      {text.substr(0, 50), "clusterproto: public key must be 32 bytes of unpadded base64url"},
  };
  for (const auto& c : cases) {
    auto got = ParsePublicKey(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error();
      EXPECT_EQ(*got, pub);
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(ClusterprotoKeysTest, PrivateKeyPEMRoundTripsAndKeepsHeaders) {
  auto key = GenerateKey();
  ASSERT_TRUE(key.ok());
  auto pem = MarshalPrivateKey(*key);
  ASSERT_TRUE(pem.ok());
  EXPECT_EQ(pem->rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << *pem;
  auto back = ParsePrivateKey(*pem + "trailing text is ignored\n");
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, *key);

  auto der = MarshalPKCS8(*key);
  ASSERT_TRUE(der.ok());
  std::string with_header = EncodePEM({"PRIVATE KEY", {{"Rotated-At", "1700000000"}}, *der});
  EXPECT_NE(with_header.find("Rotated-At: 1700000000\n\n"), std::string::npos) << with_header;
  PEMBlock block;
  ASSERT_TRUE(DecodePEM(with_header, block));
  EXPECT_EQ(block.Header("Rotated-At"), "1700000000");
  EXPECT_EQ(block.bytes, *der);
  EXPECT_EQ(*ParsePrivateKey(with_header), *key);
}

TEST(ClusterprotoKeysTest, OtherKeysAndBlocksAreRefused) {
  EXPECT_EQ(ParsePrivateKey("not pem").error().Message(),
            "clusterproto: no PKCS#8 PRIVATE KEY block");
  EXPECT_EQ(ParsePrivateKey(EncodePEM({"CERTIFICATE", {}, "x"})).error().Message(),
            "clusterproto: no PKCS#8 PRIVATE KEY block");
  auto bad = ParsePrivateKey(EncodePEM({"PRIVATE KEY", {}, "garbage"}));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.error(), ErrNotPKCS8));
  EXPECT_EQ(bad.error().Message().rfind("clusterproto: ", 0), 0u);

  // An EC key made by the openssl tool is PKCS#8 but not Ed25519.
  std::string path = ::testing::TempDir() + "/ec-" + std::to_string(::getpid()) + ".pem";
  std::string cmd = "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + path +
                    " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  FILE* f = std::fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string pem;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) pem.append(buf, n);
  std::fclose(f);
  auto ec = ParsePrivateKey(pem);
  ASSERT_FALSE(ec.ok());
  EXPECT_TRUE(Is(ec.error(), ErrNotEd25519));
}

}  // namespace
}  // namespace qv::clusterproto
