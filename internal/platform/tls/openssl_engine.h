// OpenSSL as a TLS stream's record engine: the handshake of both sides, TLS
// 1.2 and the client's connections throughout, driven through a BIO of our
// own over the stream's record I/O. A server's TLS 1.3 connection leaves it
// right after its handshake (TakeOver).
#pragma once

#include <memory>

#include "internal/platform/tls/stream.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace qv::platform::tls {

struct HandshakeSecrets;

// A record padding nobody could tell (see OpenSSLEngine).
constexpr std::size_t kPaddingUnknown = ~std::size_t{0};

class OpenSSLEngine final : public RecordEngine {
 public:
  // record_padding: the block OpenSSL pads the context's records to (0:
  // none), for the engine a server's connection switches to;
  // kPaddingUnknown: the connection stays with this engine.
  explicit OpenSSLEngine(SSL_CTX* ctx, std::size_t record_padding = 0);
  ~OpenSSLEngine() override;
  // Whether the SSL object could be made.
  bool ok() const { return ssl_ != nullptr; }
  SSL* native() const { return ssl_; }
  // The key log line of one secret of this connection's handshake.
  void CaptureSecret(std::string_view line);

  void Attach(TLSStream& s, bool on_loop) override;
  Progress Handshake(TLSStream& s, boost::system::error_code* ec) override;
  Progress Read(TLSStream& s, boost::asio::mutable_buffer buf, std::size_t* n,
                boost::system::error_code* ec) override;
  std::size_t Write(TLSStream& s, std::span<const boost::asio::const_buffer> bufs,
                    boost::system::error_code* ec) override;
  void CloseWrite(TLSStream& s) override;
  Error UpdateKeys(TLSStream& s, bool request_peer) override;
  bool HasPending(const TLSStream& s) const override;
  bool ReadEnded() const override;
  bool FreeBuffers() override;
  InputNeeds Needs() const override { return {kCipherBufferSize, 0}; }
  std::unique_ptr<RecordEngine> TakeOver(TLSStream& s) override;
  void Describe(TLSInfo* info) const override;
  Result<std::string> Export(std::string_view label, std::optional<std::string_view> context,
                             std::size_t length) const override;
  bool Resumed() const override;
  bool OwnRecords() const override { return false; }

 private:
  boost::system::error_code MapError(const TLSStream& s, int err);

  SSL* ssl_;
  std::size_t record_padding_;
  // The context wipes plaintext as it is handed over (SSL_OP_CLEANSE_PLAINTEXT):
  // off while the handshake runs, whose records carry no application data,
  // and on again once it is done. Wiping a handshake's read buffer each time
  // it is given up (every wait for the client's next flight) wrote every
  // page of a 17 KiB buffer of which a flight touches a few hundred bytes,
  // each fresh page a fault.
  bool cleanse_plaintext_ = false;
  // The handshake's secrets until the switch (server side).
  std::unique_ptr<HandshakeSecrets> secrets_;
};

// The key log callback of server contexts: hands the traffic and exporter
// secrets to the connection's engine.
void CaptureKeyLogSecret(const SSL* ssl, const char* line);

// OpenSSL's newest error text, and the queue cleared.
std::string OpenSSLError();

}  // namespace qv::platform::tls
