// TLS streams over any raw Stream, OpenSSL driven through a BIO of our own
// (see TLSStream). The server reads the client's hello itself first, so that
// the certificate callback knows the server name and offered protocols
// before OpenSSL sees a byte and may even run on the blocking pool; the bytes
// read are then handed to OpenSSL first. One SSL_CTX per TLSConfig carries
// ALPN, session tickets, the memory-saving mode and the default
// certificate; a certificate chosen per connection is set on the SSL object,
// so no context switch (and no second set of callbacks) is needed.
#include "internal/platform/http/tls.h"

#include <openssl/crypto.h>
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
#include "internal/platform/http/buffer_pool.h"
#include "internal/platform/http/tls_record.h"
#include "internal/platform/stream/completion.h"
#include "internal/platform/stream/tcp_stream.h"
#include "internal/platform/tasks/runtime.h"

namespace qv::platform::http {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;  // its error codes only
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
  SSL_CTX* ctx = nullptr;
  ~Impl() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

namespace {

// Takes the traffic and exporter secrets of a server handshake (see
// TLSStream::SwitchToRecords); defined beside the stream.
void CaptureSecret(const SSL* ssl, const char* line);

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
  // traffic keys before it takes the connection over (SwitchToRecords).
  SSL_CTX_set_num_tickets(ctx, 0);
  // The secrets the stream's own record layer needs. Certificates chosen
  // per connection are set on the SSL object, never through a context
  // switch, so this context's callbacks are the ones every handshake runs.
  SSL_CTX_set_keylog_callback(ctx, CaptureSecret);
  static const unsigned char kSid[] = "quorvane";
  SSL_CTX_set_session_id_context(ctx, kSid, sizeof kSid - 1);
  SSL_CTX_set_alpn_select_cb(ctx, SelectALPN, cfg->impl_.get());
  return cfg;
}

namespace {

struct ClientSessionSlot;

// Ciphertext read from below waits in one of these until OpenSSL takes it;
// a connection holds one only while bytes are in flight.
// Busy connections keep theirs between records (hot reads, writes that go
// straight out), so a small pool serves a loop.
using CipherBuffers = BufferPool<16 << 10, 16>;
// Taken less given back on this thread (TLSCipherBuffersHeld); a stream
// that ends on another thread than its own counts there.
thread_local long cipher_held = 0;
char* TakeCipher() {
  ++cipher_held;
  return CipherBuffers::Take();
}
void GiveCipher(char* p) {
  --cipher_held;
  CipherBuffers::Give(p, 0);  // ciphertext: nothing to wipe
}
// Input of a connection on the stream's own record layer: room for two
// whole records of the largest size, so a record is always read whole
// (it is opened in place) and a bulk transfer takes two per read. Counted
// with the ciphertext buffers. Plaintext opened in one is wiped as it is
// handed over, so they go back without a wipe too.
using RecordInBuffers = BufferPool<36 << 10, 16>;
static_assert(RecordInBuffers::kSize >= 2 * (kRecordHeader + kMaxRecordBody));
char* TakeRecordIn() {
  ++cipher_held;
  return RecordInBuffers::Take();
}
void GiveRecordIn(char* p) {
  --cipher_held;
  RecordInBuffers::Give(p, 0);
}
// Records one write makes on the record layer, sealed in place here before
// they go out (each thread's own; sealing never suspends).
constexpr std::size_t kSealRoom = kRecordHeader + kMaxRecordPlain + 1 + kRecordTag;
// Plaintext one write turns into records at most: bounds the records a
// write holds in memory before they go out.
constexpr std::size_t kMaxWritePlain = 64 << 10;
// Plaintext of a write up to this size goes out as one record, gathered
// from the caller's buffers (an answer's head and body in one record).
constexpr std::size_t kGatherPlain = 16 << 10;
static_assert(kMaxWritePlain % kMaxRecordPlain == 0);
unsigned char* SealScratch() {
  thread_local std::unique_ptr<unsigned char[]> buf(
      new unsigned char[kMaxWritePlain / kMaxRecordPlain * kSealRoom]);
  return buf.get();
}

// Records waiting to go out: a pooled buffer (the ciphertext buffers' pool)
// only while it holds bytes, a buffer of its own past the pooled size, and
// nothing between writes, so an idle connection holds none and a busy one
// does not touch the allocator. Ciphertext needs no wipe.
class RecordBuffer {
 public:
  RecordBuffer() = default;
  RecordBuffer(const RecordBuffer&) = delete;
  RecordBuffer& operator=(const RecordBuffer&) = delete;
  ~RecordBuffer() { Release(); }

  bool empty() const { return n_ == 0; }
  std::size_t size() const { return n_; }
  const char* data() const { return p_; }
  void Append(const char* b, std::size_t len) {
    if (n_ + len > cap_) Grow(n_ + len);
    std::memcpy(p_ + n_, b, len);
    n_ += len;
  }
  // Empties it and gives its memory back.
  void Release() {
    if (p_ == nullptr) return;
    if (cap_ == CipherBuffers::kSize) {
      GiveCipher(p_);
    } else {
      delete[] p_;
    }
    p_ = nullptr;
    n_ = cap_ = 0;
  }
  void swap(RecordBuffer& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(n_, o.n_);
    std::swap(cap_, o.cap_);
  }

