/*
 * Runs loadKeyPair against real files that the openssl command line tool writes to a fresh
 * temporary directory for each test. The cases cover a key file with a leading parameters block, a
 * key of another certificate, and a missing file.
 */
#include "internal/server/certs/manual.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <unistd.h>

namespace qv::certs {
namespace {

class LoadKeyPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv_manual_XXXXXX";
    // mkdtemp replaces the X characters in tmpl itself, so the template must be a writable array.
    dir_ = ::mkdtemp(tmpl);
    // ecparam -genkey writes an EC PARAMETERS block before the key.
    ASSERT_EQ(std::system(("(cd " + dir_ +
                           " && openssl ecparam -name prime256v1 -genkey -out params.key"
                           " && openssl req -x509 -key params.key -out cert.pem -days 2"
                           " -subj /CN=m.example -addext subjectAltName=DNS:m.example"
                           " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256"
                           " -nodes -keyout other.key -out other.pem -days 2 -subj /CN=o"
                           " && grep -q 'EC PARAMETERS' params.key) >/dev/null 2>&1")
                              .c_str()),
              0);
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string dir_;
};

TEST_F(LoadKeyPairTest, SkipsECParameters) {
  auto p = loadKeyPair(dir_ + "/cert.pem", dir_ + "/params.key");
  ASSERT_TRUE(p.ok()) << p.error();
  // The zero length makes OpenSSL measure the name itself. This shows that the leaf handed back is
  // the one from cert.pem.
  EXPECT_EQ(X509_check_host(p->leaf.get(), "m.example", 0, 0, nullptr), 1);
}

TEST_F(LoadKeyPairTest, AMismatchedKeyOrMissingFileFails) {
  auto mismatched = loadKeyPair(dir_ + "/cert.pem", dir_ + "/other.key");
  ASSERT_FALSE(mismatched.ok());
  // rfind with start 0 finds only a match at the very beginning, so this checks the prefix and
  // leaves the TLS library's own wording open.
  EXPECT_EQ(mismatched.error().Message().rfind("certs: loading tls.cert_file \"" + dir_ +
                                                   "/cert.pem\" and tls.key_file \"" + dir_ +
                                                   "/other.key\": ",
                                               0),
            0u)
      << mismatched.error();
  // The error must not carry PEM text from the files, as it may end up in a log.
  EXPECT_EQ(mismatched.error().Message().find("BEGIN"), std::string::npos);
  auto missing = loadKeyPair(dir_ + "/nope.pem", dir_ + "/params.key");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Message().find("nope.pem"), std::string::npos);
}

}  // namespace
}  // namespace qv::certs
