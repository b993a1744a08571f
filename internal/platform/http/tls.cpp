// TLS streams over any raw Stream (OpenSSL through asio::ssl, instantiated
// once here over the type-erased stream). The server reads the client's
// hello itself first, so that the certificate callback knows the server
// name and offered protocols before OpenSSL sees a byte and may even run on
// the blocking pool; the bytes read are then replayed into the handshake.
// One SSL_CTX per TLSConfig carries ALPN, session tickets and the
// memory-saving mode; the certificate is set per connection on the SSL
// object, so no context switch (and no second set of callbacks) is needed.
#include "internal/platform/http/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <map>
#include <mutex>

#include "internal/platform/context/await.h"
#include "internal/platform/stream/prefix_stream.h"
#include "internal/platform/tasks/runtime.h"

namespace qv::platform::http {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

namespace {

std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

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
  ssl::context ctx{ssl::context::tls_server};
};

namespace {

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

}  // namespace

TLSConfig::~TLSConfig() = default;
const TLSServerOptions& TLSConfig::options() const { return impl_->opts; }

Result<std::shared_ptr<TLSConfig>> TLSConfig::New(TLSServerOptions opts) {
  if (!opts.certificate && !opts.get_certificate) {
    return Error::New("tls: a certificate or a certificate callback is required");
  }
  std::shared_ptr<TLSConfig> cfg(new TLSConfig());
  cfg->impl_ = std::make_unique<Impl>();
  cfg->impl_->opts = std::move(opts);
  SSL_CTX* ctx = cfg->impl_->ctx.native_handle();
  int minv = cfg->impl_->opts.min_version == "TLSv1.3" ? TLS1_3_VERSION : TLS1_2_VERSION;
  SSL_CTX_set_min_proto_version(ctx, minv);
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  // Buffers are freed while a connection is idle: many idle agent
  // connections then cost little memory.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  static const unsigned char kSid[] = "quorvane";
  SSL_CTX_set_session_id_context(ctx, kSid, sizeof kSid - 1);
  SSL_CTX_set_alpn_select_cb(ctx, SelectALPN, cfg->impl_.get());
  return cfg;
}

namespace {

struct ClientSessionSlot;

// asio::ssl::stream wants a next layer with a lowest layer.
class SSLNext : public AsyncStream {
 public:
  using AsyncStream::AsyncStream;
  using lowest_layer_type = SSLNext;
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }
};

class TLSStream final : public Stream, public std::enable_shared_from_this<TLSStream> {
 public:
  TLSStream(StreamPtr raw, StreamPtr next, ssl::context& ctx)
      : raw_(std::move(raw)), ssl_(SSLNext(std::move(next)), ctx) {}

  Executor get_executor() override { return raw_->get_executor(); }
  void AsyncReadSome(asio::mutable_buffer buf, IoHandler handler) override {
    ssl_.async_read_some(buf, std::move(handler));
  }
  void AsyncWriteSome(std::span<const asio::const_buffer> bufs, IoHandler handler) override {
    // TLS writes one buffer per record batch; the first non-empty one goes.
    asio::const_buffer b;
    for (const auto& x : bufs) {
      if (x.size() != 0) {
        b = x;
        break;
      }
    }
    ssl_.async_write_some(b, std::move(handler));
  }
  // Half-close: sends close_notify and keeps reading. OpenSSL writes the
  // alert into a memory BIO swapped in for the engine's own write BIO for
  // the moment, and the alert goes straight to the layer below; the
  // caller's reads continue through the engine untouched. Like any write,
  // it must not overlap another write on this stream.
  void AsyncCloseWrite(DoneHandler handler) override {
    SSL* s = native();
    auto alert = std::make_shared<std::string>();
    if (!(SSL_get_shutdown(s) & SSL_SENT_SHUTDOWN)) {
      BIO* engine_bio = SSL_get_wbio(s);
      BIO* mem = BIO_new(BIO_s_mem());
      BIO_up_ref(engine_bio);
      SSL_set0_wbio(s, mem);
      SSL_shutdown(s);
      ERR_clear_error();
      char* p = nullptr;
      long n = BIO_get_mem_data(mem, &p);
      if (n > 0) alert->assign(p, static_cast<std::size_t>(n));
      SSL_set0_wbio(s, engine_bio);  // frees mem, hands our reference back
    }
    if (alert->empty()) {
      asio::post(raw_->get_executor(), asio::append(std::move(handler), error_code()));
      return;
    }
    asio::async_write(ssl_.next_layer(), asio::buffer(*alert),
                      [ex = raw_->get_executor(), alert, h = std::move(handler)](
                          error_code ec, std::size_t) mutable {
                        asio::post(ex, asio::append(std::move(h), ec));
                      });
  }
  void Close() override { raw_->Close(); }
  const TLSInfo* TLS() const override { return &info_; }
  std::string RemoteAddress() const override { return raw_->RemoteAddress(); }
  std::string LocalAddress() const override { return raw_->LocalAddress(); }

