// Our TLS 1.3 record engine (see tls13_engine.h). Records are opened whole
// and in place in the stream's input (its buffer has room for the largest
// after the bytes of a partial one) and sealed in a per-thread scratch
// buffer before they go to the stream's Emit.
#include "internal/platform/tls/tls13_engine.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/error.hpp>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "internal/platform/memory/wipe.h"
#include "internal/platform/tls/tls.h"

namespace qv::platform::tls {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;  // its error codes only
using boost::system::error_code;

namespace {

// Alerts the engine sends.
constexpr unsigned char kAlertCloseNotify = 0, kAlertUnexpectedMessage = 10,
                        kAlertBadRecordMAC = 20, kAlertRecordOverflow = 22, kAlertDecodeError = 50,
                        kAlertIllegalParameter = 47;
constexpr unsigned char kAlertUserCanceled = 90;

// Records without application data that may come in a row (see
// OpenRecord): empty application data records beyond kMaxEmptyRecords, the
// kMaxWarningAlerts-th warning alert, and any kind beyond
// kMaxRecordsWithoutData (key updates, in practice) are refused. The first
// two are OpenSSL's figures; the last leaves room for a peer that rekeys
// often.
constexpr unsigned kMaxEmptyRecords = 32;
constexpr unsigned kMaxWarningAlerts = 5;
constexpr unsigned kMaxRecordsWithoutData = 512;

std::atomic<std::uint64_t> records_per_key{std::uint64_t{1} << 23};

// Errors in OpenSSL's category, with its texts, as the same failures gave
// before the switch.
error_code SSLReason(int reason) {
  return error_code(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)),
                    asio::error::get_ssl_category());
}

// Records one write makes, sealed in place here before they go out (each
// thread's own; sealing never suspends): room for kMaxWritePlain in records
// of the smallest size a client may negotiate (max_fragment_length 512) and
// of the largest.
constexpr std::size_t kMinMaxPlain = 512;
constexpr std::size_t SealRoom(std::size_t max_plain) {
  return kMaxWritePlain / max_plain * (kRecordHeader + max_plain + 1 + kRecordTag);
}
constexpr std::size_t kSealScratch = std::max(SealRoom(kMinMaxPlain), SealRoom(kMaxRecordPlain));
static_assert(kMaxWritePlain % kMaxRecordPlain == 0);
static_assert(kRecordInBufferSize >= 2 * (kRecordHeader + kMaxRecordBody));
unsigned char* SealScratch() {
  thread_local std::unique_ptr<unsigned char[]> buf(
      new unsigned char[kSealScratch]);
  return buf.get();
}

std::string_view View(const unsigned char* p, std::size_t n) {
  return std::string_view(reinterpret_cast<const char*>(p), n);
}

}  // namespace

void SetTLSRecordsPerKey(std::uint64_t records) {
  records_per_key.store(records, std::memory_order_relaxed);
}
std::uint64_t TLSRecordsPerKey() { return records_per_key.load(std::memory_order_relaxed); }

TLS13Engine::~TLS13Engine() { SecureWipe(exporter_, sizeof exporter_); }

Error TLS13Engine::Init(std::uint16_t suite, std::string_view client_secret,
                        std::string_view server_secret, std::string_view exporter_secret,
                        const Settings& settings) {
  std::size_t hl = TLS13HashLen(suite);
  if (hl == 0) return Error::New("tls: unsupported cipher suite");
  if (exporter_secret.size() != hl) return Error::New("tls: exporter secret of the wrong length");
  if (Error e = read_.Init(suite, client_secret, false, 0)) return e;
  if (settings.max_plain < kMinMaxPlain || settings.max_plain > kMaxRecordPlain) {
    return Error::New("tls: record size limit out of range");
  }
  if (Error e = write_.Init(suite, server_secret, true, settings.write_seq)) return e;
  std::memcpy(exporter_, exporter_secret.data(), hl);
  exporter_len_ = static_cast<std::uint8_t>(hl);
  if (settings.record_padding > kMaxRecordPlain) return Error::New("tls: record padding too large");
  padding_ = static_cast<std::uint16_t>(settings.record_padding);
  resumed_ = settings.resumed;
  max_plain_ = static_cast<std::uint16_t>(settings.max_plain);
  return Error();
}

Progress TLS13Engine::Handshake(TLSStream&, error_code* ec) {
  // Established from its first record: there is nothing to shake hands on.
  *ec = SSLReason(SSL_R_UNEXPECTED_MESSAGE);
  return Progress::kDone;
}

