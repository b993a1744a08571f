#include "internal/server/certs/bundle.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>

namespace qv::certs {
namespace {

// Fixtures made once by openssl: a root, an intermediate and leaves under it.
class BundleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/qv_certs_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256";
    std::string sh =
        "set -e; cd " + dir_ +
        "; printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=critical,keyCertSign,cRLSign\\n' > ca.cnf"
        "; openssl req -x509 " + ec + " -nodes -keyout root.key -out root.pem -days 30"
        " -subj '/O=Example CA/CN=Example CA Root' -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign"
        "; openssl req " + ec + " -nodes -keyout inter.key -out inter.csr -subj '/O=Example CA/CN=R3'"
        "; openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -CAcreateserial -days 30"
        " -extfile ca.cnf -out inter.pem";
    auto leaf = [&](std::string name, std::string keyopt, std::string san, std::string cn) {
      sh += "; printf 'subjectAltName=" + san + "\\n' > " + name + ".cnf" +
            "; openssl req " + keyopt + " -nodes -keyout " + name + ".key -out " + name +
            ".csr -subj '/CN=" + cn + "'" + "; openssl x509 -req -in " + name +
            ".csr -CA inter.pem -CAkey inter.key -CAcreateserial -days 30 -extfile " + name +
            ".cnf -out " + name + ".pem";
    };
    leaf("good", ec, "DNS:d.example,DNS:*.d.example", "d.example");
    leaf("wild", ec, "DNS:*.d.example", "*.d.example");
    leaf("extra", ec, "DNS:d.example,DNS:*.d.example,DNS:api.d.example", "d.example");
    leaf("ip", ec, "DNS:d.example,DNS:*.d.example,IP:192.0.2.1", "d.example");
    leaf("cn", ec, "DNS:d.example,DNS:*.d.example", "other.example");
    leaf("rsa1024", "-newkey rsa:1024", "DNS:d.example,DNS:*.d.example", "d.example");
    leaf("p521", "-newkey ec -pkeyopt ec_paramgen_curve:P-521", "DNS:d.example,DNS:*.d.example",
         "d.example");
    sh += "; openssl pkcs8 -topk8 -in good.key -passout pass:secret -out enc.key";
    sh += "; openssl ec -in good.key -out sec1.key";
    sh += " 2>/dev/null";
    ASSERT_EQ(std::system(("(" + sh + ") >/dev/null 2>&1").c_str()), 0);
  }
  static void TearDownTestSuite() { std::system(("rm -rf " + dir_).c_str()); }

  static std::string F(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::string Chain(const std::string& leaf) { return F(leaf + ".pem") + F("inter.pem"); }

  static Time NotBefore(const std::string& pem) {
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    std::tm tm{};
    ASN1_TIME_to_tm(X509_get0_notBefore(x), &tm);
    X509_free(x);
    return Time::FromUnix(timegm(&tm));
  }

  static std::string dir_;
};
std::string BundleTest::dir_;

TEST_F(BundleTest, ParseAndValidateTable) {
  std::string good = Chain("good");
  std::string key = F("good.key");
  std::string ten = F("good.pem");
  for (int i = 0; i < 9; ++i) ten += F("inter.pem");
  struct Case {
    std::string what, domain, cert, key, parse_err, validate_err;
  } cases[] = {
      {"good", "d.example", good, key, "", ""},
      {"normalised domain", "D.Example.", good, key, "", ""},
      {"SEC 1 key", "d.example", good, F("sec1.key"), "", ""},
      {"comments before", "d.example", "# a comment\n# another\n" + good, key, "", ""},
      {"data after", "d.example", good + "# trailing\n", key,
       "cert_pem contains data after the last certificate.", "-"},
      {"ten certificates", "d.example", ten, key, "", "-"},
      {"eleven certificates", "d.example", ten + F("inter.pem"), key,
       "cert_pem contains more than 10 certificates.", "-"},
      {"no certificate", "d.example", "nothing here", key,
       "cert_pem does not contain a PEM certificate.", "-"},
      {"key block in chain", "d.example", good + key, key,
       "cert_pem must contain only CERTIFICATE blocks (found \"PRIVATE KEY\").", "-"},
      {"key then certificate", "d.example", good, key + F("good.pem"), 
       "key_pem must contain exactly one private key.", "-"},
      {"encrypted PKCS #8", "d.example", good, F("enc.key"), "key_pem must not be encrypted.", "-"},
      {"Proc-Type header", "d.example", good,
       "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\n"
       "AAAA\n-----END RSA PRIVATE KEY-----\n",
       "key_pem must not be encrypted.", "-"},
      {"no key", "d.example", good, "", "key_pem does not contain a PEM private key.", "-"},
      {"intermediate first", "d.example", F("inter.pem") + F("good.pem"), key,
       "The certificate chain is not in order: put the leaf certificate (the one that belongs to "
       "the private key) first, then its intermediates.",
       "-"},
      {"foreign key", "d.example", good, F("extra.key"),
       "The private key does not belong to the certificate.", "-"},
      {"wildcard alone", "d.example", Chain("wild"), F("wild.key"),
       "The certificate must cover both d.example and *.d.example.", "-"},
      {"IP as domain", "127.0.0.1", good, key, "127.0.0.1 is not a valid domain name.", "-"},
      {"single label", " example ", good, key, "example is not a valid domain name.", "-"},
      {"extra api name", "d.example", Chain("extra"), F("extra.key"), "",
       "The certificate must contain exactly the names d.example and *.d.example, but it also "
       "contains api.d.example. Use a certificate issued for this tunnel domain only."},
      {"IP name", "d.example", Chain("ip"), F("ip.key"), "",
       "The certificate must contain only the names d.example and *.d.example, but it also "
       "contains IP, email or URI names."},
      // Host names match the alternative names, which cover the domain: the
      // subject's common name does not matter.
      {"other common name", "d.example", Chain("cn"), F("cn.key"), "", ""},
      {"RSA 1024", "d.example", Chain("rsa1024"), F("rsa1024.key"), "",
       "RSA keys must have at least 2048 bits (this one has 1024)."},
      {"P-521", "d.example", Chain("p521"), F("p521.key"), "",
       "ECDSA keys must use the P-256 or P-384 curve."},
      {"leaf alone", "d.example", F("good.pem"), key, "", ""},
      {"chain out of order for validation", "d.example", F("good.pem") + F("inter.pem") + F("inter.pem"), key, "",
       "The certificate chain is not in order: certificate 2 is not signed by certificate 3. Put "
       "the leaf certificate first, then its intermediates."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = ParseBundle(c.domain, c.cert, c.key);
    if (c.parse_err.empty()) {
      ASSERT_TRUE(parsed.ok()) << parsed.error();
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().Message(), c.parse_err);
      EXPECT_TRUE(Is(parsed.error(), ErrInvalidCertificate));
    }
    if (c.validate_err == "-") continue;
    auto v = ValidateManualCertificate(c.domain, c.cert, c.key);
    if (c.validate_err.empty()) {
      EXPECT_TRUE(v.ok()) << v.error();
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().Message(), c.validate_err);
      EXPECT_TRUE(Is(v.error(), ErrInvalidCertificate));
    }
  }
}

