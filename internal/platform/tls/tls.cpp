// Certificates, server configurations and the two handshakes that make TLS
// streams (stream.h) over any raw Stream. The server reads the client's hello itself first, so that
// the certificate callback knows the server name and offered protocols
// before OpenSSL sees a byte and may even run on the blocking pool; the bytes
// read are then handed to OpenSSL first. One SSL_CTX per TLSConfig carries
// ALPN, session tickets, the memory-saving mode and the default
// certificate; a certificate chosen per connection is set on the SSL object,
// so no context switch (and no second set of callbacks) is needed.
#include "internal/platform/tls/tls.h"

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "internal/platform/context/await.h"
#include "internal/platform/stream/tcp_stream.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/platform/tls/handshake_gate.h"
#include "internal/platform/tls/openssl_engine.h"
#include "internal/platform/tls/record.h"
#include "internal/platform/tls/stream.h"
#include "internal/platform/tls/tls13_engine.h"

namespace qv::platform::tls {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

}  // namespace

struct Certificate::Impl {
  X509* leaf = nullptr;
  STACK_OF(X509) * chain = nullptr;
  EVP_PKEY* key = nullptr;
  ~Impl() {
    if (leaf) X509_free(leaf);
    if (chain) sk_X509_pop_free(chain, X509_free);
    if (key) EVP_PKEY_free(key);
  }
};

Certificate::~Certificate() = default;

Result<CertificatePtr> Certificate::FromPEM(std::string_view chain_pem, std::string_view key_pem) {
  auto impl = std::make_unique<Impl>();
  BIO* b = BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size()));
  impl->leaf = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  if (!impl->leaf) {
    BIO_free(b);
    return Errorf("tls: no certificate in PEM: {}", OpenSSLError());
  }
  impl->chain = sk_X509_new_null();
  while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) sk_X509_push(impl->chain, x);
  ERR_clear_error();
  BIO_free(b);
  b = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  impl->key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!impl->key) return Errorf("tls: no private key in PEM: {}", OpenSSLError());
  if (X509_check_private_key(impl->leaf, impl->key) != 1) {
    ERR_clear_error();
    return Error::New("tls: private key does not match the certificate");
  }
  unsigned char* der = nullptr;
  int n = i2d_X509(impl->leaf, &der);
  if (n <= 0) return Error::New("tls: cannot encode the certificate");
  std::shared_ptr<Certificate> c(new Certificate());
  c->leaf_der_.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  c->impl_ = std::move(impl);
  return CertificatePtr(std::move(c));
}

Result<std::string> SPKISHA256(std::string_view cert_der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(cert_der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert_der.size()));
  if (!x) {
    ERR_clear_error();
    return Error::New("tls: certificate does not parse");
  }
  unsigned char* spki = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &spki);
  X509_free(x);
  if (n <= 0) return Error::New("tls: certificate has no public key");
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(spki, static_cast<std::size_t>(n), md);
  OPENSSL_free(spki);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

struct TLSConfig::Impl {
  TLSServerOptions opts;
  SSL_CTX* ctx = nullptr;
  // The block OpenSSL pads the context's TLS 1.3 records to (0: none), which
  // our engine keeps to after the switch; kPaddingUnknown keeps every
  // connection with OpenSSL.
  std::size_t record_padding = 0;
  ~Impl() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

namespace {

// A throwaway P-256 certificate for the probe below.
bool ProbeCertificate(SSL_CTX* ctx) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  bool ok = key && x && ASN1_INTEGER_set(X509_get_serialNumber(x), 1) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x), 0) && X509_gmtime_adj(X509_getm_notAfter(x), 60) &&
            X509_set_pubkey(x, key) == 1 &&
            X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>("probe"), -1, -1,
                                       0) == 1 &&
            X509_set_issuer_name(x, X509_get_subject_name(x)) == 1 &&
            X509_sign(x, key, EVP_sha256()) > 0 && SSL_CTX_use_certificate(ctx, x) == 1 &&
            SSL_CTX_use_PrivateKey(ctx, key) == 1;
  X509_free(x);
  EVP_PKEY_free(key);
  return ok;
}