std::size_t TLS13Engine::Write(TLSStream& s, std::span<const asio::const_buffer> bufs,
                               error_code* ec) {
  *ec = s.WriteFailure() ? s.WriteFailure() : err_;
  if (!*ec && sent_close_) *ec = SSLReason(SSL_R_PROTOCOL_IS_SHUTDOWN);
  if (*ec) return 0;
  // A key that this write could take to its usage limit is renewed first
  // (each write makes at most per_write records).
  const std::size_t per_write = kMaxWritePlain / max_plain_;
  if (update_due_ ||
      write_.seq() + per_write >= records_per_key.load(std::memory_order_relaxed)) {
    SendKeyUpdate(s);
  }
  // The caller's pieces run together into records of the largest size the
  // peer takes: small pieces (a head and its body) share one record.
  const std::size_t max_plain = max_plain_;
  unsigned char* out = SealScratch();
  std::size_t made = 0, total = 0, fill = 0;
  auto seal = [&] {
    unsigned char* rec = out + made;
    rec[kRecordHeader + fill] = 23;  // inner content type
    std::size_t inner = Padded(fill + 1);
    std::memset(rec + kRecordHeader + fill + 1, 0, inner - fill - 1);
    std::size_t n = write_.Seal(rec, inner);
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
      std::size_t k = std::min(left, max_plain - fill);
      std::memcpy(out + made + kRecordHeader + fill, p, k);
      fill += k;
      p += k;
      left -= k;
      if (fill == max_plain) failed = !seal();
    }
    if (failed || total + fill == kMaxWritePlain) break;
  }
  if (!failed && fill > 0) failed = !seal();
  if (failed) {
    SecureWipe(out + made + kRecordHeader, fill);
    // A used-up sequence (or a cipher failure): the connection can send
    // nothing more.
    err_ = SSLReason(SSL_R_BAD_LENGTH);
    *ec = err_;
    if (total == 0) return 0;
  }
  s.Emit(reinterpret_cast<const char*>(out), made);
  return total;
}

void TLS13Engine::CloseWrite(TLSStream& s) {
  if (sent_close_) return;
  if (update_due_) SendKeyUpdate(s);
  SendAlert(s, 1, kAlertCloseNotify);
}

Error TLS13Engine::UpdateKeys(TLSStream& s, bool request_peer) {
  if (sent_close_ || s.WriteFailure() || err_) {
    return Error::New("tls: key update: connection closed");
  }
  SendKeyUpdate(s, request_peer);
  if (err_) return Errorf("tls: key update: {}", err_.message());
  return Error();
}

// Zeros after the content type up to the padding block, as OpenSSL adds
// them: none to a length already on a block, and never past the largest
// record.
std::size_t TLS13Engine::Padded(std::size_t inner) const {
  if (padding_ == 0 || inner >= max_plain_) return inner;
  std::size_t rem = inner % padding_;
  return rem == 0 ? inner : std::min<std::size_t>(inner + padding_ - rem, max_plain_);
}

// Seals one record of inner type `type` with content `body` and queues it
// (never inside Write: it uses the same scratch).
bool TLS13Engine::SendRecord(TLSStream& s, unsigned char type, const unsigned char* body,
                             std::size_t n) {
  unsigned char* rec = SealScratch();
  std::memcpy(rec + kRecordHeader, body, n);
  rec[kRecordHeader + n] = type;
  std::size_t inner = Padded(n + 1);
  std::memset(rec + kRecordHeader + n + 1, 0, inner - n - 1);
  std::size_t len = write_.Seal(rec, inner);
  if (len == 0) return false;
  s.Emit(reinterpret_cast<const char*>(rec), len);
  return true;
}

// An alert; after it this side sends nothing more (close_notify is the end
// of our direction, any other alert the end of the connection).
void TLS13Engine::SendAlert(TLSStream& s, unsigned char level, unsigned char desc) {
  if (sent_close_ || s.WriteFailure()) return;
  const unsigned char body[2] = {level, desc};
  SendRecord(s, 21, body, 2);
  sent_close_ = true;
}

// Our KeyUpdate, sent under the current keys; the write keys change after
// it.
void TLS13Engine::SendKeyUpdate(TLSStream& s, bool request_peer) {
  update_due_ = false;
  if (sent_close_ || s.WriteFailure() || err_) return;
  const unsigned char msg[5] = {24, 0, 0, 1, request_peer ? std::uint8_t{1} : std::uint8_t{0}};
  if (!SendRecord(s, 22, msg, sizeof msg) || write_.Update()) {
    err_ = SSLReason(SSL_R_BAD_KEY_UPDATE);
  }
}