  SSL* native() { return ssl_.native_handle(); }
  ssl::stream<SSLNext>& ssl() { return ssl_; }

  void FillInfo(std::string server_name) {
    SSL* s = native();
    info_.server_name = std::move(server_name);
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(s, &proto, &len);
    if (proto) info_.alpn.assign(reinterpret_cast<const char*>(proto), len);
    info_.version = SSL_get_version(s);
    std::weak_ptr<TLSStream> w = shared_from_this();
    info_.export_keying_material = [w](std::string_view label,
                                       std::optional<std::string_view> context,
                                       std::size_t length) -> Result<std::string> {
      auto self = w.lock();
      if (!self) return Error::New("tls: connection closed");
      std::string out(length, '\0');
      const unsigned char* c =
          context ? reinterpret_cast<const unsigned char*>(context->data()) : nullptr;
      int ok = SSL_export_keying_material(
          self->native(), reinterpret_cast<unsigned char*>(out.data()), length, label.data(),
          label.size(), c, context ? context->size() : 0, context ? 1 : 0);
      if (ok != 1) return Errorf("tls: export keying material: {}", OpenSSLError());
      return out;
    };
  }

  std::shared_ptr<ClientSessionSlot> session_slot;  // client side: where new sessions go

 private:
  StreamPtr raw_;
  ssl::stream<SSLNext> ssl_;
  TLSInfo info_;
};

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
// in *raw_bytes for the replay.
asio::awaitable<Error> ReadHello(const Context& ctx, const StreamPtr& raw, std::string* raw_bytes,
                                 Hello* hello) {
  AsyncStream as(raw);
  std::string hs;  // handshake layer bytes
  constexpr std::size_t kMax = 64 << 10;
  for (;;) {
    char hdr[5];
    auto r = co_await Await(
        ctx, asio::async_read(as, asio::buffer(hdr, 5), asio::as_tuple(asio::use_awaitable)));
    if (!r.ok()) co_return r.error();
    if (auto [ec, n] = *r; ec) co_return Errorf("tls: read client hello: {}", ec.message());
    raw_bytes->append(hdr, 5);
    if (hdr[0] != 22) co_return Error::New("tls: first record does not look like a TLS handshake");
    std::size_t len =
        (static_cast<unsigned char>(hdr[3]) << 8) | static_cast<unsigned char>(hdr[4]);
    if (len == 0 || len > 16384 + 2048) co_return Error::New("tls: oversized record");
    std::string rec(len, '\0');
    auto r2 = co_await Await(ctx, asio::async_read(as, asio::buffer(rec.data(), len),
                                                   asio::as_tuple(asio::use_awaitable)));
    if (!r2.ok()) co_return r2.error();
    if (auto [ec, n] = *r2; ec) co_return Errorf("tls: read client hello: {}", ec.message());
    raw_bytes->append(rec);
    hs.append(rec);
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
    if (raw_bytes->size() > kMax) co_return Error::New("tls: oversized ClientHello");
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
    ClientHelloInfo info{hello.server_name, hello.alpn, raw->RemoteAddress()};
    // No conditional operator around co_await: g++ 12 destroys its
    // temporaries twice.
    Result<CertificatePtr> r = CertificatePtr();
    if (opts.get_certificate_blocks) {
      auto call = [&] { return opts.get_certificate(info); };
      r = co_await qv::Blocking(call);
    } else {
      r = opts.get_certificate(info);
    }
    if (!r.ok()) co_return Wrap(r.error(), "tls: get certificate");
    if (*r) cert = *r;
  }
  if (!cert) co_return Errorf("tls: no certificate for {:?}", hello.server_name);

  auto next = NewPrefixStream(raw, std::move(replay));
  auto s = std::make_shared<TLSStream>(raw, next, cfg->impl().ctx);
  const auto& ci = cert->impl();
  if (SSL_use_cert_and_key(s->native(), ci.leaf, ci.key, ci.chain, 1) != 1) {
    co_return Errorf("tls: use certificate: {}", OpenSSLError());
  }
  auto r = co_await Await(
      ctx, s->ssl().async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable)));
  if (!r.ok()) co_return r.error();
  if (auto [ec] = *r; ec) co_return Errorf("tls: handshake: {}", ec.message());
  s->FillInfo(hello.server_name);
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