// A handshake in memory between srv and cli over a BIO pair, which the two
// then own; true once both ends have finished.
bool ShakeHandsInMemory(SSL* srv, SSL* cli) {
  BIO* sb = nullptr;
  BIO* cb = nullptr;
  if (BIO_new_bio_pair(&sb, 0, &cb, 0) != 1) return false;
  SSL_set_bio(srv, sb, sb);
  SSL_set_bio(cli, cb, cb);
  SSL_set_accept_state(srv);
  SSL_set_connect_state(cli);
  int s = 0, c = 0;
  for (int i = 0; i < 8 && (s != 1 || c != 1); ++i) {
    if (c != 1) c = SSL_do_handshake(cli);
    if (s != 1) s = SSL_do_handshake(srv);
  }
  return s == 1 && c == 1;
}

// The block OpenSSL's own configuration (RecordPadding, which every new
// context takes) pads TLS 1.3 records to, 0 for none: OpenSSL has no way to
// ask, so a server context made as ours are writes one byte after a
// handshake in memory, and the record's size tells.
Result<std::size_t> ConfiguredRecordPadding() {
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL* srv = nullptr;
  SSL* cli = nullptr;
  std::size_t padding = 0;
  bool ok = sctx && cctx && ProbeCertificate(sctx) &&
            SSL_CTX_set_min_proto_version(sctx, TLS1_3_VERSION) == 1 &&
            SSL_CTX_set_num_tickets(sctx, 0) == 1 && (srv = SSL_new(sctx)) != nullptr &&
            (cli = SSL_new(cctx)) != nullptr;
  if (ok) {
    unsigned char rec[5 + 16384 + 256];
    ok = ShakeHandsInMemory(srv, cli) && SSL_write(srv, "x", 1) == 1 &&
         BIO_read(SSL_get_rbio(cli), rec, 5) == 5;
    if (ok) {
      // The inner plaintext is the byte and its content type, 16 bytes of
      // tag behind it; more is padding up to the block.
      std::size_t body = std::size_t{rec[3]} << 8 | rec[4];
      if (body > 2 + kRecordTag) padding = body - kRecordTag;
    }
  }
  SSL_free(srv);
  SSL_free(cli);
  SSL_CTX_free(sctx);
  SSL_CTX_free(cctx);
  ERR_clear_error();
  if (!ok) return Error::New("tls: cannot tell OpenSSL's record padding");
  return padding;
}

// Whether OpenSSL's own configuration (its Groups, which every new context
// takes) allows X25519 and P-256 for a server: OpenSSL has no way to ask, so
// a server context made as ours are shakes hands in memory with a client
// that offers that group alone. Run once: the configuration is read when
// OpenSSL starts.
struct AllowedFastGroups {
  bool x25519 = false;
  bool p256 = false;
};

bool ServerAllowsGroup(int nid) {
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL* srv = nullptr;
  SSL* cli = nullptr;
  bool ok = sctx && cctx && ProbeCertificate(sctx) && SSL_CTX_set_num_tickets(sctx, 0) == 1 &&
            SSL_CTX_set1_groups(cctx, &nid, 1) == 1 && (srv = SSL_new(sctx)) != nullptr &&
            (cli = SSL_new(cctx)) != nullptr && ShakeHandsInMemory(srv, cli);
  SSL_free(srv);
  SSL_free(cli);
  SSL_CTX_free(sctx);
  SSL_CTX_free(cctx);
  ERR_clear_error();
  return ok;
}

const AllowedFastGroups& ConfiguredFastGroups() {
  static const AllowedFastGroups g{ServerAllowsGroup(NID_X25519),
                                   ServerAllowsGroup(NID_X9_62_prime256v1)};
  return g;
}