// A fatal error found in the peer's records: the alert goes out if it can,
// and the engine fails.
void TLS13Engine::Fail(TLSStream& s, unsigned char alert, int reason) {
  err_ = SSLReason(reason);
  SendAlert(s, 2, alert);
}

// Handles the post-handshake messages in one record: only KeyUpdate is
// expected (we never ask for a client certificate after the handshake, and
// tickets go the other way). A message may be split across records; one
// that changes keys must end its record.
void TLS13Engine::HandshakeMessages(TLSStream& s, const unsigned char* p, std::size_t n) {
  unsigned char msg[5];
  std::size_t have = hs_part_len_;
  std::memcpy(msg, hs_part_, have);
  hs_part_len_ = 0;
  SecureWipe(hs_part_, sizeof hs_part_);
  while (n > 0) {
    std::size_t k = std::min(n, sizeof msg - have);
    std::memcpy(msg + have, p, k);
    have += k;
    p += k;
    n -= k;
    // The message's header, as far as it came, must be a KeyUpdate's.
    if (msg[0] != 24) return Fail(s, kAlertUnexpectedMessage, SSL_R_UNEXPECTED_MESSAGE);
    if (have >= 4 && (msg[1] != 0 || msg[2] != 0 || msg[3] != 1)) {
      return Fail(s, kAlertDecodeError, SSL_R_BAD_KEY_UPDATE);
    }
    if (have < sizeof msg) break;  // the rest comes in the next record
    if (msg[4] > 1) return Fail(s, kAlertIllegalParameter, SSL_R_BAD_KEY_UPDATE);
    // A key change must fall on a record boundary.
    if (n != 0) return Fail(s, kAlertUnexpectedMessage, SSL_R_NOT_ON_RECORD_BOUNDARY);
    if (read_.Update()) return Fail(s, kAlertDecodeError, SSL_R_BAD_KEY_UPDATE);
    if (msg[4] == 1) {
      // Ours goes out before our next record; requests that come while it
      // is still due share it, so a peer that asks again and again while it
      // does not read cannot grow the queue.
      if (!update_due_) {
        update_due_ = true;
        if (s.Queued() <= kMaxWritePlain) SendKeyUpdate(s);
      }
    }
    have = 0;
  }
  std::memcpy(hs_part_, msg, have);
  hs_part_len_ = static_cast<std::uint8_t>(have);
}

// Decrypts records into the caller's buffer.
Progress TLS13Engine::Read(TLSStream& s, asio::mutable_buffer buf, std::size_t* n,
                           error_code* ec) {
  CipherInput& in = s.input();
  for (;;) {
    if (in.plain_beg < in.plain_end) {
      *n = std::min<std::size_t>(in.plain_end - in.plain_beg, buf.size());
      std::memcpy(buf.data(), in.p + in.plain_beg, *n);
      // The plaintext goes as it is handed over, as OpenSSL's cleansing
      // mode does.
      SecureWipe(in.p + in.plain_beg, *n);
      in.plain_beg += static_cast<std::uint32_t>(*n);
      if (in.plain_beg == in.plain_end) in.plain_beg = in.plain_end = 0;
      return Progress::kDone;
    }
    if (err_) {
      *ec = err_;
      return Progress::kDone;
    }
    if (eof_) {
      *ec = asio::error::eof;
      return Progress::kDone;
    }
    std::size_t avail = in.held();
    std::size_t body = 0;
    if (avail >= kRecordHeader) {
      const unsigned char* h = reinterpret_cast<unsigned char*>(in.p) + in.beg;
      body = std::size_t{h[3]} << 8 | h[4];
      // Every protected record says application_data outside.
      if (h[0] != 23) {
        Fail(s, kAlertUnexpectedMessage, SSL_R_UNEXPECTED_RECORD);
        continue;
      }
      // And TLS 1.2's version: a peer that says otherwise is refused before
      // its record is opened, as OpenSSL refused it.
      if (h[1] != 3 || h[2] != 3) {
        Fail(s, kAlertDecodeError, SSL_R_WRONG_VERSION_NUMBER);
        continue;
      }
      if (body > kMaxRecordBody) {
        Fail(s, kAlertRecordOverflow, SSL_R_ENCRYPTED_LENGTH_TOO_LONG);
        continue;
      }
    }
    if (avail < kRecordHeader || avail < kRecordHeader + body) {
      if (s.RawEOF()) {
        *ec = ssl::error::stream_truncated;
      } else if (s.ReadFailure()) {
        *ec = s.ReadFailure();
      } else {
        return Progress::kWantInput;
      }
      return Progress::kDone;
    }
    OpenRecord(s, body);
  }
}