TEST_F(BundleTest, TimeRules) {
  std::string good = Chain("good");
  std::string key = F("good.key");
  auto b = ParseBundle("d.example", good, key);
  ASSERT_TRUE(b.ok());
  Time end = b->NotAfter;
  Time start = NotBefore(good);
  auto fmt3339 = [](Time t) {
    std::time_t s = t.Unix();
    std::tm tm{};
    gmtime_r(&s, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(buf);
  };
  struct {
    Time now;
    std::string err;
  } cases[] = {
      {end - std::chrono::hours(23),
       "The certificate expires on " + fmt3339(end) +
           "; upload one that is valid for more than 24 hours."},
      {end + std::chrono::hours(24), "The certificate expired on " + fmt3339(end) + "."},
      {start - std::chrono::hours(2), "The certificate is not valid before " + fmt3339(start) + "."},
      {start - std::chrono::minutes(30), ""},
  };
  for (const auto& c : cases) {
    auto v = ValidateManualCertificate("d.example", good, key, c.now);
    if (c.err.empty()) {
      EXPECT_TRUE(v.ok()) << v.error();
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().Message(), c.err);
    }
  }
}

TEST_F(BundleTest, TheBundleHoldsItsOwnCopies) {
  std::string key = "\n\n" + F("good.key") + "\n  \n";
  std::string cert = "# leading text\n" + Chain("good");
  auto b = ParseBundle("d.example", cert, key);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->CertPEM, F("good.pem") + F("inter.pem"));
  EXPECT_EQ(b->KeyPEM, F("good.key").substr(0, F("good.key").size() - 1) + "\n");
  EXPECT_EQ(b->Issuer, "Example CA R3");
  EXPECT_EQ(b->LeafSHA256.size(), 32u);
  EXPECT_FALSE(b->Serial.empty());
  EXPECT_EQ(b->Serial.find_first_of("ABCDEF"), std::string::npos);
  EXPECT_NE(b->Serial[0], '0');
  EXPECT_FALSE(b->Revoked);

  std::string inter = F("inter.pem");
  BIO* bio = BIO_new_mem_buf(inter.data(), static_cast<int>(inter.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EXPECT_EQ(IssuerName(x), "Example CA Root");  // the CN holds the organisation already
  X509_free(x);
  EXPECT_EQ(IssuerName(nullptr), "");
  EXPECT_EQ(CertSerial(nullptr), "");
}

TEST(PEMScanner, HeadersAndBrokenBlocks) {
  std::string text =
      "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\nAAAA\n"
      "-----END RSA PRIVATE KEY-----\n";
  size_t pos = 0;
  auto b = nextPEMBlock(text, pos);
  ASSERT_TRUE(b.ok() && *b);
  EXPECT_EQ((*b)->type, "RSA PRIVATE KEY");
  ASSERT_EQ((*b)->headers.size(), 2u);
  EXPECT_EQ((*b)->headers[0].first, "Proc-Type");
  EXPECT_EQ((*b)->der, std::string(3, '\0'));
  auto none = nextPEMBlock(text, pos);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);

  size_t p2 = 0;
  EXPECT_FALSE(nextPEMBlock("-----BEGIN CERTIFICATE-----\nAAAA\n", p2).ok());
  p2 = 0;
  EXPECT_FALSE(nextPEMBlock("-----BEGIN CERTIFICATE-----\nA!AA\n-----END CERTIFICATE-----\n", p2).ok());
}

}  // namespace
}  // namespace qv::certs