int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  auto* impl = static_cast<TLSConfig::Impl*>(arg);
  for (const auto& want : impl->opts.next_protos) {
    for (unsigned int i = 0; i < inlen;) {
      unsigned int n = in[i];
      if (i + 1 + n > inlen) break;
      if (n == want.size() && std::memcmp(in + i + 1, want.data(), n) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + n;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// The key exchange of a full handshake costs the server more than the rest
// of it together when the group is one without OpenSSL's constant-time
// fast paths: an ECDHE over P-384 or P-521 takes the generic big-number
// code, ten or more times the work of X25519 or P-256, and a system-wide
// OpenSSL configuration may well put those first for every client on the
// machine. So a client that also offers X25519 or P-256 gets one of those
// (its share at once if it sent one, else after a hello retry, which costs
// the server no key operation); a client offering neither keeps the full
// list, so no client that could connect before is refused. Only groups the
// configuration allows are chosen: an operator's list that leaves one of
// them out is kept to.
int PreferFastGroups(SSL* ssl, int*, void*) {
  const unsigned char* ext = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_groups, &ext, &len) != 1 || len < 2) {
    return SSL_CLIENT_HELLO_SUCCESS;
  }
  size_t n = (static_cast<size_t>(ext[0]) << 8) | ext[1];
  if (n + 2 > len) return SSL_CLIENT_HELLO_SUCCESS;  // OpenSSL refuses it itself
  constexpr uint16_t kX25519 = 0x001d, kP256 = 0x0017;
  bool x25519 = false, p256 = false;
  for (size_t i = 2; i + 1 < n + 2; i += 2) {
    uint16_t g = static_cast<uint16_t>((ext[i] << 8) | ext[i + 1]);
    x25519 |= g == kX25519;
    p256 |= g == kP256;
  }
  const AllowedFastGroups& allowed = ConfiguredFastGroups();
  x25519 &= allowed.x25519;
  p256 &= allowed.p256;
  static const int kBoth[] = {NID_X25519, NID_X9_62_prime256v1};
  static const int kX25519Only[] = {NID_X25519};
  static const int kP256Only[] = {NID_X9_62_prime256v1};
  if (x25519 && p256) {
    SSL_set1_groups(ssl, kBoth, 2);
  } else if (x25519) {
    SSL_set1_groups(ssl, kX25519Only, 1);
  } else if (p256) {
    SSL_set1_groups(ssl, kP256Only, 1);
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

}  // namespace

namespace {
// The arguments live in the coroutine's frame, not in a closure that the
// caller may drop while the coroutine runs.
asio::awaitable<Result<CertificatePtr>> answerNow(
    std::function<Result<CertificatePtr>(const ClientHelloInfo&)> fn, ClientHelloInfo hello) {
  co_return fn(hello);
}
}  // namespace

GetCertificateFunc ImmediateCertificate(
    std::function<Result<CertificatePtr>(const ClientHelloInfo&)> fn) {
  return [fn = std::move(fn)](ClientHelloInfo hello) { return answerNow(fn, std::move(hello)); };
}

TLSConfig::~TLSConfig() = default;
const TLSServerOptions& TLSConfig::options() const { return impl_->opts; }

Result<std::shared_ptr<TLSConfig>> TLSConfig::New(TLSServerOptions opts) {
  if (!opts.certificate && !opts.get_certificate) {
    return Error::New("tls: a certificate or a certificate callback is required");
  }
  std::shared_ptr<TLSConfig> cfg(new TLSConfig());
  cfg->impl_ = std::make_unique<Impl>();
  cfg->impl_->opts = std::move(opts);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return Errorf("tls: new context: {}", OpenSSLError());
  cfg->impl_->ctx = ctx;
  int minv = cfg->impl_->opts.min_version == "TLSv1.3" ? TLS1_3_VERSION : TLS1_2_VERSION;
  SSL_CTX_set_min_proto_version(ctx, minv);
  // OpenSSL wipes the plaintext it decrypted once it is handed over, as the
  // server wipes its own read buffers: request bodies do not linger.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                               SSL_OP_NO_COMPRESSION | SSL_OP_CLEANSE_PLAINTEXT);
  // Buffers are freed while a connection is idle: many idle agent
  // connections then cost little memory.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (const auto& c = cfg->impl_->opts.certificate) {
    const auto& ci = c->impl();
    if (SSL_CTX_use_cert_and_key(ctx, ci.leaf, ci.key, ci.chain, 1) != 1) {
      return Errorf("tls: use certificate: {}", OpenSSLError());
    }
  }
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  // One TLS 1.3 ticket per handshake, not OpenSSL's two: a client resumes
  // with it and every resumption brings the next one. The second ticket
  // cost each full handshake a session copy, its encryption and a write of
  // its own, for clients that open parallel connections from one session.
  // The handshake itself sends none: the stream asks for the one ticket
  // right after it, so that it knows how many records went out under the
  // traffic keys before it takes the connection over (TLSStream::SwitchEngine).
  SSL_CTX_set_num_tickets(ctx, 0);
  // The secrets the stream's own record layer needs. Certificates chosen
  // per connection are set on the SSL object, never through a context
  // switch, so this context's callbacks are the ones every handshake runs.
  SSL_CTX_set_keylog_callback(ctx, CaptureKeyLogSecret);
  static const unsigned char kSid[] = "quorvane";
  SSL_CTX_set_session_id_context(ctx, kSid, sizeof kSid - 1);
  SSL_CTX_set_alpn_select_cb(ctx, SelectALPN, cfg->impl_.get());
  SSL_CTX_set_client_hello_cb(ctx, PreferFastGroups, nullptr);
  (void)ConfiguredFastGroups();  // probed here, not in a first handshake on a loop
  // A configuration the probe cannot handshake under (TLS 1.3 or its
  // certificate type turned off) leaves the padding unknown: connections
  // then stay with OpenSSL, which keeps to it.
  auto padding = ConfiguredRecordPadding();
  cfg->impl_->record_padding = padding.ok() ? *padding : kPaddingUnknown;
  return cfg;
}

namespace {

asio::awaitable<Error> Handshake(const Context& ctx, const std::shared_ptr<TLSStream>& s) {
  auto tok = asio::as_tuple(asio::use_awaitable);
  TLSStream* sp = s.get();
  auto op = asio::async_initiate<decltype(tok), void(error_code)>(
      [sp](auto h) { sp->AsyncHandshake(std::move(h)); }, tok);
  error_code ec;
  if (ctx.CanEnd()) {
    auto r = co_await Await(ctx, std::move(op));
    if (!r.ok()) co_return r.error();
    ec = std::get<0>(*r);
  } else {
    // A context that cannot end (a server's handshake, bounded by its
    // connection's own timer) needs no race, nor its coroutine frame.
    std::tuple<error_code> t = co_await std::move(op);
    ec = std::get<0>(t);
  }
  if (ec) co_return Errorf("tls: handshake: {}", ec.message());
  co_return Error();
}

// --- ClientHello inspection ------------------------------------------------

struct Hello {
  std::string server_name;
  std::vector<std::string> alpn;
};

bool ParseHello(std::string_view msg, Hello* out) {
  // msg: the handshake message body of a ClientHello.
  std::size_t i = 0;
  auto need = [&](std::size_t n) { return i + n <= msg.size(); };
  auto u8 = [&] { return static_cast<unsigned char>(msg[i++]); };
  auto u16 = [&] {
    unsigned v = (static_cast<unsigned char>(msg[i]) << 8) | static_cast<unsigned char>(msg[i + 1]);
    i += 2;
    return v;
  };
  if (!need(2 + 32 + 1)) return false;
  i += 2 + 32;
  std::size_t sid = u8();
  if (!need(sid + 2)) return false;
  i += sid;
  std::size_t cs = u16();
  if (!need(cs + 1)) return false;
  i += cs;
  std::size_t comp = u8();
  if (!need(comp)) return false;
  i += comp;
  if (i == msg.size()) return true;  // no extensions
  if (!need(2)) return false;
  std::size_t ext_len = u16();
  if (!need(ext_len)) return false;
  std::size_t end = i + ext_len;
  while (i + 4 <= end) {
    unsigned type = u16();
    std::size_t len = u16();
    if (i + len > end) return false;
    std::string_view data = msg.substr(i, len);
    i += len;
    if (type == 0 && data.size() >= 2) {  // server_name
      std::size_t j = 2;
      while (j + 3 <= data.size()) {
        unsigned char nt = static_cast<unsigned char>(data[j]);
        std::size_t nl = (static_cast<unsigned char>(data[j + 1]) << 8) |
                         static_cast<unsigned char>(data[j + 2]);
        j += 3;
        if (j + nl > data.size()) return false;
        if (nt == 0) out->server_name = Lower(std::string(data.substr(j, nl)));
        j += nl;
      }
    } else if (type == 16 && data.size() >= 2) {  // ALPN
      std::size_t j = 2;
      while (j < data.size()) {
        std::size_t pl = static_cast<unsigned char>(data[j++]);
        if (j + pl > data.size()) return false;
        out->alpn.emplace_back(data.substr(j, pl));
        j += pl;
      }
    }
  }
  return true;
}

// Reads TLS records until the ClientHello is whole; every byte read is kept
// in *raw_bytes for the replay. Reads take whatever the socket holds (the
// whole hello, as a rule, in one read); bytes past the hello are replayed too.
asio::awaitable<Error> ReadHello(const Context& ctx, const StreamPtr& raw, std::string* raw_bytes,
                                 Hello* hello) {
  AsyncStream as(raw);
  std::string hs;  // handshake layer bytes
  constexpr std::size_t kMax = 64 << 10;
  constexpr std::size_t kReadSize = 2048;
  std::size_t off = 0;  // the next record's start in *raw_bytes
  for (;;) {
    while (raw_bytes->size() - off >= 5) {
      const char* hdr = raw_bytes->data() + off;
      if (hdr[0] != 22) co_return Error::New("tls: first record does not look like a TLS handshake");
      std::size_t len =
          (static_cast<unsigned char>(hdr[3]) << 8) | static_cast<unsigned char>(hdr[4]);
      if (len == 0 || len > 16384 + 2048) co_return Error::New("tls: oversized record");
      if (raw_bytes->size() - off - 5 < len) break;
      hs.append(hdr + 5, len);
      off += 5 + len;
      if (hs.size() >= 4) {
        if (hs[0] != 1) co_return Error::New("tls: first handshake message is not a ClientHello");
        std::size_t mlen = (static_cast<unsigned char>(hs[1]) << 16) |
                           (static_cast<unsigned char>(hs[2]) << 8) |
                           static_cast<unsigned char>(hs[3]);
        if (mlen > kMax) co_return Error::New("tls: oversized ClientHello");
        if (hs.size() >= 4 + mlen) {
          if (!ParseHello(std::string_view(hs).substr(4, mlen), hello)) {
            co_return Error::New("tls: malformed ClientHello");
          }
          co_return Error();
        }
      }
    }
    if (raw_bytes->size() > kMax) co_return Error::New("tls: oversized ClientHello");
    std::size_t have = raw_bytes->size();
    raw_bytes->resize(have + kReadSize);
    error_code ec;
    std::size_t n = 0;
    if (have == 0 && !ctx.Done()) {
      if (auto* sock = TCPSocketOf(*raw)) {
        // The hello is there by the time a connection is accepted, as a
        // rule: read it now rather than go once more through the loop's
        // queue, behind the handshakes of other connections, before the
        // answer can be made.
        n = sock->read_some(asio::buffer(raw_bytes->data(), kReadSize), ec);
        if (ec != asio::error::would_block && ec != asio::error::try_again) {
          raw_bytes->resize(n);
          if (ec) co_return Errorf("tls: read client hello: {}", ec.message());
          continue;
        }
        ec = {};
        n = 0;
      }
    }
    auto op = as.async_read_some(asio::buffer(raw_bytes->data() + have, kReadSize),
                                 asio::as_tuple(asio::use_awaitable));
    if (ctx.CanEnd()) {
      auto r = co_await Await(ctx, std::move(op));
      if (!r.ok()) co_return r.error();
      ec = std::get<0>(*r);
      n = std::get<1>(*r);
    } else {
      std::tuple<error_code, std::size_t> t = co_await std::move(op);
      ec = std::get<0>(t);
      n = std::get<1>(t);
    }
    raw_bytes->resize(have + n);
    if (ec) co_return Errorf("tls: read client hello: {}", ec.message());
  }
}

}  // namespace

asio::awaitable<Result<StreamPtr>> TLSServerHandshake(Context ctx, StreamPtr raw,
                                                      std::shared_ptr<TLSConfig> cfg) {
  std::string replay;
  Hello hello;
  if (Error e = co_await ReadHello(ctx, raw, &replay, &hello)) co_return e;
  const auto& opts = cfg->options();
  CertificatePtr cert = opts.certificate;
  if (opts.get_certificate) {
    ClientHelloInfo info;
    info.server_name = hello.server_name;
    info.alpn = hello.alpn;
    info.remote_addr = raw->RemoteAddress();
    info.ctx = ctx;
    Result<CertificatePtr> r = co_await opts.get_certificate(std::move(info));
    if (!r.ok()) co_return Wrap(r.error(), "tls: get certificate");
    if (*r) cert = *r;
  }
  if (!cert) co_return Errorf("tls: no certificate for {:?}", hello.server_name);

  int per_loop =
      opts.handshakes_per_loop == 0 ? kDefaultHandshakesPerLoop : opts.handshakes_per_loop;
  HandshakeSlot slot = co_await AcquireHandshakeSlot(raw->get_executor(), per_loop);
  // A connection whose time ran out while it waited (its owner closed it)
  // costs no key exchange.
  if (auto* sock = TCPSocketOf(*raw); sock && !sock->is_open()) {
    co_return Error::New("tls: handshake: connection closed before it began");
  }
  auto engine = std::make_unique<OpenSSLEngine>(cfg->impl().ctx, cfg->impl().record_padding);
  if (!engine->ok()) co_return Errorf("tls: new connection: {}", OpenSSLError());
  SSL* ssl = engine->native();
  if (cert != opts.certificate) {
    const auto& ci = cert->impl();
    if (SSL_use_cert_and_key(ssl, ci.leaf, ci.key, ci.chain, 1) != 1) {
      co_return Errorf("tls: use certificate: {}", OpenSSLError());
    }
  }
  SSL_set_accept_state(ssl);
  auto s = std::make_shared<TLSStream>(raw, std::move(engine));
  s->HoldUntilFlightOut(std::move(slot));
  s->HoldLastFlight();
  s->Preload(replay);
  std::string().swap(replay);
  if (Error e = co_await Handshake(ctx, s)) co_return e;
  s->FillInfo(hello.server_name);
  s->SwitchEngine();
  co_return StreamPtr(s);
}

// --- client side -----------------------------------------------------------

struct TLSClientSessionCache::Impl {
  std::mutex mu;
  std::map<std::string, SSL_SESSION*> sessions;  // guarded by mu; one reference each
  ~Impl() {
    for (auto& [k, s] : sessions) SSL_SESSION_free(s);
  }
  void Put(const std::string& name, SSL_SESSION* s) {
    std::lock_guard lk(mu);
    auto& slot = sessions[name];
    if (slot) SSL_SESSION_free(slot);
    slot = s;
  }
  SSL_SESSION* Get(const std::string& name) {
    std::lock_guard lk(mu);
    auto it = sessions.find(name);
    if (it == sessions.end()) return nullptr;
    SSL_SESSION_up_ref(it->second);
    return it->second;
  }
};

TLSClientSessionCache::TLSClientSessionCache() : impl_(std::make_unique<Impl>()) {}
TLSClientSessionCache::~TLSClientSessionCache() = default;

namespace {

struct ClientSessionSlot {
  std::shared_ptr<TLSClientSessionCache> cache;
  std::string name;
};

// The session slot lives in an ex_data index of our own, which owns it:
// SSL_free deletes it.
void FreeSlot(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<ClientSessionSlot*>(ptr);
}
int SlotIndex() {
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeSlot);
  return idx;
}

int NewSessionCallback(SSL* s, SSL_SESSION* sess) {
  auto* slot = static_cast<ClientSessionSlot*>(SSL_get_ex_data(s, SlotIndex()));
  if (!slot || !slot->cache) return 0;
  // A copy: OpenSSL marks the connection's own session not resumable when
  // the connection later ends without close_notify, which many servers
  // skip; the ticket itself stays good.
  if (SSL_SESSION* copy = SSL_SESSION_dup(sess)) slot->cache->impl().Put(slot->name, copy);
  return 0;
}

}  // namespace