// Opens the whole record at the input's first byte (body bytes after its
// header).
void TLS13Engine::OpenRecord(TLSStream& s, std::size_t body) {
  CipherInput& in = s.input();
  unsigned char* rec = reinterpret_cast<unsigned char*>(in.p) + in.beg;
  std::uint32_t content = in.beg + static_cast<std::uint32_t>(kRecordHeader);
  in.beg += static_cast<std::uint32_t>(kRecordHeader + body);
  long m = read_.Open(rec, body);
  if (m < 0) {
    SecureWipe(rec + kRecordHeader, body);
    return Fail(s, kAlertBadRecordMAC, SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC);
  }
  unsigned char* p = rec + kRecordHeader;
  std::size_t i = static_cast<std::size_t>(m);
  while (i > 0 && p[i - 1] == 0) --i;  // padding
  if (i == 0) return Fail(s, kAlertUnexpectedMessage, SSL_R_UNEXPECTED_RECORD);
  unsigned char type = p[i - 1];
  std::size_t len = i - 1;
  // A post-handshake message split across records comes in records of its
  // own, one after the other.
  if (hs_part_len_ != 0 && type != 22) {
    SecureWipe(p, i);
    return Fail(s, kAlertUnexpectedMessage, SSL_R_UNEXPECTED_MESSAGE);
  }
  // Records without application data (empty ones, key updates, warning
  // alerts) cost a peer nothing to send and us their work: as OpenSSL does,
  // only so many come in a row.
  if (type == 23 && len > 0) {
    no_data_ = empty_ = warnings_ = 0;
  } else if (++no_data_ > kMaxRecordsWithoutData) {
    SecureWipe(p, i);
    return Fail(s, kAlertUnexpectedMessage, SSL_R_TOO_MANY_KEY_UPDATES);
  }
  if (len > max_plain_) {
    // What was opened goes, as every refused record's plaintext does.
    SecureWipe(p, i);
    return Fail(s, kAlertRecordOverflow, SSL_R_DATA_LENGTH_TOO_LONG);
  }
  switch (type) {
    case 23:
      if (len == 0 && ++empty_ > kMaxEmptyRecords) {
        return Fail(s, kAlertUnexpectedMessage, SSL_R_RECORD_TOO_SMALL);
      }
      in.plain_beg = content;
      in.plain_end = content + static_cast<std::uint32_t>(len);
      return;
    case 21: {
      unsigned char desc = len == 2 ? p[1] : 0;
      SecureWipe(p, i);
      if (len != 2) return Fail(s, kAlertDecodeError, SSL_R_BAD_LENGTH);
      if (desc == kAlertCloseNotify) {
        eof_ = true;
      } else if (desc != kAlertUserCanceled) {
        // The peer ended the connection with an error: nothing goes back.
        err_ = SSLReason(SSL_AD_REASON_OFFSET + desc);
      } else if (++warnings_ >= kMaxWarningAlerts) {
        return Fail(s, kAlertUnexpectedMessage, SSL_R_TOO_MANY_WARN_ALERTS);
      }
      return;
    }
    case 22:
      if (len == 0) {
        Fail(s, kAlertUnexpectedMessage, SSL_R_UNEXPECTED_MESSAGE);
      } else {
        HandshakeMessages(s, p, len);
      }
      SecureWipe(p, i);
      return;
    default:
      SecureWipe(p, i);
      return Fail(s, kAlertUnexpectedMessage, SSL_R_UNEXPECTED_RECORD);
  }
}

// The engine holds no buffers while idle, only its AEAD contexts, rebuilt
// from the keys by the next record either way.
bool TLS13Engine::FreeBuffers() {
  read_.Drop();
  write_.Drop();
  return true;
}

void TLS13Engine::Describe(TLSInfo* info) const {
  // The protocol came from the handshake (FillInfo before the switch).
  info->version = "TLSv1.3";
}

Result<std::string> TLS13Engine::Export(std::string_view label,
                                        std::optional<std::string_view> context,
                                        std::size_t length) const {
  // Written once when the engine is made and never again: any thread may
  // read it.
  return TLS13ExportKeyingMaterial(read_.suite(), View(exporter_, exporter_len_), label, context,
                                   length);
}

}  // namespace qv::platform::tls
