/*
 * Exercises the ACME package from its small parts (encoding, keys, challenge certificates,
 * storage, Retry-After) up to the client and the certificate cache. Coroutines are driven to their
 * end by RunCo, or by a Runtime local to the test where it has to outlive one call. The CA is
 * played by HTTPDoer fakes that answer in memory, so no request leaves the process. Storage tests
 * work on real directories from TempDir, which the global environment removes after a passing run.
 * OpenSSL is called directly where a result should be judged independently of the package's own
 * code.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/acme/acme.h"
#include "internal/platform/acme/cache.h"
#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"
#include "internal/platform/log/log.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/platform/tasks/sync_wait.h"

namespace qv::platform::acme {
namespace {

// A runtime of its own for each call: its loop thread ends with it, and
// with the thread OpenSSL's per-thread state.
template <class T>
T RunCo(boost::asio::awaitable<T> op) {
  // The result is moved out by value before rt is destroyed, so T must not refer to anything that
  // lives on this runtime.
  Runtime rt(1);
  return SyncWait(rt.executor(), std::move(op));
}

// A client hello of the tests: server name and offered protocols.
inline tls::ClientHelloInfo Hello(std::string name, std::vector<std::string> alpn = {}) {
  tls::ClientHelloInfo h;
  h.server_name = std::move(name);
  h.alpn = std::move(alpn);
  return h;
}

// The directories the tests make, removed when every test of the process
// has passed (a failed run keeps them to look at).
class AcmeTempDirs : public ::testing::Environment {
 public:
  void TearDown() override {
    // Passed() covers the whole run, so a single failing test keeps the directories of all of
    // them.
    if (!::testing::UnitTest::GetInstance()->Passed()) return;
    std::error_code ec;
    // The error_code overload does not throw, so a directory that cannot be removed does not stop
    // the clean-up of the rest.
    for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
  }
  std::vector<std::string> dirs;
};
// GoogleTest takes ownership of the environment and deletes it, so this pointer must not be freed
// here. Registration happens during static initialisation, before the tests run.
AcmeTempDirs* const kAcmeTempDirs =
    static_cast<AcmeTempDirs*>(::testing::AddGlobalTestEnvironment(new AcmeTempDirs));

std::string TempDir() {
  // A writable array, because mkdtemp replaces the six X in place. The pointer it returns points
  // into this local, so the path is copied into a std::string before the function ends.
  char tmpl[] = "/tmp/qv_acme_XXXXXX";
  const char* made = ::mkdtemp(tmpl);
  if (made == nullptr) {
    // ADD_FAILURE marks the test as failed but goes on; the fatal ASSERT macros cannot be used in
    // a function that returns a value.
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return "/nonexistent";
  }
  kAcmeTempDirs->dirs.push_back(made);
  return made;
}

TEST(Base64URL, Table) {
  // "fo" is 16 bits and gives three characters with no "=" after them. The bytes fb ff split into
  // the six-bit values 62, 63 and 60, which are "-", "_" and "8"; the standard alphabet would give
  // "+/8=".
  struct {
    std::string in, out;
  } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}};
  for (const auto& c : cases) EXPECT_EQ(Base64URL(c.in), c.out) << c.in;
}

// The signature is r‖s of 32 bytes each and verifies with the public key once
// turned back into DER.
TEST(AccountKey, SignsES256AndRoundTripsPEM) {
  auto k = AccountKey::Generate();
  ASSERT_TRUE(k.ok());
  auto sig = k->Sign("header.payload");
  ASSERT_TRUE(sig.ok());
  // Fatal, because the code below reads two halves of 32 bytes from the signature.
  ASSERT_EQ(sig->size(), 64u);
  ECDSA_SIG* s = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes over both BIGNUMs, so ECDSA_SIG_free is their only release.
  ECDSA_SIG_set0(s, BN_bin2bn(reinterpret_cast<const unsigned char*>(sig->data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(sig->data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // With der null, i2d allocates the buffer itself, hence the OPENSSL_free below. The conversion
  // is needed because EVP_DigestVerify reads ECDSA signatures as DER.
  int n = i2d_ECDSA_SIG(s, &der);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(k->pkey()));
  std::string data = "header.payload";
  EXPECT_EQ(EVP_DigestVerify(md, der, n, reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()),
            1);
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  ECDSA_SIG_free(s);

  auto pem = k->PEM();
  ASSERT_TRUE(pem.ok());
  auto again = AccountKey::FromPEM(*pem);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->JWK(), k->JWK());
  EXPECT_EQ(again->Thumbprint(), k->Thumbprint());
  // rfind with position 0 tests for a prefix. The member order matters, since a JWK thumbprint is
  // a hash over the members in lexicographic order without spaces.
  EXPECT_EQ(k->JWK().rfind(R"({"crv":"P-256","kty":"EC","x":")", 0), 0u);
  // A SHA-256 digest has 256 bits: 42 characters carry 252 of them and a 43rd the last four,
  // without padding.
  EXPECT_EQ(k->Thumbprint().size(), 43u);
}

TEST(AccountKey, RefusesOtherKeys) {
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, rsa, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  // p points into the BIO's own memory, so the text is copied before BIO_free.
  long n = BIO_get_mem_data(b, &p);
  std::string pem(p, n);
  BIO_free(b);
  EVP_PKEY_free(rsa);
  auto k = AccountKey::FromPEM(pem);
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().Message(), "acme: account key is not a P-256 key");
  // "PRIVATE" is part of the PEM header, so finding it would mean that the error text quotes the
  // key it was given.
  EXPECT_EQ(k.error().Message().find("PRIVATE"), std::string::npos);
}

TEST(ALPNCertificate, OnlyTheNameAndACriticalIdentifier) {
  auto made = MakeALPNCertificate("a.example.com", "tok.thumb");
  ASSERT_TRUE(made.ok());
  BIO* b = BIO_new_mem_buf(made->first.data(), static_cast<int>(made->first.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ASSERT_NE(x, nullptr);
  // The flag rules out a match on the subject's common name, so only the subject alternative name
  // can satisfy this.
  ASSERT_EQ(X509_check_host(x, "a.example.com", 0, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr),
            1);
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  EXPECT_EQ(sk_GENERAL_NAME_num(sans), 1);
  GENERAL_NAMES_free(sans);
  // The second argument makes OpenSSL accept only the dotted form, so the lookup does not depend
  // on its table of names. This is the acmeIdentifier extension of TLS-ALPN-01.
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  // The search starts after index -1, so at the first extension, and gives a negative number when
  // there is none.
  int at = X509_get_ext_by_OBJ(x, oid, -1);
  ASSERT_GE(at, 0);
  X509_EXTENSION* ext = X509_get_ext(x, at);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(ext);
  // The extension's value is itself a DER OCTET STRING: tag 04, length 0x20 (32), then the SHA-256
  // of the key authorisation, 34 bytes in all.
  std::string want = std::string("\x04\x20", 2) + SHA256("tok.thumb");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                        ASN1_STRING_length(v)),
            want);
  ASN1_OBJECT_free(oid);
  X509_free(x);
}

TEST(ChallengeRegistry, HTTPAnswersOnlyItsHost) {
  ChallengeRegistry reg;
  reg.AddHTTP("a.example.com", "tok", "tok.thumb");
  // A port, letter case and a trailing dot in the Host do not matter. The token must match whole,
  // so "tok/x" is not taken for "tok", and the bare "/tok" lacks the well-known prefix.
  struct {
    std::string host, path;
    bool answered;
  } cases[] = {
      {"a.example.com", "/.well-known/acme-challenge/tok", true},
      {"A.Example.com:8080", "/.well-known/acme-challenge/tok", true},
      {"a.example.com.", "/.well-known/acme-challenge/tok", true},
      {"b.example.com", "/.well-known/acme-challenge/tok", false},
      {"a.example.com", "/.well-known/acme-challenge/other", false},
      {"a.example.com", "/.well-known/acme-challenge/tok/x", false},
      {"a.example.com", "/tok", false},
  };
  for (const auto& c : cases) {
    auto got = reg.HTTPAnswer(c.host, c.path);
    EXPECT_EQ(got.has_value(), c.answered) << c.host << c.path;
    if (got) {
      EXPECT_EQ(*got, "tok.thumb");
    }
  }
  reg.RemoveHTTP("a.example.com", "tok");
  EXPECT_FALSE(reg.HTTPAnswer("a.example.com", "/.well-known/acme-challenge/tok"));
}

TEST(ChallengeRegistry, TLSALPNOnlyForTheSingleOffer) {
  ChallengeRegistry reg;
  ASSERT_TRUE(reg.AddTLSALPN("a.example.com", "tok.thumb").ok());
  auto only = reg.GetCertificate(Hello("a.example.com", {"acme-tls/1"}));
  ASSERT_TRUE(only.ok());
  EXPECT_NE(*only, nullptr);
  // Three outcomes are kept apart: a certificate, a null pointer without an error for a hello that
  // is no challenge, and an error for a challenge of an unknown name. A second offered protocol is
  // enough to make it no challenge.
  auto mixed = reg.GetCertificate(Hello("a.example.com", {"acme-tls/1", "http/1.1"}));
  ASSERT_TRUE(mixed.ok());
  EXPECT_EQ(*mixed, nullptr);
  auto other = reg.GetCertificate(Hello("b.example.com", {"acme-tls/1"}));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Message(), "acme: no TLS-ALPN-01 challenge for \"b.example.com\"");
}

TEST(FileStorage, SafeParts) {
  // The mapping works byte by byte: "é" is two bytes in UTF-8 and becomes two underscores. A dot
  // survives inside a name, but ".." becomes "__" so that it cannot climb a directory, and "*"
  // becomes "wildcard_".
  struct {
    std::string in, out;
  } cases[] = {{"Example.COM", "example.com"}, {"*.example.com", "wildcard_.example.com"},
               {"a b/c", "a_b_c"},             {"..", "__"},
               {"x_y-z.9", "x_y-z.9"},         {"é", "__"}};
  for (const auto& c : cases) EXPECT_EQ(FileStorage::SafePart(c.in), c.out) << c.in;
}

TEST(FileStorage, WritesPrivatelyAndStaysInside) {
  std::string root = TempDir() + "/store";
  auto st = FileStorage::Open(root);
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE((*st)->Store(FileStorage::Key({"certs", "*.example.com", "key"}), "secret").ok());
  struct stat s{};
  ASSERT_EQ(::stat((root + "/certs/wildcard_.example.com/key").c_str(), &s), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  // Looks at "certs" and not at the directory of TempDir, which mkdtemp creates as 0700 anyway and
  // which would prove nothing about the storage.
  ASSERT_EQ(::stat((root + "/certs").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0700u);
  EXPECT_EQ((*st)->Load("certs/wildcard_.example.com/key").value_or(""), "secret");
  EXPECT_TRUE(Is((*st)->Load("nope").error(), ErrNotExist));
  // The key is passed raw, without FileStorage::Key, to show that Store cleans the parts itself:
  // ".." turns into "__" and the file lands below the root.
  ASSERT_TRUE((*st)->Store("../escape", "x").ok());
  EXPECT_FALSE(std::filesystem::exists(root + "/../escape"));
  EXPECT_TRUE(std::filesystem::exists(root + "/__/escape"));
  int leftovers = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
    // Counts any path that contains ".tmp". The root lies under "/tmp/", which does not contain
    // that text with its dot, so it adds nothing to the count.
    leftovers += e.path().string().find(".tmp") != std::string::npos;
  }
  EXPECT_EQ(leftovers, 0);
}

// Two storages on one directory (two managers) take a name one at a time.
TEST(FileStorage, LocksExcludeUntilReleased) {
  std::string root = TempDir();
  auto a = FileStorage::Open(root);
  auto b = FileStorage::Open(root);
  ASSERT_TRUE(a.ok() && b.ok());
  (*b)->retry = std::chrono::milliseconds(20);
  ASSERT_TRUE(RunCo((*a)->Lock(Context::Background(), "a.example.com")).ok());
  {
    // 150 ms leaves room for several tries at the 20 ms retry set above, so the wait ends by its
    // context and not after one attempt. An Error converts to true when it holds a failure.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(150));
    EXPECT_TRUE(RunCo((*b)->Lock(ctx, "a.example.com")));  // held: gives up with its context
    cancel();
  }
  // Closes the first storage while the second is already waiting, so the lock has to be picked up
  // by a retry.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (*a)->Close();
  });
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  // Not an ASSERT: returning here would destroy the thread while it is still joinable, which ends
  // the whole process.
  EXPECT_TRUE(RunCo((*b)->Lock(ctx, "a.example.com")).ok());
  cancel();
  release.join();
  EXPECT_TRUE((*b)->Unlock("a.example.com").ok());
  // The second Unlock must fail, since the first gave the lock up.
  EXPECT_TRUE((*b)->Unlock("a.example.com"));
}

TEST(RetryAfter, Table) {
  // The fixed clock makes the dates below exact: 07:28:10 is 10 s ahead, and 07:27:10 is 50 s past
  // and gives zero, not a negative wait.
  auto now = std::chrono::system_clock::from_time_t(1445412480);  // Wed, 21 Oct 2015 07:28:00 GMT
  EXPECT_EQ(RetryAfter("3", now), std::chrono::seconds(3));
  EXPECT_EQ(RetryAfter(" 0 ", now), std::chrono::seconds(0));
  EXPECT_EQ(RetryAfter("Wed, 21 Oct 2015 07:28:10 GMT", now), std::chrono::seconds(10));
  EXPECT_EQ(RetryAfter("Wed, 21 Oct 2015 07:27:10 GMT", now), std::chrono::seconds(0));
  // The obsolete HTTP date forms, which a recipient must read too.
  EXPECT_EQ(RetryAfter("Wednesday, 21-Oct-15 07:28:10 GMT", now), std::chrono::seconds(10));
  EXPECT_EQ(RetryAfter("Wed Oct 21 07:28:10 2015", now), std::chrono::seconds(10));
  EXPECT_EQ(RetryAfter("soon", now), std::chrono::seconds(0));
  EXPECT_EQ(RetryAfter("", now), std::chrono::seconds(0));
}

}  // namespace
}  // namespace qv::platform::acme

namespace qv::platform::acme {
namespace {

// A CA that refuses every nonce: the request is tried once and again at most
// 8 times, each try with the nonce the refusal before carried.
class BadNonceCA final : public http::HTTPDoer {
 public:
  Result<http::ClientResponse> Do(const Context&, const http::ClientRequest& req) override {
    // The client makes its calls on pool threads, so the counters and lists are guarded.
    std::lock_guard lk(mu);
    http::ClientResponse r;
    // Every answer carries a new nonce, the directory and HEAD answers included: the third answer
    // of any kind carries "n3".
    r.header.Set("Replay-Nonce", "n" + std::to_string(++issued));
    if (req.url.ends_with("/dir")) {
      r.status = 200;
      r.body = R"({"newNonce":"https://ca/nonce","newAccount":"https://ca/acct","newOrder":"https://ca/order","revokeCert":"https://ca/revoke"})";
      return r;
    }
    if (req.method == "HEAD") {
      r.status = 200;
      return r;
    }
    ++posts;
    auto pos = req.body.find(R"("protected":")");
    // 13 is the length of the searched text "protected":" with its quotes and colon, so the cut
    // runs from the first character of the value up to its closing quote.
    std::string prot64 = req.body.substr(pos + 13, req.body.find('"', pos + 13) - pos - 13);
    protected_headers.push_back(prot64);
    // issued was raised above for this same answer, so this is the nonce in its Replay-Nonce
    // header.
    post_nonces.push_back("n" + std::to_string(issued));
    r.status = 400;
    r.body = R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"JWS has an invalid anti-replay nonce"})";
    return r;
  }
  std::mutex mu;
  int issued = 0, posts = 0;
  std::vector<std::string> protected_headers;
  std::vector<std::string> post_nonces;  // what each refusal carried
};

TEST(ClientEngine, BadNonceRetriedAtMostEightTimes) {
  auto st = FileStorage::Open(TempDir() + "/s");
  ASSERT_TRUE(st.ok());
  auto ca = std::make_shared<BadNonceCA>();
  ClientOptions o;
  o.directory_url = "https://ca/dir";
  o.http = ca;
  o.storage = *st;
  auto c = Client::New(o);
  ASSERT_TRUE(c.ok());
  // The storage is new and holds no account, so asking for the URL makes the client register one;
  // that is the POST the CA keeps refusing.
  auto r = RunCo((*c)->AccountURL(Context::Background()));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsProblem(r.error(), "badNonce"));
  EXPECT_NE(r.error().Message().find(
                "acme: urn:ietf:params:acme:error:badNonce (HTTP 400): JWS has an invalid "
                "anti-replay nonce"),
            std::string::npos)
      << r.error();
  // One first try and eight repeats.
  EXPECT_EQ(ca->posts, 9);
  // Every try after the first uses the nonce of the refusal just before it;
  // every try of newAccount carries the jwk.
  for (size_t k = 0; k < ca->protected_headers.size(); ++k) {
    std::string b64 = ca->protected_headers[k];
    // EVP_DecodeBlock knows only the standard alphabet and whole groups of four, so the two
    // URL-safe characters are mapped back and the "=" padding is restored.
    for (char& ch : b64) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
    while (b64.size() % 4) b64 += '=';
    std::string out(b64.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(b64.data()),
                            static_cast<int>(b64.size()));
    // A decoding failure gives -1 and leaves an empty string, which fails the searches below. The
    // count includes zero bytes for the padding, which do not disturb a substring search.
    out.resize(n > 0 ? n : 0);
    EXPECT_NE(out.find(R"("alg":"ES256")"), std::string::npos);
    EXPECT_NE(out.find(R"("jwk":{"crv":"P-256")"), std::string::npos);
    // There is no account URL to name yet, so the request must identify itself by its key alone.
    EXPECT_EQ(out.find("\"kid\""), std::string::npos);
    EXPECT_NE(out.find(R"("url":"https://ca/acct")"), std::string::npos);
    // The first try is left out because its nonce did not come from a refusal. The closing quote
    // in the search keeps "n1" from matching "n10".
    if (k > 0) {
      EXPECT_NE(out.find("\"nonce\":\"" + ca->post_nonces[k - 1] + "\""), std::string::npos) << out;
    }
  }
}

}  // namespace
}  // namespace qv::platform::acme

namespace qv::platform::acme {
namespace {

// A CA that is never reached: its first call closes the storage, which
// releases the lock the cache took for the name it is obtaining.
class ClosingCA final : public http::HTTPDoer {
 public:
  explicit ClosingCA(std::shared_ptr<FileStorage> st) : st_(std::move(st)) {}
  Result<http::ClientResponse> Do(const Context&, const http::ClientRequest&) override {
    // Closing comes before the error is returned, so the lock is already gone when the cache
    // handles the failure and tries to release it.
    st_->Close();
    return Error::New("dial tcp: connection refused");
  }

 private:
  std::shared_ptr<FileStorage> st_;
};

// A default Error means success, so each name asked about is approved and the cache goes on to the
// issuance.
boost::asio::awaitable<Error> ApproveAll(Context, std::string, DecisionFor) { co_return Error(); }

// A writer that refuses every body write, as one does whose head or
// declared length rules the body out.
class RefusingWriter final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return h_; }
  void WriteHeader(int) override {}
  Error Write(std::string_view) override { return http::ErrBodyNotAllowed; }
  void Flush() override {}
  int StatusCode() const override { return 0; }

 private:
  http::Headers h_;
};

// A challenge answer that could not be written is not sent as an (empty)
// success: the response is dropped and the failure logged.
TEST(ChallengeRegistry, AnAnswerThatCannotBeWrittenIsDroppedAndLogged) {
  auto reg = std::make_shared<ChallengeRegistry>();
  reg->AddHTTP("a.example.com", "tok", "tok.thumb");
  auto sink = std::make_shared<log::MemorySink>();
  http::HandlerPtr h = HTTPChallengeHandler(reg, nullptr, log::Logger(sink, {}));
  http::Request req;
  req.method = "GET";
  req.host = "a.example.com";
  req.path = "/.well-known/acme-challenge/tok";
  RefusingWriter w;
  Runtime rt(1);
  // The exception thrown inside the coroutine comes out through SyncWait, so it can be caught here
  // as http::AbortHandler.
  EXPECT_THROW(SyncWait(rt.executor(), h->Serve(Context::Background(), req, w)),
               http::AbortHandler);
  std::string logged = sink->Contents();
  // The expected text stops after "err=", which leaves the wording of the write error open.
  EXPECT_NE(logged.find("level=WARN msg=\"acme: answering an HTTP-01 challenge failed\" "
                        "host=a.example.com path=/.well-known/acme-challenge/tok err="),
            std::string::npos)
      << logged;
}

// The issuance fails with the CA's error as before; the lock it could not
// release is logged, not dropped.
TEST(Cache, AStorageLockThatCannotBeReleasedIsLogged) {
  auto st = FileStorage::Open(TempDir() + "/s");
  ASSERT_TRUE(st.ok());
  ClientOptions co;
  co.directory_url = "https://ca/dir";
  // The fake CA, the client and the cache below must share one storage; closing another one would
  // leave the cache's lock in place.
  co.http = std::make_shared<ClosingCA>(*st);
  co.storage = *st;
  auto client = Client::New(co);
  ASSERT_TRUE(client.ok());
  auto sink = std::make_shared<log::MemorySink>();
  CacheOptions o;
  o.client = *client;
  o.issuer = co.directory_url;
  o.storage = *st;
  o.decide = ApproveAll;
  o.log = log::Logger(sink, {});
  auto cache = Cache::New(std::move(o));
  ASSERT_TRUE(cache.ok());

  // Kept for the whole test instead of using RunCo, so that the loop is still running when
  // StopBlocking is called.
  Runtime rt(1);
  auto got = SyncWait(rt.executor(), (*cache)->Get(Context::Background(), "a.example.com"));
  ASSERT_FALSE(got.ok());
  // The caller gets the CA's error; the failed release must not replace it and shows only in the
  // log.
  EXPECT_NE(got.error().Message().find("connection refused"), std::string::npos) << got.error();
  auto [stop_ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  EXPECT_TRUE((*cache)->StopBlocking(stop_ctx));
  cancel();
  // Read only after StopBlocking, so that what the cache logs up to its stop is included.
  std::string logged = sink->Contents();
  EXPECT_NE(logged.find("level=WARN msg=\"acme: releasing the storage lock of a name failed\" "
                        "name=a.example.com err=\"acme storage: lock a.example.com is not held\""),
            std::string::npos)
      << logged;
}

}  // namespace
}  // namespace qv::platform::acme