namespace {

// A client context for opts' roots and limits; nullptr with *err set.
SSL_CTX* NewClientCtx(const TLSClientOptions& opts, Error* err) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> sctx(SSL_CTX_new(TLS_client_method()),
                                                         SSL_CTX_free);
  if (!sctx) {
    *err = Errorf("tls: new context: {}", OpenSSLError());
    return nullptr;
  }
  SSL_CTX* c = sctx.get();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  if (opts.max_version == "TLSv1.2") SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  if (!opts.ca_pem.empty()) {
    BIO* b = BIO_new_mem_buf(opts.ca_pem.data(), static_cast<int>(opts.ca_pem.size()));
    X509_STORE* store = SSL_CTX_get_cert_store(c);
    int added = 0;
    while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, x);
      X509_free(x);
      ++added;
    }
    ERR_clear_error();
    BIO_free(b);
    if (added == 0) {
      *err = Error::New("tls: no certificate in the CA PEM");
      return nullptr;
    }
  } else {
    SSL_CTX_set_default_verify_paths(c);
  }
  SSL_CTX_set_verify(c, opts.insecure_skip_verify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  if (opts.session_cache) {
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(c, NewSessionCallback);
  }
  return sctx.release();
}

}  // namespace

struct TLSClientContext::Impl {
  SSL_CTX* ctx = nullptr;
  std::shared_ptr<TLSClientSessionCache> session_cache;
  bool insecure_skip_verify = false;
  ~Impl() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

TLSClientContext::~TLSClientContext() = default;

Result<std::shared_ptr<const TLSClientContext>> TLSClientContext::New(
    const TLSClientOptions& opts) {
  Error err;
  SSL_CTX* c = NewClientCtx(opts, &err);
  if (!c) return err;
  std::shared_ptr<TLSClientContext> out(new TLSClientContext());
  out->impl_ = std::make_unique<Impl>();
  out->impl_->ctx = c;
  out->impl_->session_cache = opts.session_cache;
  out->impl_->insecure_skip_verify = opts.insecure_skip_verify;
  return std::shared_ptr<const TLSClientContext>(std::move(out));
}

asio::awaitable<Result<StreamPtr>> TLSClientHandshake(Context ctx, StreamPtr raw,
                                                      TLSClientOptions opts) {
  // The connection holds its own reference to the context.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> sctx(nullptr, SSL_CTX_free);
  if (opts.context) {
    const auto& ci = opts.context->impl();
    SSL_CTX_up_ref(ci.ctx);
    sctx.reset(ci.ctx);
    opts.session_cache = ci.session_cache;
    opts.insecure_skip_verify = ci.insecure_skip_verify;
  } else {
    Error err;
    sctx.reset(NewClientCtx(opts, &err));
    if (!sctx) co_return err;
  }
  SSL_CTX* c = sctx.get();
  auto engine = std::make_unique<OpenSSLEngine>(c);
  sctx.reset();
  if (!engine->ok()) co_return Errorf("tls: new connection: {}", OpenSSLError());
  // Valid while the stream lives: the client's engine is never replaced.
  SSL* h = engine->native();
  auto s = std::make_shared<TLSStream>(raw, std::move(engine));
  SSL_set_connect_state(h);
  if (!opts.server_name.empty()) {
    SSL_set_tlsext_host_name(h, opts.server_name.c_str());
    if (!opts.insecure_skip_verify) SSL_set1_host(h, opts.server_name.c_str());
  }
  if (!opts.alpn.empty()) {
    std::string wire;
    for (const auto& p : opts.alpn) {
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    SSL_set_alpn_protos(h, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  if (opts.session_cache) {
    auto* slot = new ClientSessionSlot{opts.session_cache, opts.server_name};
    if (SSL_set_ex_data(h, SlotIndex(), slot) != 1) delete slot;
    if (SSL_SESSION* prev = opts.session_cache->impl().Get(opts.server_name)) {
      SSL_set_session(h, prev);
      SSL_SESSION_free(prev);
    }
  }
  if (Error e = co_await Handshake(ctx, s)) co_return e;
  if (opts.verify_peer) {
    std::vector<std::string> chain;
    STACK_OF(X509)* sk = SSL_get_peer_cert_chain(h);
    for (int i = 0; sk && i < sk_X509_num(sk); ++i) {
      unsigned char* der = nullptr;
      int n = i2d_X509(sk_X509_value(sk, i), &der);
      if (n > 0) chain.emplace_back(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
      OPENSSL_free(der);
    }
    if (Error e = opts.verify_peer(chain)) {
      raw->Close();
      co_return Wrap(e, "tls: peer verification");
    }
  }
  s->FillInfo(opts.server_name);
  co_return StreamPtr(std::move(s));
}

void MarkTLSReadHot(Stream& s) {
  if (auto* t = dynamic_cast<TLSStream*>(&s)) t->MarkReadHot();
}

void KeepTLSBuffers(Stream& s) {
  if (auto* t = dynamic_cast<TLSStream*>(&s)) t->KeepBuffers();
}

bool TLSSessionResumed(const Stream& s) {
  if (auto* t = dynamic_cast<const TLSStream*>(&s)) return t->Resumed();
  return false;
}

Error TLSUpdateKeys(Stream& s, bool request_peer) {
  if (auto* t = dynamic_cast<TLSStream*>(&s)) return t->UpdateKeys(request_peer);
  return Error::New("tls: key update: not a TLS stream");
}

bool TLSOnRecordLayer(const Stream& s) {
  if (auto* t = dynamic_cast<const TLSStream*>(&s)) return t->OwnRecords();
  return false;
}

Result<StreamPtr> NewTLSRecordStream(StreamPtr raw, std::uint16_t suite,
                                     std::string_view client_secret, std::string_view server_secret,
                                     std::string_view exporter_secret) {
  // OpenSSL's error texts, which a TLSConfig would have loaded.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
  auto engine = std::make_unique<TLS13Engine>();
  if (Error e = engine->Init(suite, client_secret, server_secret, exporter_secret, {})) {
    return e;
  }
  auto s = std::make_shared<TLSStream>(std::move(raw), std::move(engine));
  s->FillInfo("");
  return StreamPtr(std::move(s));
}

}  // namespace qv::platform::tls