 private:
  void Grow(std::size_t need) {
    char* q;
    std::size_t cap;
    if (p_ == nullptr && need <= CipherBuffers::kSize) {
      q = TakeCipher();
      cap = CipherBuffers::kSize;
    } else {
      cap = std::max<std::size_t>(need, std::size_t{cap_} * 2);
      q = new char[cap];
      if (n_) std::memcpy(q, p_, n_);
    }
    std::size_t n = n_;
    Release();
    p_ = q;
    n_ = n;
    cap_ = cap;
  }
  char* p_ = nullptr;
  std::uint32_t n_ = 0, cap_ = 0;  // records stay far below 4 GiB
};

BIO_METHOD* StreamBIOMethod();

class TLSStream;

// OpenSSL's record buffers (about 17 KiB each way) of the TLS streams of one
// loop: a busy connection keeps them from one record to the next, instead
// of setting them up, wiping and freeing them around every record; one that
// has waited for its peer for kKeepBuffersIdle gives them back, so an idle
// connection holds none. The loop's own waits and reads sweep the streams
// that have waited that long (no timer: a loop that falls silent keeps the
// buffers of the streams that waited in its last moments until its next
// wait for input). Entries hold the streams weakly and name the wait they
// stand for; a stream that read since is skipped.
constexpr auto kKeepBuffersIdle = std::chrono::milliseconds(10);
struct ParkedStreams {
  struct Entry {
    std::weak_ptr<TLSStream> stream;
    std::chrono::steady_clock::time_point since;
    std::uint32_t wait;
  };
  std::deque<Entry> waiting;  // in the order the waits began
  std::chrono::steady_clock::time_point last_sweep{};
};
thread_local ParkedStreams parked_streams;

// One BIO per loop thread serves every TLS stream of that loop that runs
// there alone (see TLSStream::Decide): a BIO of its own would cost each
// connection about 200 bytes (the BIO and its lock). The stream its
// callbacks work for is the thread's current one, set by a BIOScope around
// each OpenSSL call that may read or write; outside one, the shared BIO
// fails every read and write. Streams of other callers keep a BIO of their
// own that names them.
thread_local TLSStream* bio_stream = nullptr;
struct BIOScope {
  explicit BIOScope(TLSStream* s) : prev(bio_stream) { bio_stream = s; }
  ~BIOScope() { bio_stream = prev; }
  BIOScope(const BIOScope&) = delete;
  BIOScope& operator=(const BIOScope&) = delete;
  TLSStream* prev;
};
struct LoopBIO {
  BIO* bio = nullptr;
  ~LoopBIO() {
    if (bio) BIO_free(bio);  // streams still alive hold references of their own
  }
};
thread_local LoopBIO loop_bio;

// The secrets a server handshake hands out (its key log), kept until the
// stream takes the connection over and wiped then.
struct HandshakeSecrets {
  unsigned char client[48], server[48], exporter[48];
  std::uint8_t client_len = 0, server_len = 0, exporter_len = 0;
  ~HandshakeSecrets() { OPENSSL_cleanse(this, sizeof *this); }
};

// An established TLS 1.3 connection on the stream's own record layer: the
// two directions' keys and sequence numbers and the exporter secret, all
// that is left of the handshake.
struct Records {
  RecordProtection read, write;
  unsigned char exporter[48];
  std::uint8_t exporter_len = 0;
  ~Records() { OPENSSL_cleanse(exporter, sizeof exporter); }
};

// Counts the records OpenSSL writes (their headers) while it is set.
void CountWrittenRecords(int write_p, int, int content_type, const void*, std::size_t, SSL*,
                         void* arg) {
  if (write_p && content_type == SSL3_RT_HEADER) ++*static_cast<int*>(arg);
}

// Alerts the record layer sends.
constexpr unsigned char kAlertCloseNotify = 0, kAlertUnexpectedMessage = 10,
                        kAlertBadRecordMAC = 20, kAlertRecordOverflow = 22, kAlertDecodeError = 50,
                        kAlertIllegalParameter = 47;
constexpr unsigned char kAlertUserCanceled = 90;
// Errors of the record layer in OpenSSL's category, with its texts, as
// the same failures gave before the switch.
error_code SSLReason(int reason) {
  return error_code(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)),
                    asio::error::get_ssl_category());
}

