// The certificate bundle files: their layout, the key bound to this node's
// identity and ID, the additional data that ties a file to its domain, the
// files that Load skips, and the names refused before any file is touched.
#include "internal/server/node/bundles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/platform/format/format.h"
#include "internal/platform/json/json.h"
#include "internal/server/clusterproto/auth.h"
#include "internal/server/node/node.h"
#include "internal/server/node/testutil_test.h"
#include "internal/server/secretbox/secretbox.h"

namespace qv::node {
namespace {

namespace cp = clusterproto;
namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::WriteFile;

const std::string kNodeA = "srv_aaaaaaaaaaaaaaaaaaaa";
const std::string kNodeB = "srv_bbbbbbbbbbbbbbbbbbbb";
const std::string kCert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
const std::string kKey = "-----BEGIN PRIVATE KEY-----\nMC4C\n-----END PRIVATE KEY-----\n";

struct env {
  fs::path dir = testutil::TestDir("bundles") / "certs" / "bundles";
  cp::PrivateKey key = *cp::GenerateKey();
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();

  std::shared_ptr<bundleStore> store(const cp::PrivateKey& k, const std::string& id) {
    auto s = newBundleStore(dir.string(), k, id, log::Logger(sink, log::Options{}));
    EXPECT_TRUE(s.ok()) << s.error();
    return *s;
  }
  std::shared_ptr<bundleStore> store() { return store(key, kNodeA); }
  certs::DomainBundle bundle() const {
    certs::DomainBundle b;
    b.CertPEM = kCert;
    b.KeyPEM = kKey;
    return b;
  }
};

TEST(BundleStoreTest, AFileIsMagicNonceAndSealedPlaintextUnderTheNodesKey) {
  env e;
  auto s = e.store();
  struct stat st;
  ASSERT_EQ(::stat(e.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_FALSE(s->Save("Example.COM.", e.bundle()));
  fs::path file = e.dir / "example.com.bin";
  ASSERT_TRUE(fs::exists(file));
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string first = ReadFile(file);
  EXPECT_EQ(first.substr(0, 4), "QVB1");

  // The same key, derived here from the identity key's seed, opens the file
  // with the node ID, a line feed and the domain as additional data.
  std::vector<uint8_t> seed(e.key.begin(), e.key.begin() + 32);
  auto k = secretbox::HKDFSHA256(seed, secretbox::View(), kBundleKeyInfo, 32);
  ASSERT_TRUE(k.ok());
  auto plain = secretbox::GCMOpen(*k, std::string_view(first).substr(4, 12),
                                  kNodeA + "\nexample.com", std::string_view(first).substr(16));
  ASSERT_TRUE(plain.ok()) << plain.error();
  std::string text(plain->begin(), plain->end());
  auto b64 = [](const std::string& s) { return *json::Marshal(json::Bytes(s.begin(), s.end())); };
  EXPECT_EQ(text, "{\"domain\":\"example.com\",\"cert_pem\":" + b64(kCert) +
                      ",\"key_pem\":" + b64(kKey) + "}");
  EXPECT_EQ(first.size(), 4 + 12 + text.size() + 16);

  // A second save draws a new nonce: other bytes, the same bundle.
  ASSERT_FALSE(s->Save("example.com", e.bundle()));
  std::string second = ReadFile(file);
  EXPECT_NE(first, second);
  auto again = s->open("example.com", second);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->KeyPEM, json::Bytes(kKey.begin(), kKey.end()));

  std::map<std::string, certs::DomainBundle> loaded;
  ASSERT_FALSE(e.store()->Load(&loaded));
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded["example.com"].CertPEM, kCert);
  EXPECT_EQ(loaded["example.com"].KeyPEM, kKey);
  // Nothing but the file itself is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(e.dir), fs::directory_iterator()), 1);
}

TEST(BundleStoreTest, FilesThatDoNotOpenAreSkippedAndLeftInPlace) {
  env e;
  auto s = e.store();
  ASSERT_FALSE(s->Save("good.example.com", e.bundle()));
  std::string good = ReadFile(e.dir / "good.example.com.bin");

  std::string flipped = good;
  flipped[good.size() / 2] ^= 0x01;
  std::string other_magic = good;
  other_magic[3] = '2';
  // Sealed for b.example.com's name but holding "domain" a.example.com.
  std::vector<uint8_t> seed(e.key.begin(), e.key.begin() + 32);
  auto k = secretbox::HKDFSHA256(seed, secretbox::View(), kBundleKeyInfo, 32);
  std::string nonce(12, 'n');
  auto sealed =
      secretbox::GCMSeal(*k, nonce, kNodeA + "\nb.example.com",
                         "{\"domain\":\"a.example.com\",\"cert_pem\":\"\",\"key_pem\":\"\"}");
  std::string for_another = "QVB1" + nonce + std::string(sealed->begin(), sealed->end());

  struct bad {
    std::string name, data, open_err;  // empty open_err: the cipher's own failure
  };
  std::vector<bad> cases = {
      {"short.example.com", good.substr(0, 31), "node: not a bundle file"},
      {"magic.example.com", other_magic, "node: not a bundle file"},
      {"flipped.example.com", flipped, ""},
      {"moved.example.com", good, ""},  // good's file under another domain's name
      {"b.example.com", for_another, "node: bundle file for another domain"},
  };
  for (const auto& c : cases) {
    WriteFile(e.dir / (c.name + ".bin"), c.data, fs::perms(0600));
    auto opened = s->open(c.name, c.data);
    ASSERT_FALSE(opened.ok()) << c.name;
    if (!c.open_err.empty()) {
      EXPECT_EQ(opened.error().Message(), c.open_err) << c.name;
    } else {
      EXPECT_TRUE(Is(opened.error(), secretbox::ErrDecryptionFailed)) << c.name;
    }
  }
  // Another node's key, and this key under another node ID.
  env other;
  other.dir = e.dir;
  for (auto store : {other.store(other.key, kNodeA), other.store(e.key, kNodeB)}) {
    std::map<std::string, certs::DomainBundle> loaded;
    ASSERT_FALSE(store->Load(&loaded));
    EXPECT_TRUE(loaded.empty());
  }
  EXPECT_NE(other.sink->Contents().find(
                "node: skipping a stored certificate bundle that does not decrypt"),
            std::string::npos);

  std::map<std::string, certs::DomainBundle> loaded;
  ASSERT_FALSE(s->Load(&loaded));
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded.count("good.example.com"), 1u);
  for (const auto& c : cases) {
    EXPECT_NE(e.sink->Contents().find("msg=\"node: skipping a stored certificate bundle that "
                                      "does not decrypt\" domain=" +
                                      c.name),
              std::string::npos)
        << c.name << "\n"
        << e.sink->Contents();
    EXPECT_TRUE(fs::exists(e.dir / (c.name + ".bin")));
  }
}

TEST(BundleStoreTest, ThePlaintextReadsLikeTheProgramsOtherJSON) {
  env e;
  auto s = e.store();
  std::vector<uint8_t> seed(e.key.begin(), e.key.begin() + 32);
  auto k = secretbox::HKDFSHA256(seed, secretbox::View(), kBundleKeyInfo, 32);
  std::string nonce(12, 'x');
  // Member names in another case, an unknown member, a null and an absent
  // byte string.
  auto sealed = secretbox::GCMSeal(*k, nonce, kNodeA + "\nx.example.com",
                                   R"({"DOMAIN":"x.example.com","Cert_PEM":null,"extra":1})");
  ASSERT_TRUE(sealed.ok());
  auto f = s->open("x.example.com", "QVB1" + nonce + std::string(sealed->begin(), sealed->end()));
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f->Domain, "x.example.com");
  EXPECT_TRUE(f->CertPEM.empty());
  EXPECT_TRUE(f->KeyPEM.empty());
}