// asio's engine owns the SSL's app data (its verify callback), so the
// session slot lives in an ex_data index of our own.
int SlotIndex() {
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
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

// The client context stays alive with the stream (asio::ssl::stream keeps a
// pointer to it), so it is owned beside it.
class ClientTLSStream final : public Stream {
 public:
  ClientTLSStream(std::unique_ptr<ssl::context> ctx, std::shared_ptr<TLSStream> s)
      : ctx_(std::move(ctx)), s_(std::move(s)) {}
  ~ClientTLSStream() override {
    s_.reset();
    ctx_.reset();
  }
  Executor get_executor() override { return s_->get_executor(); }
  void AsyncReadSome(asio::mutable_buffer buf, IoHandler h) override {
    s_->AsyncReadSome(buf, std::move(h));
  }
  void AsyncWriteSome(std::span<const asio::const_buffer> b, IoHandler h) override {
    s_->AsyncWriteSome(b, std::move(h));
  }
  void AsyncCloseWrite(DoneHandler h) override { s_->AsyncCloseWrite(std::move(h)); }
  void Close() override { s_->Close(); }
  const TLSInfo* TLS() const override { return s_->TLS(); }
  std::string RemoteAddress() const override { return s_->RemoteAddress(); }
  std::string LocalAddress() const override { return s_->LocalAddress(); }
  TLSStream& inner() const { return *s_; }

 private:
  std::unique_ptr<ssl::context> ctx_;
  std::shared_ptr<TLSStream> s_;
};

}  // namespace

asio::awaitable<Result<StreamPtr>> TLSClientHandshake(Context ctx, StreamPtr raw,
                                                      TLSClientOptions opts) {
  auto sctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX* c = sctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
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
    if (added == 0) co_return Error::New("tls: no certificate in the CA PEM");
  } else {
    SSL_CTX_set_default_verify_paths(c);
  }
  SSL_CTX_set_verify(c, opts.insecure_skip_verify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  if (opts.session_cache) {
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(c, NewSessionCallback);
  }
  auto s = std::make_shared<TLSStream>(raw, raw, *sctx);
  SSL* h = s->native();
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
    s->session_slot = std::make_shared<ClientSessionSlot>(
        ClientSessionSlot{opts.session_cache, opts.server_name});
    SSL_set_ex_data(h, SlotIndex(), s->session_slot.get());
    if (SSL_SESSION* prev = opts.session_cache->impl().Get(opts.server_name)) {
      SSL_set_session(h, prev);
      SSL_SESSION_free(prev);
    }
  }
  auto r = co_await Await(
      ctx, s->ssl().async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable)));
  if (!r.ok()) co_return r.error();
  if (auto [ec] = *r; ec) co_return Errorf("tls: handshake: {}", ec.message());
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
  co_return StreamPtr(std::make_shared<ClientTLSStream>(std::move(sctx), std::move(s)));
}

bool TLSSessionResumed(const Stream& s) {
  if (auto* c = dynamic_cast<const ClientTLSStream*>(&s)) {
    return SSL_session_reused(c->inner().native()) == 1;
  }
  if (auto* t = dynamic_cast<const TLSStream*>(&s)) {
    return SSL_session_reused(const_cast<TLSStream*>(t)->native()) == 1;
  }
  return false;
}

}  // namespace qv::platform::http