// A TLS connection over any raw Stream, OpenSSL driven through a BIO of our
// own: ciphertext comes from the raw stream into a pooled buffer only while
// bytes are in flight, and the records OpenSSL makes are written out from a
// small queue. With SSL_MODE_RELEASE_BUFFERS OpenSSL frees its own buffers
// between records, so an idle connection holds little more than its keys.
//
// Operations: at most one read (or the handshake) and one write (or a
// half-close) at a time, all from the executor of the connection's owner;
// reads and writes may be pending together. Every raw operation holds the
// stream alive. Records a read produces (alerts, key updates) go out on the
// same queue in order.
//
// A server's TLS 1.3 connection leaves OpenSSL right after its handshake
// (SwitchToRecords): the stream keeps the traffic secrets OpenSSL's key log
// handed it, frees the SSL object (its buffers, session, handshake
// leftovers and both cipher contexts: most of what an idle connection
// cost) and protects the records itself (Records), from the same buffers
// and with the same write path. Right after the handshake rather than at
// the first idle moment: nothing of the next records has been read or
// written then, so the sequence numbers are known, not inferred from
// OpenSSL's state; every connection sheds the memory at once, idle or not;
// and a busy connection runs one record path from its first byte, which
// costs no more per record than OpenSSL's (the same AEAD calls, no BIO
// round trips). Other connections (TLS 1.2, other suites, the client side)
// stay with OpenSSL throughout.
class TLSStream final : public Stream, public std::enable_shared_from_this<TLSStream> {
 public:
  // The BIO comes with the first operation (Decide).
  TLSStream(StreamPtr raw, SSL_CTX* ctx) : raw_(std::move(raw)), ssl_(SSL_new(ctx)) {}
  // A stream on the record layer from the start (NewTLSRecordStream).
  explicit TLSStream(StreamPtr raw) : raw_(std::move(raw)), ssl_(nullptr) {}
  ~TLSStream() override {
    if (ssl_) SSL_free(ssl_);
    FreeInput();
  }
  bool ok() const { return ssl_ != nullptr; }
  // The key log line of one secret of this connection's handshake.
  void CaptureSecret(std::string_view line) {
    std::size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return;
    std::string_view label = line.substr(0, sp1);
    std::size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return;
    std::string_view hex = line.substr(sp2 + 1);
    int which = label == "CLIENT_TRAFFIC_SECRET_0"   ? 0
                : label == "SERVER_TRAFFIC_SECRET_0" ? 1
                : label == "EXPORTER_SECRET"         ? 2
                                                     : -1;
    if (which < 0) return;  // handshake secrets, TLS 1.2's master secret
    if (!secrets_) secrets_ = std::make_unique<HandshakeSecrets>();
    unsigned char* out = which == 0   ? secrets_->client
                         : which == 1 ? secrets_->server
                                      : secrets_->exporter;
    std::uint8_t* len = which == 0   ? &secrets_->client_len
                        : which == 1 ? &secrets_->server_len
                                     : &secrets_->exporter_len;
    *len = 0;
    if (hex.size() % 2 != 0 || hex.size() / 2 > sizeof secrets_->client) return;
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
      if (hi < 0 || lo < 0) return;
      out[i / 2] = static_cast<unsigned char>(hi << 4 | lo);
    }
    *len = static_cast<std::uint8_t>(hex.size() / 2);
  }

  // Server side, right after the handshake: sends the connection's one
  // session ticket and, for TLS 1.3 with one of the record layer's suites,
  // takes the connection over from OpenSSL and frees the SSL object (see
  // the class comment). The next record either way reads is the client's
  // first under its traffic keys (number 0: without read-ahead OpenSSL took
  // no byte past the client's Finished, and what the socket gave beyond it
  // waits in in_ as ciphertext); the ticket is the one record the server
  // wrote under its traffic keys (counted), so ours starts at 1. Anything
  // unexpected keeps the connection with OpenSSL.
  void SwitchToRecords() {
    std::unique_ptr<HandshakeSecrets> secrets = std::move(secrets_);
    if (SSL_version(ssl_) != TLS1_3_VERSION) return;
    int records = 0;
    bool sent;
    {
      BIOScope scope(this);
      ERR_clear_error();
      SSL_set_msg_callback(ssl_, CountWrittenRecords);
      SSL_set_msg_callback_arg(ssl_, &records);
      sent = SSL_new_session_ticket(ssl_) == 1 && SSL_do_handshake(ssl_) == 1;
      SSL_set_msg_callback(ssl_, nullptr);
      SSL_set_msg_callback_arg(ssl_, nullptr);
      ERR_clear_error();
    }
    Pump();
    const SSL_CIPHER* c = SSL_get_current_cipher(ssl_);
    std::uint16_t suite = c ? SSL_CIPHER_get_protocol_id(c) : 0;
    std::size_t hl = TLS13HashLen(suite);
    if (!sent || records != 1 || wec_ || !secrets || hl == 0 || secrets->client_len != hl ||
        secrets->server_len != hl || secrets->exporter_len != hl || SSL_has_pending(ssl_) ||
        SSL_get_shutdown(ssl_) != 0) {
      return;
    }
    auto rec = std::make_unique<Records>();
    auto view = [](const unsigned char* p, std::size_t n) {
      return std::string_view(reinterpret_cast<const char*>(p), n);
    };
    if (rec->read.Init(suite, view(secrets->client, hl), false, 0) ||
        rec->write.Init(suite, view(secrets->server, hl), true, 1)) {
      return;
    }
    std::memcpy(rec->exporter, secrets->exporter, hl);
    rec->exporter_len = static_cast<std::uint8_t>(hl);
    resumed_ = SSL_session_reused(ssl_) == 1;
    SSL_free(ssl_);
    ssl_ = nullptr;
    rec_ = std::move(rec);
  }
  // Keys the record layer of a stream made without an SSL object.
  Error AdoptRecords(std::uint16_t suite, std::string_view client, std::string_view server,
                     std::string_view exporter) {
    std::size_t hl = TLS13HashLen(suite);
    if (hl == 0) return Error::New("tls: unsupported cipher suite");
    if (exporter.size() != hl) return Error::New("tls: exporter secret of the wrong length");
    auto rec = std::make_unique<Records>();
    if (Error e = rec->read.Init(suite, client, false, 0)) return e;
    if (Error e = rec->write.Init(suite, server, true, 0)) return e;
    std::memcpy(rec->exporter, exporter.data(), hl);
    rec->exporter_len = static_cast<std::uint8_t>(hl);
    rec_ = std::move(rec);
    return Error();
  }
  bool OnRecordLayer() const { return rec_ != nullptr; }
  Error UpdateKeys(bool request_peer) {
    if (rec_) {
      if (sent_close_ || wec_ || rec_err_) return Error::New("tls: key update: connection closed");
      SendKeyUpdate(request_peer);
      if (rec_err_) return Errorf("tls: key update: {}", rec_err_.message());
      Pump();
      return Error();
    }
    if (SSL_version(ssl_) != TLS1_3_VERSION) return Error::New("tls: key update needs TLS 1.3");
    ERR_clear_error();
    if (SSL_key_update(
            ssl_, request_peer ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED) != 1) {
      return Errorf("tls: key update: {}", OpenSSLError());
    }
    return Error();
  }
  bool Resumed() const { return ssl_ ? SSL_session_reused(ssl_) == 1 : resumed_; }

  // Bytes already read from below that OpenSSL must see first.
  void Preload(std::string_view bytes) {
    if (bytes.empty()) return;
    FreeInput();
    if (bytes.size() <= CipherBuffers::kSize) {
      in_ = TakeCipher();
      in_cap_ = CipherBuffers::kSize;
    } else if (bytes.size() <= RecordInBuffers::kSize) {
      // Never a heap block of a pooled size: FreeInput tells them by size.
      in_ = TakeRecordIn();
      in_cap_ = RecordInBuffers::kSize;
    } else {
      in_ = new char[bytes.size()];
      in_cap_ = bytes.size();
    }
    std::memcpy(in_, bytes.data(), bytes.size());
    in_beg_ = 0;
    in_end_ = bytes.size();
  }

  Executor get_executor() override { return raw_->get_executor(); }

  void AsyncHandshake(DoneHandler h) {
    Decide(h);
    hs_.emplace(std::move(h));
    ContinueHandshake(false);
  }

  void AsyncReadSome(asio::mutable_buffer buf, IoHandler h) override {
    Decide(h);
    Unpark();
    read_.emplace(std::move(h));
    read_buf_ = buf;
    // A read right behind a wait for input finds the input there: it need
    // not wait again before taking a buffer.
    read_ready_ = wait_issued_;
    wait_issued_ = false;
    read_hot_ = hot_next_;
    hot_next_ = false;
    // Only a hot read keeps the buffer a hot read left.
    if (!read_hot_) ReleaseInputIfEmpty();
    if (buf.size() == 0) {
      FinishRead(false, error_code(), 0);
      return;
    }
    if ((read_ready_ || read_hot_) && in_beg_ == in_end_ && !raw_eof_ && !rerr_ && !HasPending() &&
        !ReadEnded()) {
      // OpenSSL holds nothing and the socket has input: the record is read
      // first. Asking OpenSSL before would only be told to wait, at the
      // cost of setting up and wiping its read buffer for nothing.
      return Fill();
    }
    ContinueRead(false);
  }

  void AsyncWriteSome(std::span<const asio::const_buffer> bufs, IoHandler h) override {
    Decide(h);
    if (rec_) return RecordWrite(bufs, std::move(h));
    std::size_t total = 0;
    error_code ec = wec_;
    std::size_t nonempty = 0, plain = 0;
    for (const auto& b : bufs) {
      if (b.size() != 0) ++nonempty;
      plain += b.size();
    }
    if (!ec && nonempty > 1 && plain <= kGatherPlain) {
      // Small pieces: one record instead of one per piece.
      char gather[kGatherPlain];
      std::size_t off = 0;
      for (const auto& b : bufs) {
        if (b.size() == 0) continue;
        std::memcpy(gather + off, b.data(), b.size());
        off += b.size();
      }
      ERR_clear_error();
      std::size_t n = 0;
      BIOScope scope(this);
      if (SSL_write_ex(ssl_, gather, off, &n) == 1) {
        total = n;
      } else {
        ec = MapError(SSL_get_error(ssl_, 0));
      }
      SecureWipe(gather, off);
      bufs = {};
    }
    for (const auto& b : bufs) {
      if (ec || total == kMaxWritePlain) break;
      std::size_t len = std::min(b.size(), kMaxWritePlain - total);
      if (len == 0) continue;
      ERR_clear_error();
      std::size_t n = 0;
      BIOScope scope(this);
      if (SSL_write_ex(ssl_, b.data(), len, &n) != 1) {
        ec = MapError(SSL_get_error(ssl_, 0));
        break;
      }
      total += n;
    }
    // A write while the stream waits idle gives back the buffer it took.
    if (swept_ && parked_) FreeBuffers();
    WriteDone(total, ec, std::move(h));
  }

  // Completes a write that made its records (total plaintext bytes taken):
  // at once when they all went out, else once they have.
  void WriteDone(std::size_t total, error_code ec, IoHandler h) {
    if (total == 0) return Finish(false, std::move(h), ec, std::size_t{0});
    if (!writing_ && out_.empty()) {
      // Every record went straight to the socket (or the socket failed).
      if (wec_) return Finish(false, std::move(h), wec_, std::size_t{0});
      return Finish(false, std::move(h), error_code(), total);
    }
    write_.emplace(std::move(h));
    write_n_ = total;
    Pump();
  }

  // Half-close: close_notify goes out after everything written so far; reads
  // go on.
  void AsyncCloseWrite(DoneHandler h) override {
    Decide(h);
    if (rec_) {
      if (!wec_ && !sent_close_) {
        if (update_due_) SendKeyUpdate();
        SendAlert(1, kAlertCloseNotify);
      }
    } else if (!wec_ && !(SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN)) {
      ERR_clear_error();
      {
        BIOScope scope(this);
        SSL_shutdown(ssl_);
      }
      ERR_clear_error();
      if (swept_ && parked_) FreeBuffers();
    }
    if (wec_ || (out_.empty() && !writing_)) return Finish(false, std::move(h), wec_);
    close_.emplace(std::move(h));
    Pump();
  }

  void AsyncWaitReadable(DoneHandler h) override {
    Decide(h);
    // Going idle: a buffer kept for hot reads goes back.
    hot_next_ = false;
    ReleaseInputIfEmpty();
    if (in_beg_ < in_end_ || HasPending() || raw_eof_ || rerr_ || (rec_ && ReadEnded())) {
      return Finish(false, std::move(h), error_code());
    }
    wait_issued_ = true;
    Park();
    raw_->AsyncWaitReadable(std::move(h));
  }

  void Close() override {
    Unpark();
    raw_->Close();
  }
  const TLSInfo* TLS() const override { return &info_; }
  std::string RemoteAddress() const override { return raw_->RemoteAddress(); }
  std::string LocalAddress() const override { return raw_->LocalAddress(); }

  SSL* native() const { return ssl_; }
  void MarkReadHot() { hot_next_ = true; }

  void FillInfo(std::string server_name) {
    info_.server_name = std::move(server_name);
    if (ssl_) {
      const unsigned char* proto = nullptr;
      unsigned int len = 0;
      SSL_get0_alpn_selected(ssl_, &proto, &len);
      if (proto) info_.alpn.assign(reinterpret_cast<const char*>(proto), len);
      info_.version = SSL_get_version(ssl_);
    } else {
      info_.version = "TLSv1.3";
    }
    std::weak_ptr<TLSStream> w = shared_from_this();
    info_.export_keying_material = [w](std::string_view label,
                                       std::optional<std::string_view> context,
                                       std::size_t length) -> Result<std::string> {
      auto self = w.lock();
      if (!self) return Error::New("tls: connection closed");
      if (const Records* rec = self->rec_.get()) {
        // Written once at the switch and never again: any thread may read it.
        return TLS13ExportKeyingMaterial(
            rec->read.suite(),
            std::string_view(reinterpret_cast<const char*>(rec->exporter), rec->exporter_len),
            label, context, length);
      }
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

  // --- the BIO's side ---
  int BioRead(BIO* b, char* out, int len) {
    BIO_clear_retry_flags(b);
    std::size_t avail = in_end_ - in_beg_;
    if (avail == 0) {
      if (raw_eof_) return 0;
      BIO_set_retry_read(b);
      return -1;
    }
    std::size_t n = std::min(avail, static_cast<std::size_t>(len));
    std::memcpy(out, in_ + in_beg_, n);
    in_beg_ += n;
    return static_cast<int>(n);
  }
  int BioWrite(BIO* b, const char* in, int len) {
    BIO_clear_retry_flags(b);
    Emit(in, static_cast<std::size_t>(len));
    return len;
  }
  // Records made, in order: straight to the socket when nothing waits
  // before them and the socket takes them, else onto the queue.
  void Emit(const char* in, std::size_t n) {
    std::size_t done = 0;
    if (direct_writes_ && !writing_ && out_.empty() && !wec_) {
      // Nothing queued before these records: the socket takes what it can
      // now, and only the rest waits in a buffer.
      asio::const_buffer b(in, n);
      error_code ec;
      done = TryWriteSome(*raw_, std::span<const asio::const_buffer>(&b, 1), ec);
      if (ec && ec != asio::error::would_block) {
        // As a failed raw write: nothing more can follow.
        wec_ = ec;
        return;
      }
    }
    if (done < n) out_.Append(in + done, n - done);
  }
  long BioCtrl(int cmd) {
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_EOF:
        return raw_eof_ && in_beg_ == in_end_ ? 1 : 0;
      default:
        return 0;
    }
  }

 private:
  // The operation that waits for input: the handshake, else the read.
  template <class F>
  auto WithWaiter(F f) {
    if (hs_) return f(*hs_);
    return f(*read_);
  }

  error_code MapError(int err) {
    if (err == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
    unsigned long e = ERR_peek_error();
    if (raw_eof_ && (err == SSL_ERROR_SYSCALL ||
                     (err == SSL_ERROR_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING))) {
      ERR_clear_error();
      return ssl::error::stream_truncated;
    }
    if (err == SSL_ERROR_SSL && e != 0) {
      ERR_clear_error();
      return error_code(static_cast<int>(e), asio::error::get_ssl_category());
    }
    ERR_clear_error();
    if (rerr_) return rerr_;
    if (wec_) return wec_;
    return asio::error::connection_reset;
  }

  void ContinueHandshake(bool from_completion) {
    ERR_clear_error();
    int r, err;
    {
      BIOScope scope(this);
      r = SSL_do_handshake(ssl_);
      err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    }
    error_code ec;
    if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ) ec = MapError(err);
    ReleaseInputIfEmpty();
    Pump();
    if (err == SSL_ERROR_WANT_READ) {
      if (rerr_) return FinishHandshake(from_completion, rerr_);
      return Fill();
    }
    FinishHandshake(from_completion, ec);
  }

  // Whether input is decrypted and not yet handed over.
  bool HasPending() const { return ssl_ ? SSL_has_pending(ssl_) == 1 : plain_beg_ < plain_end_; }
  // Whether the peer's direction ended (close_notify) or failed for good.
  bool ReadEnded() const {
    if (ssl_) return (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0;
    return rec_eof_ || rec_err_;
  }

  // --- the record layer's side (rec_ set, ssl_ gone) ---

  void RecordWrite(std::span<const asio::const_buffer> bufs, IoHandler h) {
    error_code ec = wec_ ? wec_ : rec_err_;
    if (!ec && sent_close_) ec = SSLReason(SSL_R_PROTOCOL_IS_SHUTDOWN);
    if (ec) return Finish(false, std::move(h), ec, std::size_t{0});
    if (update_due_) SendKeyUpdate();
    // The caller's pieces run together into records of the largest size:
    // small pieces (a head and its body) share one record.
    unsigned char* out = SealScratch();
    std::size_t made = 0, total = 0, fill = 0;
    auto seal = [&] {
      unsigned char* rec = out + made;
      rec[kRecordHeader + fill] = 23;  // inner content type
      std::size_t n = rec_->write.Seal(rec, fill + 1);
      if (n == 0) return false;
      made += n;
      total += fill;
      fill = 0;
      return true;
    };
    bool failed = false;
    for (const auto& b : bufs) {
      const char* p = static_cast<const char*>(b.data());
      std::size_t left = std::min(b.size(), kMaxWritePlain - total - fill);
      while (left > 0 && !failed) {
        std::size_t k = std::min(left, kMaxRecordPlain - fill);
        std::memcpy(out + made + kRecordHeader + fill, p, k);
        fill += k;
        p += k;
        left -= k;
        if (fill == kMaxRecordPlain) failed = !seal();
      }
      if (failed || total + fill == kMaxWritePlain) break;
    }
    if (!failed && fill > 0) failed = !seal();
    if (failed) {
      SecureWipe(out + made + kRecordHeader, fill);
      // A used-up sequence (or a cipher failure): the connection can send
      // nothing more.
      rec_err_ = SSLReason(SSL_R_BAD_LENGTH);
      if (total == 0) return Finish(false, std::move(h), rec_err_, std::size_t{0});
    }
    Emit(reinterpret_cast<const char*>(out), made);
    // A write while the stream waits idle (a keep-alive) gives its
    // context back again.
    if (swept_ && parked_) FreeBuffers();
    WriteDone(total, error_code(), std::move(h));
  }

  // Seals one record of inner type `type` with content `body` and queues it.
  bool SendRecord(unsigned char type, const unsigned char* body, std::size_t n) {
    unsigned char rec[kRecordHeader + 8 + 1 + kRecordTag];
    std::memcpy(rec + kRecordHeader, body, n);
    rec[kRecordHeader + n] = type;
    std::size_t len = rec_->write.Seal(rec, n + 1);
    if (len == 0) return false;
    Emit(reinterpret_cast<const char*>(rec), len);
    return true;
  }
  // An alert; after it this side sends nothing more (close_notify is the
  // end of our direction, any other alert the end of the connection).
  void SendAlert(unsigned char level, unsigned char desc) {
    if (sent_close_ || wec_) return;
    const unsigned char body[2] = {level, desc};
    SendRecord(21, body, 2);
    sent_close_ = true;
  }
  // Our KeyUpdate(update_not_requested), sent under the current keys; the
  // write keys change after it.
  void SendKeyUpdate(bool request_peer = false) {
    update_due_ = false;
    if (sent_close_ || wec_ || rec_err_) return;
    const unsigned char msg[5] = {24, 0, 0, 1, request_peer ? std::uint8_t{1} : std::uint8_t{0}};
    if (!SendRecord(22, msg, sizeof msg) || rec_->write.Update()) {
      rec_err_ = SSLReason(SSL_R_BAD_KEY_UPDATE);
    }
  }
  // A fatal error found in the peer's records: the alert goes out if it
  // can, and the stream fails.
  void FailRecords(unsigned char alert, int reason) {
    rec_err_ = SSLReason(reason);
    SendAlert(2, alert);
  }

  // Handles the post-handshake messages of one record: only KeyUpdate is
  // expected (we never ask for a client certificate after the handshake,
  // and tickets go the other way), and it must end its record.
  void HandshakeMessages(const unsigned char* p, std::size_t n) {
    while (n > 0) {
      if (n < 4) return FailRecords(kAlertUnexpectedMessage, SSL_R_UNEXPECTED_MESSAGE);
      std::size_t len = std::size_t{p[1]} << 16 | std::size_t{p[2]} << 8 | p[3];
      if (p[0] != 24) return FailRecords(kAlertUnexpectedMessage, SSL_R_UNEXPECTED_MESSAGE);
      if (len != 1 || n < 5) return FailRecords(kAlertDecodeError, SSL_R_BAD_KEY_UPDATE);
      if (p[4] > 1) return FailRecords(kAlertIllegalParameter, SSL_R_BAD_KEY_UPDATE);
      // A key change must fall on a record boundary.
      if (n != 5) return FailRecords(kAlertUnexpectedMessage, SSL_R_NOT_ON_RECORD_BOUNDARY);
      if (rec_->read.Update()) return FailRecords(kAlertDecodeError, SSL_R_BAD_KEY_UPDATE);
      if (p[4] == 1) {
        // Ours goes out before our next record; requests that come while
        // it is still due share it, so a peer that asks again and again
        // while it does not read cannot grow the queue.
        if (!update_due_) {
          update_due_ = true;
          if (out_.size() <= kMaxWritePlain) SendKeyUpdate();
        }
      }
      return;
    }
  }

  // Decrypts records into the caller's buffer.
  void RecordRead(bool from_completion) {
    error_code ec;
    std::size_t n = 0;
    bool more = false;
    for (;;) {
      if (plain_beg_ < plain_end_) {
        n = std::min<std::size_t>(plain_end_ - plain_beg_, read_buf_.size());
        std::memcpy(read_buf_.data(), in_ + plain_beg_, n);
        // The plaintext goes as it is handed over, as OpenSSL's cleansing
        // mode does.
        SecureWipe(in_ + plain_beg_, n);
        plain_beg_ += static_cast<std::uint32_t>(n);
        if (plain_beg_ == plain_end_) plain_beg_ = plain_end_ = 0;
        break;
      }
      if (rec_err_) {
        ec = rec_err_;
        break;
      }
      if (rec_eof_) {
        ec = asio::error::eof;
        break;
      }
      std::size_t avail = in_end_ - in_beg_;
      std::size_t body = 0;
      if (avail >= kRecordHeader) {
        const unsigned char* h = reinterpret_cast<unsigned char*>(in_) + in_beg_;
        body = std::size_t{h[3]} << 8 | h[4];
        // Every protected record says application_data outside.
        if (h[0] != 23) {
          FailRecords(kAlertUnexpectedMessage, SSL_R_UNEXPECTED_RECORD);
          continue;
        }
        // And TLS 1.2's version: a peer that says otherwise is refused
        // before its record is opened, as OpenSSL refused it.
        if (h[1] != 3 || h[2] != 3) {
          FailRecords(kAlertDecodeError, SSL_R_WRONG_VERSION_NUMBER);
          continue;
        }
        if (body > kMaxRecordBody) {
          FailRecords(kAlertRecordOverflow, SSL_R_ENCRYPTED_LENGTH_TOO_LONG);
          continue;
        }
      }
      if (avail < kRecordHeader || avail < kRecordHeader + body) {
        if (raw_eof_) {
          ec = ssl::error::stream_truncated;
        } else if (rerr_) {
          ec = rerr_;
        } else {
          more = true;
        }
        break;
      }
      OpenRecord(body);
    }
    if (!read_hot_ || ec) ReleaseInputIfEmpty();
    Pump();
    if (more) return Fill();
    FinishRead(from_completion, ec, n);
  }

  // Opens the whole record at in_beg_ (body bytes after its header).
  void OpenRecord(std::size_t body) {
    unsigned char* rec = reinterpret_cast<unsigned char*>(in_) + in_beg_;
    std::uint32_t content = in_beg_ + static_cast<std::uint32_t>(kRecordHeader);
    in_beg_ += static_cast<std::uint32_t>(kRecordHeader + body);
    long m = rec_->read.Open(rec, body);
    if (m < 0) {
      SecureWipe(rec + kRecordHeader, body);
      return FailRecords(kAlertBadRecordMAC, SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC);
    }
    unsigned char* p = rec + kRecordHeader;
    std::size_t i = static_cast<std::size_t>(m);
    while (i > 0 && p[i - 1] == 0) --i;  // padding
    if (i == 0) return FailRecords(kAlertUnexpectedMessage, SSL_R_UNEXPECTED_RECORD);
    unsigned char type = p[i - 1];
    std::size_t len = i - 1;
    if (len > kMaxRecordPlain) return FailRecords(kAlertRecordOverflow, SSL_R_DATA_LENGTH_TOO_LONG);
    switch (type) {
      case 23:
        plain_beg_ = content;
        plain_end_ = content + static_cast<std::uint32_t>(len);
        return;
      case 21: {
        unsigned char desc = len == 2 ? p[1] : 0;
        SecureWipe(p, i);
        if (len != 2) return FailRecords(kAlertDecodeError, SSL_R_BAD_LENGTH);
        if (desc == kAlertCloseNotify) {
          rec_eof_ = true;
        } else if (desc != kAlertUserCanceled) {
          // The peer ended the connection with an error: nothing goes back.
          rec_err_ = SSLReason(SSL_AD_REASON_OFFSET + desc);
        }
        return;
      }
      case 22:
        if (len == 0) {
          FailRecords(kAlertUnexpectedMessage, SSL_R_UNEXPECTED_MESSAGE);
        } else {
          HandshakeMessages(p, len);
        }
        SecureWipe(p, i);
        return;
      default:
        SecureWipe(p, i);
        return FailRecords(kAlertUnexpectedMessage, SSL_R_UNEXPECTED_RECORD);
    }
  }

  void ContinueRead(bool from_completion) {
    if (rec_) return RecordRead(from_completion);
    ERR_clear_error();
    std::size_t n = 0;
    int r, err;
    {
      BIOScope scope(this);
      r = SSL_read_ex(ssl_, read_buf_.data(), read_buf_.size(), &n);
      err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    }
    error_code ec;
    if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ) ec = MapError(err);
    if (!read_hot_ || ec) ReleaseInputIfEmpty();
    Pump();
    if (err == SSL_ERROR_WANT_READ) {
      if (rerr_) return FinishRead(from_completion, rerr_, 0);
      return Fill();
    }
    FinishRead(from_completion, ec, n);
  }

  // Reads more ciphertext for the waiting operation. With no bytes held it
  // first waits for the socket to be readable, so a connection that waits
  // for its client takes no buffer.
  void Fill() {
    auto self = shared_from_this();
    auto fallback = raw_->get_executor();
    WithWaiter([&](auto& h) {
      auto slot = asio::get_associated_cancellation_slot(h);
      bool ready = (read_ready_ || read_hot_) && !hs_;
      read_ready_ = false;
      if (in_ == nullptr && !ready) {
        auto done = [self](error_code ec) {
          self->Unpark();
          if (ec == asio::error::eof) {
            // The end comes from the wait itself; OpenSSL tells a clean
            // end from a cut.
            self->raw_eof_ = true;
            return self->Resume(error_code());
          }
          if (ec) return self->Resume(ec);
          self->ReadRaw();
        };
        Park();
        if (on_loop_ && hs_) {
          if (auto* sock = TCPSocketOf(*raw_)) {
            // The handshake waits a round trip for its client's next
            // flight: no read tried first (a peek would find nothing).
            sock->async_wait(asio::socket_base::wait_read,
                             asio::bind_cancellation_slot(slot, std::move(done)));
            return;
          }
        }
        if (on_loop_) {
          raw_->AsyncWaitReadable(asio::bind_cancellation_slot(slot, std::move(done)));
        } else {
          raw_->AsyncWaitReadable(asio::bind_cancellation_slot(
              slot, asio::bind_executor(asio::get_associated_executor(h, fallback), std::move(done))));
        }
      } else {
        ReadRawWith(h);
      }
    });
  }

  void ReadRaw() {
    WithWaiter([&](auto& h) { ReadRawWith(h); });
  }

  // Reads ciphertext for the waiting operation h.
  template <class H>
  void ReadRawWith(const H& h) {
    if (rec_) {
      // The record layer opens records whole and in place: the buffer has
      // room for the largest after the bytes of a partial one.
      std::size_t held = in_end_ - in_beg_;
      if (in_ == nullptr || in_cap_ < RecordInBuffers::kSize) {
        char* q = TakeRecordIn();
        if (held) std::memcpy(q, in_ + in_beg_, held);
        FreeInput();
        in_ = q;
        in_cap_ = RecordInBuffers::kSize;
        in_beg_ = 0;
        in_end_ = static_cast<std::uint32_t>(held);
      } else if (held == 0) {
        in_beg_ = in_end_ = 0;
      } else if (in_cap_ - in_beg_ < kRecordHeader + kMaxRecordBody) {
        std::memmove(in_, in_ + in_beg_, held);
        in_beg_ = 0;
        in_end_ = static_cast<std::uint32_t>(held);
      }
    } else if (in_ == nullptr) {
      in_ = TakeCipher();
      in_cap_ = CipherBuffers::kSize;
      in_beg_ = in_end_ = 0;
    } else if (in_beg_ == in_end_) {
      in_beg_ = in_end_ = 0;
    } else if (in_end_ == in_cap_) {
      std::memmove(in_, in_ + in_beg_, in_end_ - in_beg_);
      in_end_ -= in_beg_;
      in_beg_ = 0;
    }
    // A hot read that finds nothing held waits for the peer like a wait
    // for input: a sweep may free OpenSSL's buffers meanwhile.
    if (read_hot_ && !hs_ && in_beg_ == in_end_ && !HasPending()) Park();
    auto self = shared_from_this();
    auto done = [self](error_code ec, std::size_t n) {
      self->Unpark();
      self->in_end_ += n;
      if (ec == asio::error::eof) {
        self->raw_eof_ = true;
        ec = {};
      }
      self->Resume(ec);
    };
    auto buf = asio::buffer(in_ + in_end_, in_cap_ - in_end_);
    auto slot = asio::get_associated_cancellation_slot(h);
    if (on_loop_) {
      // On its loop the stream owns the socket's reads: they carry their
      // own handler, not a type-erased one (an allocation and executor
      // conversions per record read).
      if (auto* sock = TCPSocketOf(*raw_)) {
        sock->async_read_some(buf, asio::bind_cancellation_slot(slot, std::move(done)));
      } else {
        raw_->AsyncReadSome(buf, asio::bind_cancellation_slot(slot, std::move(done)));
      }
    } else {
      raw_->AsyncReadSome(
          buf, asio::bind_cancellation_slot(
                   slot, asio::bind_executor(
                             asio::get_associated_executor(h, raw_->get_executor()), std::move(done))));
    }
  }

  void Resume(error_code ec) {
    if (ec) {
      // A cancelled read may be retried; any other failure is final.
      if (ec != asio::error::operation_aborted) rerr_ = ec;
      ReleaseInputIfEmpty();
      if (hs_) return FinishHandshake(true, ec);
      return FinishRead(true, ec, 0);
    }
    if (hs_) return ContinueHandshake(true);
    ContinueRead(true);
  }

  // Writes the queued records; one raw write at a time.
  void Pump() {
    if (writing_ || out_.empty()) return;
    writing_ = true;
    wbuf_.swap(out_);
    woff_ = 0;
    WriteRaw();
  }

  void WriteRaw() {
    auto self = shared_from_this();
    auto done = [self](error_code ec, std::size_t n) { self->OnWritten(ec, n); };
    asio::const_buffer b(wbuf_.data() + woff_, wbuf_.size() - woff_);
    std::span<const asio::const_buffer> bufs(&b, 1);
    asio::cancellation_slot slot;
    if (write_) slot = asio::get_associated_cancellation_slot(*write_);
    if (on_loop_ || !write_) {
      // Records a read made (alerts) or a half-close carry no caller's
      // executor: they complete on the raw stream's.
      raw_->AsyncWriteSome(bufs, asio::bind_cancellation_slot(slot, std::move(done)));
    } else {
      raw_->AsyncWriteSome(
          bufs, asio::bind_cancellation_slot(
                    slot, asio::bind_executor(
                              asio::get_associated_executor(*write_, raw_->get_executor()),
                              std::move(done))));
    }
  }

  void OnWritten(error_code ec, std::size_t n) {
    woff_ += n;
    if (ec) {
      // Part of a record may be out: nothing more can follow it.
      wec_ = ec;
      writing_ = false;
      wbuf_.Release();
      out_.Release();
      return FinishWriters(ec);
    }
    if (woff_ < wbuf_.size()) return WriteRaw();
    wbuf_.Release();
    if (!out_.empty()) {
      wbuf_.swap(out_);
      woff_ = 0;
      return WriteRaw();
    }
    writing_ = false;
    FinishWriters(error_code());
  }

  void FinishWriters(error_code ec) {
    if (write_) {
      IoHandler h(std::move(*write_));
      write_.reset();
      std::size_t n = ec ? 0 : write_n_;
      return Finish(true, std::move(h), ec, n);
    }
    if (close_) {
      DoneHandler h(std::move(*close_));
      close_.reset();
      return Finish(true, std::move(h), ec);
    }
  }

  void FinishRead(bool from_completion, error_code ec, std::size_t n) {
    IoHandler h(std::move(*read_));
    read_.reset();
    Finish(from_completion, std::move(h), ec, n);
  }

  void FinishHandshake(bool from_completion, error_code ec) {
    DoneHandler h(std::move(*hs_));
    hs_.reset();
    Finish(from_completion, std::move(h), ec);
  }

  // Asking a type-erased handler for its executor allocates (twice), so the
  // stream asks once, at its first operation. When that handler runs on the
  // raw stream's own executor and the stream lives on a runtime loop (one
  // thread runs the whole connection, so no completion can race a caller),
  // raw operations carry no executor of their own and completions run
  // inline from raw completions (posted to that executor from initiating
  // calls). Otherwise every raw operation and completion goes through the
  // waiting handler's own executor.
  template <class H>
  void Decide(const H& h) {
    if (decided_) return;
    decided_ = true;
    auto raw_ex = raw_->get_executor();
    on_loop_ = Runtime::Of(raw_ex) != nullptr &&
               asio::get_associated_executor(h, raw_ex) == asio::any_completion_executor(raw_ex);
    if (!ssl_) {
      // On the record layer from the start: no BIO to choose.
      direct_writes_ = on_loop_ && IsTCPStream(*raw_);
      return;
    }
    BIO* b = nullptr;
    if (on_loop_) {
      // Such a stream keeps its record buffers while busy (see
      // ParkedStreams) and shares its loop's BIO; over TCP its records go
      // to the socket as OpenSSL makes them.
      SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
      direct_writes_ = IsTCPStream(*raw_);
      if (!loop_bio.bio && (loop_bio.bio = BIO_new(StreamBIOMethod()))) BIO_set_init(loop_bio.bio, 1);
      if ((b = loop_bio.bio)) BIO_up_ref(b);
    } else if ((b = BIO_new(StreamBIOMethod()))) {
      BIO_set_data(b, this);
      BIO_set_init(b, 1);
    }
    // Without a BIO every operation fails with OpenSSL's error.
    if (b) SSL_set_bio(ssl_, b, b);
  }

  // The stream waits for its peer: after kKeepBuffersIdle a sweep of its
  // loop frees OpenSSL's record buffers, unless it reads before.
  void Park() {
    if (!on_loop_) return;
    parked_ = true;
    swept_ = false;
    ++wait_;
    auto now = std::chrono::steady_clock::now();
    ParkedStreams& ps = parked_streams;
    ps.waiting.push_back({weak_from_this(), now, wait_});
    if (now - ps.last_sweep >= kKeepBuffersIdle / 2) Sweep(ps, now);
  }
  void Unpark() { parked_ = false; }
  static void Sweep(ParkedStreams& ps, std::chrono::steady_clock::time_point now) {
    ps.last_sweep = now;
    while (!ps.waiting.empty() && now - ps.waiting.front().since >= kKeepBuffersIdle) {
      ParkedStreams::Entry e = std::move(ps.waiting.front());
      ps.waiting.pop_front();
      if (auto s = e.stream.lock(); s && s->parked_ && s->wait_ == e.wait) s->FreeBuffers();
    }
  }
  // Never while OpenSSL holds input, decrypted or not (a record the caller
  // has not read whole lives in the read buffer); OpenSSL itself refuses
  // while a record is partly read or written.
  void FreeBuffers() {
    if (rec_) {
      // The record layer holds no buffers while idle, only its AEAD
      // contexts, rebuilt from the keys by the next record either way.
      rec_->read.Drop();
      rec_->write.Drop();
      swept_ = true;
      return;
    }
    swept_ = !SSL_has_pending(ssl_) && SSL_free_buffers(ssl_) == 1;
  }

  // Completes h with args: from a raw completion (from_completion) inline
  // when allowed, from an initiating call never inline.
  template <class H, class... Args>
  void Finish(bool from_completion, H h, Args... args) {
    auto fallback = raw_->get_executor();
    if (!on_loop_) {
      if (from_completion) return Dispatch(fallback, std::move(h), args...);
      return Complete(fallback, std::move(h), args...);
    }
    int& depth = completion_internal::inline_depth;
    if (!from_completion || depth >= kMaxInlineCompletionDepth) {
      asio::post(fallback, [h = std::move(h), args...]() mutable { std::move(h)(args...); });
      return;
    }
    ++depth;
    std::move(h)(args...);
    --depth;
  }

  void ReleaseInputIfEmpty() {
    if (in_ != nullptr && in_beg_ == in_end_ && plain_beg_ == plain_end_) FreeInput();
  }
  void FreeInput() {
    if (in_ == nullptr) return;
    if (plain_beg_ < plain_end_) SecureWipe(in_ + plain_beg_, plain_end_ - plain_beg_);
    plain_beg_ = plain_end_ = 0;
    if (in_cap_ == CipherBuffers::kSize) {
      GiveCipher(in_);
    } else if (in_cap_ == RecordInBuffers::kSize) {
      GiveRecordIn(in_);
    } else {
      delete[] in_;
    }
    in_ = nullptr;
    in_cap_ = in_beg_ = in_end_ = 0;
  }

  // Every idle connection keeps one of these: sizes and flags are packed.
  StreamPtr raw_;
  SSL* ssl_;
  TLSInfo info_;
  // Ciphertext from below not yet taken by OpenSSL.
  char* in_ = nullptr;
  std::uint32_t in_cap_ = 0, in_beg_ = 0, in_end_ = 0;
  // Waits for the peer (Park): its number.
  std::uint32_t wait_ = 0;
  std::uint32_t woff_ = 0;     // of wbuf_, written so far
  std::uint32_t write_n_ = 0;  // plaintext the pending write took
  error_code rerr_;  // the raw stream's read failed
  error_code wec_;   // the raw stream's write failed
  // Records made and not yet written (out_), and the ones being written.
  RecordBuffer out_, wbuf_;
  // Pending operations (move-constructed in place: the handlers' move
  // assignment is unsafe).
  std::optional<DoneHandler> hs_;
  std::optional<IoHandler> read_;
  asio::mutable_buffer read_buf_;
  std::optional<IoHandler> write_;
  std::optional<DoneHandler> close_;
  // The handshake's secrets until the switch (server side), then the
  // record layer; ssl_ is gone once rec_ is set.
  std::unique_ptr<HandshakeSecrets> secrets_;
  std::unique_ptr<Records> rec_;
  // Opened plaintext in in_ not yet handed over (record layer).
  std::uint32_t plain_beg_ = 0, plain_end_ = 0;
  error_code rec_err_;           // the record layer failed for good (both directions)
  bool resumed_ : 1 = false;     // the session was resumed (kept at the switch)
  bool rec_eof_ : 1 = false;     // close_notify came
  bool sent_close_ : 1 = false;  // our close_notify or fatal alert went out
  bool update_due_ : 1 = false;  // the peer asked for our KeyUpdate
  bool raw_eof_ : 1 = false;
  // Whether a wait for the peer is pending, and whether a sweep freed
  // OpenSSL's buffers during it.
  bool parked_ : 1 = false;
  bool swept_ : 1 = false;
  bool decided_ : 1 = false;  // Decide has run
  bool on_loop_ : 1 = false;  // completions skip the handlers' executors (Decide)
  bool wait_issued_ : 1 = false;  // the caller waited for input before its next read
  bool read_ready_ : 1 = false;   // the pending read follows such a wait
  // Hot reads (MarkTLSReadHot): the next read is one (hot_next_), the
  // pending read is one (read_hot_). Such a read goes to the socket at once,
  // and the ciphertext buffer stays with the stream for the next one.
  bool hot_next_ : 1 = false;
  bool read_hot_ : 1 = false;
  bool direct_writes_ : 1 = false;  // records are written at once (Decide)
  bool writing_ : 1 = false;
};

