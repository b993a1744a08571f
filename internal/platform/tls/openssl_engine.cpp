// OpenSSL behind a BIO of our own: what it reads comes from the stream's
// ciphertext input, what it writes goes to the stream's Emit. With
// SSL_MODE_RELEASE_BUFFERS OpenSSL frees its own buffers between records;
// streams on a loop keep them while busy and give them back at the sweep.
#include "internal/platform/tls/openssl_engine.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/error.hpp>
#include <cstdarg>
#include <cstddef>
#include <cstring>

#include "internal/platform/memory/wipe.h"
#include "internal/platform/tls/tls13_engine.h"

namespace qv::platform::tls {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;  // its error codes only
using boost::system::error_code;

std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// The secrets a server handshake hands out (its key log), kept until the
// stream takes the connection over and wiped then.
struct HandshakeSecrets {
  unsigned char client[48], server[48], exporter[48];
  std::uint8_t client_len = 0, server_len = 0, exporter_len = 0;
  ~HandshakeSecrets() { SecureWipe(this, sizeof *this); }
};

namespace {

BIO_METHOD* StreamBIOMethod();

// One BIO per loop thread serves every TLS stream of that loop that runs
// there alone (see Attach): a BIO of its own would cost each connection
// about 200 bytes (the BIO and its lock). The stream its callbacks work for
// is the thread's current one, set by a BIOScope around each OpenSSL call
// that may read or write; outside one, the shared BIO fails every read and
// write. Streams of other callers keep a BIO of their own that names them.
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

// Counts the records OpenSSL writes (their headers) while it is set.
void CountWrittenRecords(int write_p, int, int content_type, const void*, std::size_t, SSL*,
                         void* arg) {
  if (write_p && content_type == SSL3_RT_HEADER) ++*static_cast<int*>(arg);
}

// The stream a BIO works for: the one it names, else (the loop's shared
// BIO) the current one; none outside a BIOScope.
TLSStream* StreamOf(BIO* b) {
  if (void* d = BIO_get_data(b)) return static_cast<TLSStream*>(d);
  return bio_stream;
}

int StreamBIORead(BIO* b, char* out, int len) {
  BIO_clear_retry_flags(b);
  TLSStream* s = StreamOf(b);
  if (!s) return -1;
  CipherInput& in = s->input();
  std::size_t avail = in.held();
  if (avail == 0) {
    if (s->RawEOF()) return 0;
    BIO_set_retry_read(b);
    return -1;
  }
  std::size_t n = std::min(avail, static_cast<std::size_t>(len));
  std::memcpy(out, in.p + in.beg, n);
  in.beg += static_cast<std::uint32_t>(n);
  return static_cast<int>(n);
}
int StreamBIOWrite(BIO* b, const char* in, int len) {
  BIO_clear_retry_flags(b);
  TLSStream* s = StreamOf(b);
  if (!s) return -1;
  s->Emit(in, static_cast<std::size_t>(len));
  return len;
}
long StreamBIOCtrl(BIO* b, int cmd, long, void*) {
  TLSStream* s = StreamOf(b);
  if (!s) return 0;
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return s->RawEOF() && s->input().held() == 0 ? 1 : 0;
    default:
      return 0;
  }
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

}  // namespace

OpenSSLEngine::OpenSSLEngine(SSL_CTX* ctx, std::size_t record_padding)
    : ssl_(SSL_new(ctx)), record_padding_(record_padding) {
  // The key log callback finds the engine through the connection.
  if (ssl_) {
    SSL_set_app_data(ssl_, this);
    cleanse_plaintext_ = (SSL_get_options(ssl_) & SSL_OP_CLEANSE_PLAINTEXT) != 0;
    if (cleanse_plaintext_) SSL_clear_options(ssl_, SSL_OP_CLEANSE_PLAINTEXT);
  }
}

OpenSSLEngine::~OpenSSLEngine() {
  if (ssl_) SSL_free(ssl_);
}

void OpenSSLEngine::CaptureSecret(std::string_view line) {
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

void CaptureKeyLogSecret(const SSL* ssl, const char* line) {
  // Called inside the handshake; the line is OpenSSL's, wiped by it when
  // this returns.
  if (auto* e = static_cast<OpenSSLEngine*>(SSL_get_app_data(ssl))) e->CaptureSecret(line);
}

void OpenSSLEngine::Attach(TLSStream& s, bool on_loop) {
  BIO* b = nullptr;
  if (on_loop) {
    // Such a stream keeps its record buffers while busy (see the sweep) and
    // shares its loop's BIO.
    SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    if (!loop_bio.bio && (loop_bio.bio = BIO_new(StreamBIOMethod()))) BIO_set_init(loop_bio.bio, 1);
    if ((b = loop_bio.bio)) BIO_up_ref(b);
  } else if ((b = BIO_new(StreamBIOMethod()))) {
    BIO_set_data(b, &s);
    BIO_set_init(b, 1);
  }
  // Without a BIO every operation fails with OpenSSL's error.
  if (b) SSL_set_bio(ssl_, b, b);
}

error_code OpenSSLEngine::MapError(const TLSStream& s, int err) {
  if (err == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  unsigned long e = ERR_peek_error();
  if (s.RawEOF() &&
      (err == SSL_ERROR_SYSCALL ||
       (err == SSL_ERROR_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING))) {
    ERR_clear_error();
    return ssl::error::stream_truncated;
  }
  if (err == SSL_ERROR_SSL && e != 0) {
    ERR_clear_error();
    return error_code(static_cast<int>(e), asio::error::get_ssl_category());
  }
  ERR_clear_error();
  if (s.ReadFailure()) return s.ReadFailure();
  if (s.WriteFailure()) return s.WriteFailure();
  return asio::error::connection_reset;
}

Progress OpenSSLEngine::Handshake(TLSStream& s, error_code* ec) {
  ERR_clear_error();
  int r, err;
  {
    BIOScope scope(&s);
    r = SSL_do_handshake(ssl_);
    err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
  }
  if (err == SSL_ERROR_WANT_READ) return Progress::kWantInput;
  // Done or failed: from here records may carry application data.
  if (cleanse_plaintext_) SSL_set_options(ssl_, SSL_OP_CLEANSE_PLAINTEXT);
  if (err != SSL_ERROR_NONE) *ec = MapError(s, err);
  return Progress::kDone;
}

Progress OpenSSLEngine::Read(TLSStream& s, asio::mutable_buffer buf, std::size_t* n,
                             error_code* ec) {
  ERR_clear_error();
  int r, err;
  {
    BIOScope scope(&s);
    r = SSL_read_ex(ssl_, buf.data(), buf.size(), n);
    err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
  }
  if (err == SSL_ERROR_WANT_READ) return Progress::kWantInput;
  if (err != SSL_ERROR_NONE) *ec = MapError(s, err);
  return Progress::kDone;
}

std::size_t OpenSSLEngine::Write(TLSStream& s, std::span<const asio::const_buffer> bufs,
                                 error_code* ec) {
  std::size_t total = 0;
  *ec = s.WriteFailure();
  std::size_t nonempty = 0, plain = 0;
  for (const auto& b : bufs) {
    if (b.size() != 0) ++nonempty;
    plain += b.size();
  }
  BIOScope scope(&s);
  if (!*ec && nonempty > 1 && plain <= kGatherPlain) {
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
    if (SSL_write_ex(ssl_, gather, off, &n) == 1) {
      total = n;
    } else {
      *ec = MapError(s, SSL_get_error(ssl_, 0));
    }
    SecureWipe(gather, off);
    bufs = {};
  }
  for (const auto& b : bufs) {
    if (*ec || total == kMaxWritePlain) break;
    std::size_t len = std::min(b.size(), kMaxWritePlain - total);
    if (len == 0) continue;
    ERR_clear_error();
    std::size_t n = 0;
    if (SSL_write_ex(ssl_, b.data(), len, &n) != 1) {
      *ec = MapError(s, SSL_get_error(ssl_, 0));
      break;
    }
    total += n;
  }
  return total;
}

void OpenSSLEngine::CloseWrite(TLSStream& s) {
  if (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) return;
  ERR_clear_error();
  {
    BIOScope scope(&s);
    SSL_shutdown(ssl_);
  }
  ERR_clear_error();
}

Error OpenSSLEngine::UpdateKeys(TLSStream&, bool request_peer) {
  if (SSL_version(ssl_) != TLS1_3_VERSION) return Error::New("tls: key update needs TLS 1.3");
  ERR_clear_error();
  if (SSL_key_update(ssl_,
                     request_peer ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED) != 1) {
    return Errorf("tls: key update: {}", OpenSSLError());
  }
  return Error();
}

bool OpenSSLEngine::HasPending(const TLSStream&) const { return SSL_has_pending(ssl_) == 1; }

bool OpenSSLEngine::ReadEnded() const {
  return (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0;
}

// Never while OpenSSL holds input, decrypted or not (a record the caller
// has not read whole lives in the read buffer); OpenSSL itself refuses
// while a record is partly read or written.
bool OpenSSLEngine::FreeBuffers() { return !SSL_has_pending(ssl_) && SSL_free_buffers(ssl_) == 1; }

// Sends the connection's one session ticket and, for TLS 1.3 with one of
// our engine's suites, hands the connection to it; this engine and its SSL
// object go then. Right after the handshake rather than at the first idle
// moment: nothing of the next records has been read or written, so the
// sequence numbers are known, not inferred from OpenSSL's state; every
// connection sheds the memory at once, idle or not; and a busy connection
// runs one record path from its first byte. The next record read is the
// client's first under its traffic keys (number 0: without read-ahead
// OpenSSL took no byte past the client's Finished, and what the socket gave
// beyond it waits in the stream's input as ciphertext); the ticket is the
// one record the server wrote under its traffic keys (counted), so ours
// starts at 1. Anything unexpected keeps the connection with OpenSSL.
std::unique_ptr<RecordEngine> OpenSSLEngine::TakeOver(TLSStream& s) {
  std::unique_ptr<HandshakeSecrets> secrets = std::move(secrets_);
  if (SSL_version(ssl_) != TLS1_3_VERSION) return nullptr;
  int records = 0;
  bool sent;
  {
    BIOScope scope(&s);
    ERR_clear_error();
    SSL_set_msg_callback(ssl_, CountWrittenRecords);
    SSL_set_msg_callback_arg(ssl_, &records);
    sent = SSL_new_session_ticket(ssl_) == 1 && SSL_do_handshake(ssl_) == 1;
    SSL_set_msg_callback(ssl_, nullptr);
    SSL_set_msg_callback_arg(ssl_, nullptr);
    ERR_clear_error();
  }
  s.Pump();
  const SSL_CIPHER* c = SSL_get_current_cipher(ssl_);
  std::uint16_t suite = c ? SSL_CIPHER_get_protocol_id(c) : 0;
  std::size_t hl = TLS13HashLen(suite);
  if (!sent || records != 1 || s.WriteFailure() || !secrets || hl == 0 ||
      record_padding_ == kPaddingUnknown ||
      secrets->client_len != hl || secrets->server_len != hl || secrets->exporter_len != hl ||
      SSL_has_pending(ssl_) || SSL_get_shutdown(ssl_) != 0) {
    return nullptr;
  }
  auto view = [](const unsigned char* p, std::size_t n) {
    return std::string_view(reinterpret_cast<const char*>(p), n);
  };
  TLS13Engine::Settings settings;
  settings.write_seq = 1;
  settings.resumed = SSL_session_reused(ssl_) == 1;
  settings.record_padding = record_padding_;
  // A client that asked for smaller records (max_fragment_length) gets
  // them, and sends no larger ones.
  if (SSL_SESSION* sess = SSL_get_session(ssl_)) {
    std::uint8_t mfl = SSL_SESSION_get_max_fragment_length(sess);
    if (mfl >= TLSEXT_max_fragment_length_512 && mfl <= TLSEXT_max_fragment_length_4096) {
      settings.max_plain = std::size_t{512} << (mfl - TLSEXT_max_fragment_length_512);
    }
  }
  auto next = std::make_unique<TLS13Engine>();
  if (next->Init(suite, view(secrets->client, hl), view(secrets->server, hl),
                 view(secrets->exporter, hl), settings)) {
    return nullptr;
  }
  return next;
}

void OpenSSLEngine::Describe(TLSInfo* info) const {
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl_, &proto, &len);
  if (proto) info->alpn.assign(reinterpret_cast<const char*>(proto), len);
  info->version = SSL_get_version(ssl_);
}

Result<std::string> OpenSSLEngine::Export(std::string_view label,
                                          std::optional<std::string_view> context,
                                          std::size_t length) const {
  std::string out(length, '\0');
  const unsigned char* c =
      context ? reinterpret_cast<const unsigned char*>(context->data()) : nullptr;
  int ok = SSL_export_keying_material(ssl_, reinterpret_cast<unsigned char*>(out.data()), length,
                                      label.data(), label.size(), c, context ? context->size() : 0,
                                      context ? 1 : 0);
  if (ok != 1) return Errorf("tls: export keying material: {}", OpenSSLError());
  return out;
}

bool OpenSSLEngine::Resumed() const { return SSL_session_reused(ssl_) == 1; }

}  // namespace qv::platform::tls

// OpenSSL writes each line of its key log (the secrets the stream takes
// over, and the handshake secrets beside them) one byte at a time, with
// sprintf("%02x") for every byte of the client random and of the secret:
// about 320 calls per TLS 1.3 handshake, which took 5 % of a server's CPU in
// an agent burst (libssl's only sprintf; its callers are built with
// fortified sprintf, hence this name). This definition comes before libc's
// for every library of the process: that one format is written here, any
// other format (and a value or buffer it does not fit) goes to libc's own
// checked version unchanged.
extern "C" int __vsprintf_chk(char* s, int flag, std::size_t slen, const char* format,
                              va_list ap) noexcept;

extern "C" int __sprintf_chk(char* s, int flag, std::size_t slen, const char* format,
                             ...) noexcept {
  va_list ap;
  va_start(ap, format);
  int n;
  // Compared in place: a call of strcmp for each byte of the log cost about
  // as much as the formatting it saves.
  if (format[0] == '%' && format[1] == '0' && format[2] == '2' && format[3] == 'x' &&
      format[4] == '\0') {
    va_list probe;
    va_copy(probe, ap);
    unsigned v = va_arg(probe, unsigned);
    va_end(probe);
    if (v <= 0xff && slen >= 3) {
      static constexpr char kHex[] = "0123456789abcdef";
      s[0] = kHex[v >> 4];
      s[1] = kHex[v & 0xf];
      s[2] = '\0';
      va_end(ap);
      return 2;
    }
  }
  n = __vsprintf_chk(s, flag, slen, format, ap);
  va_end(ap);
  return n;
}