TEST(BundleStoreTest, NamesAndEntriesThatAreNotBundles) {
  env e;
  // A missing directory at Load is an empty store.
  auto s = e.store();
  fs::remove_all(e.dir);
  std::map<std::string, certs::DomainBundle> loaded;
  EXPECT_FALSE(s->Load(&loaded));
  EXPECT_TRUE(loaded.empty());

  s = e.store();
  for (std::string bad :
       {"a/b.example.com", "a\\b.example.com", "a.example.com:443", ".a.example.com", ""}) {
    Error err = s->Save(bad, e.bundle());
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Message(), "node: invalid bundle domain " + Quote(bad));
    EXPECT_TRUE(s->Delete(bad)) << bad;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(e.dir), fs::directory_iterator()), 0);

  fs::create_directory(e.dir / "dir.example.com.bin");
  WriteFile(e.dir / "notes.txt", "x");
  ASSERT_FALSE(s->Load(&loaded));
  EXPECT_TRUE(loaded.empty());
  EXPECT_EQ(e.sink->Contents(), "");

  Error gone = s->Delete("missing.example.com");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(Is(gone, certs::ErrBundleNotExist));
  EXPECT_NE(gone.Message().find("No such file"), std::string::npos) << gone;
  ASSERT_FALSE(s->Save("kept.example.com", e.bundle()));
  EXPECT_FALSE(s->Delete("KEPT.example.com."));
  EXPECT_FALSE(fs::exists(e.dir / "kept.example.com.bin"));

  auto short_key = newBundleStore(e.dir.string(), std::span<const uint8_t>(e.key.data(), 32),
                                  kNodeA, log::Logger());
  ASSERT_FALSE(short_key.ok());
  EXPECT_EQ(short_key.error().Message(), "node: invalid node key");
}

}  // namespace
}  // namespace qv::node