// The stream a BIO works for: the one it names, else (the loop's shared
// BIO) the current one; none outside a BIOScope.
TLSStream* StreamOf(BIO* b) {
  if (void* d = BIO_get_data(b)) return static_cast<TLSStream*>(d);
  return bio_stream;
}
void CaptureSecret(const SSL* ssl, const char* line) {
  // Called inside the handshake, which always runs in a BIOScope of its
  // stream; the line is OpenSSL's, wiped by it when this returns.
  if (bio_stream && bio_stream->native() == ssl) bio_stream->CaptureSecret(line);
}

int StreamBIORead(BIO* b, char* out, int len) {
  TLSStream* s = StreamOf(b);
  if (!s) {
    BIO_clear_retry_flags(b);
    return -1;
  }
  return s->BioRead(b, out, len);
}
int StreamBIOWrite(BIO* b, const char* in, int len) {
  TLSStream* s = StreamOf(b);
  if (!s) {
    BIO_clear_retry_flags(b);
    return -1;
  }
  return s->BioWrite(b, in, len);
}
long StreamBIOCtrl(BIO* b, int cmd, long, void*) {
  TLSStream* s = StreamOf(b);
  return s ? s->BioCtrl(cmd) : 0;
}
int StreamBIOCreate(BIO* b) {
  BIO_set_init(b, 0);
  BIO_set_data(b, nullptr);
  return 1;
}

BIO_METHOD* StreamBIOMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qv stream");
    BIO_meth_set_write(bm, StreamBIOWrite);
    BIO_meth_set_read(bm, StreamBIORead);
    BIO_meth_set_ctrl(bm, StreamBIOCtrl);
    BIO_meth_set_create(bm, StreamBIOCreate);
    return bm;
  }();
  return m;
}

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

  auto s = std::make_shared<TLSStream>(raw, cfg->impl().ctx);
  if (!s->ok()) co_return Errorf("tls: new connection: {}", OpenSSLError());
  if (cert != opts.certificate) {
    const auto& ci = cert->impl();
    if (SSL_use_cert_and_key(s->native(), ci.leaf, ci.key, ci.chain, 1) != 1) {
      co_return Errorf("tls: use certificate: {}", OpenSSLError());
    }
  }
  SSL_set_accept_state(s->native());
  s->Preload(replay);
  std::string().swap(replay);
  if (Error e = co_await Handshake(ctx, s)) co_return e;
  s->FillInfo(hello.server_name);
  s->SwitchToRecords();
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

asio::awaitable<Result<StreamPtr>> TLSClientHandshake(Context ctx, StreamPtr raw,
                                                      TLSClientOptions opts) {
  // The connection holds its own reference to the context.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> sctx(SSL_CTX_new(TLS_client_method()),
                                                         SSL_CTX_free);
  if (!sctx) co_return Errorf("tls: new context: {}", OpenSSLError());
  SSL_CTX* c = sctx.get();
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
  auto s = std::make_shared<TLSStream>(raw, c);
  sctx.reset();
  if (!s->ok()) co_return Errorf("tls: new connection: {}", OpenSSLError());
  SSL* h = s->native();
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

long TLSCipherBuffersHeld() { return cipher_held; }

void MarkTLSReadHot(Stream& s) {
  if (auto* t = dynamic_cast<TLSStream*>(&s)) t->MarkReadHot();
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
  if (auto* t = dynamic_cast<const TLSStream*>(&s)) return t->OnRecordLayer();
  return false;
}

Result<StreamPtr> NewTLSRecordStream(StreamPtr raw, std::uint16_t suite,
                                     std::string_view client_secret, std::string_view server_secret,
                                     std::string_view exporter_secret) {
  // OpenSSL's error texts, which a TLSConfig would have loaded.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
  auto s = std::make_shared<TLSStream>(std::move(raw));
  if (Error e = s->AdoptRecords(suite, client_secret, server_secret, exporter_secret)) return e;
  s->FillInfo("");
  return StreamPtr(std::move(s));
}

}  // namespace qv::platform::http
