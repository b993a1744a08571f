// TLS for the listeners and for dialled connections, as Streams: the
// certificate is chosen per connection from the client's hello (server name
// and offered protocols), ALPN is negotiated, sessions resume, and the
// keying-material exporter is reachable through TLSInfo. OpenSSL stays
// inside this package's sources.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/stream/stream.h"

namespace qv::platform::tls {

// A certificate chain with its private key, ready for handshakes.
class Certificate {
 public:
  // chain_pem: the leaf first, then intermediates. key_pem: any key type
  // OpenSSL reads (RSA, ECDSA, Ed25519), PKCS#8 or traditional.
  static Result<std::shared_ptr<const Certificate>> FromPEM(std::string_view chain_pem,
                                                            std::string_view key_pem);
  ~Certificate();
  // The leaf in DER.
  const std::string& LeafDER() const { return leaf_der_; }

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  Certificate() = default;
  std::unique_ptr<Impl> impl_;
  std::string leaf_der_;
};
using CertificatePtr = std::shared_ptr<const Certificate>;

struct ClientHelloInfo {
  std::string server_name;        // lower-case, empty without SNI
  std::vector<std::string> alpn;  // protocols the client offers, in its order
  std::string remote_addr;
  // The handshake's context: a callback that waits ends its wait with it.
  Context ctx;
};

// Chooses the certificate of one connection. A coroutine on the
// connection's executor: one that must wait (a certificate being obtained)
// awaits without holding its loop or a pool thread. An error aborts the
// handshake; nullptr takes the configuration's fixed certificate.
using GetCertificateFunc =
    std::function<boost::asio::awaitable<Result<CertificatePtr>>(ClientHelloInfo)>;
// A callback that answers at once, as a GetCertificateFunc.
GetCertificateFunc ImmediateCertificate(
    std::function<Result<CertificatePtr>(const ClientHelloInfo&)> fn);

struct TLSServerOptions {
  // Used when get_certificate is unset or returns nullptr.
  CertificatePtr certificate;
  GetCertificateFunc get_certificate;
  // Offered by ALPN in order of preference; "acme-tls/1" is only chosen when
  // the client offers it.
  std::vector<std::string> next_protos = {"http/1.1"};
  // "TLSv1.2" (default) or "TLSv1.3".
  std::string min_version = "TLSv1.2";
  // Server handshakes of one event loop that compute their first flight at
  // once; later ones wait in arrival order with their hello read
  // (handshake_gate.h). 0 takes the default (kDefaultHandshakesPerLoop), a
  // negative value sets no bound.
  int handshakes_per_loop = 0;
};

class TLSConfig {
 public:
  static Result<std::shared_ptr<TLSConfig>> New(TLSServerOptions opts);
  ~TLSConfig();
  const TLSServerOptions& options() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  TLSConfig() = default;
  std::unique_ptr<Impl> impl_;
};

// Server side of a handshake over a raw stream. The returned stream's TLS()
// holds the server name, the protocol, the version and the exporter.
boost::asio::awaitable<Result<StreamPtr>> TLSServerHandshake(Context ctx, StreamPtr raw,
                                                             std::shared_ptr<TLSConfig> cfg);

// Remembers client sessions by server name so that later dials resume.
class TLSClientSessionCache {
 public:
  TLSClientSessionCache();
  ~TLSClientSessionCache();
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class TLSClientContext;

struct TLSClientOptions {
  // Made once by TLSClientContext::New for many dials with the same roots
  // and limits: the dial then takes its OpenSSL context (roots parsed,
  // verification set up) instead of building one, which costs about as much
  // as the handshake itself. Its ca_pem, insecure_skip_verify, session_cache
  // and max_version are then the ones it was made with.
  std::shared_ptr<const TLSClientContext> context;
  std::string server_name;  // SNI and the name the certificate must carry
  std::vector<std::string> alpn;
  std::string ca_pem;  // trusted roots; empty: the system's
  // Skips chain and name checks; only for use together with verify_peer.
  bool insecure_skip_verify = false;
  // Extra check of the peer's chain (DER, leaf first), e.g. a pin.
  std::function<Error(const std::vector<std::string>& chain_der)> verify_peer;
  std::shared_ptr<TLSClientSessionCache> session_cache;
  // "TLSv1.2" keeps the client to TLS 1.2 (for peers and tests of the
  // older protocol); empty: the newest both ends speak.
  std::string max_version;
};

// The OpenSSL context of client dials with the same roots and limits (see
// TLSClientOptions::context). Any thread may dial with it at once.
class TLSClientContext {
 public:
  // From opts' ca_pem, insecure_skip_verify, session_cache and max_version.
  static Result<std::shared_ptr<const TLSClientContext>> New(const TLSClientOptions& opts);
  ~TLSClientContext();
  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  TLSClientContext() = default;
  std::unique_ptr<Impl> impl_;
};

boost::asio::awaitable<Result<StreamPtr>> TLSClientHandshake(Context ctx, StreamPtr raw,
                                                             TLSClientOptions opts);

// Makes the next read of a TLS stream a hot one (other streams: nothing),
// for a connection that reads again right after it answered: the read goes
// to the socket at once, without a wait for input first, and the stream
// keeps its ciphertext buffer for the hot read after it, so a busy
// kept-alive connection takes no buffer per request. The caller cancels a
// hot read that has waited for long (kept-alive idleness); the buffer goes
// back then, and at a wait for input or a read that is not hot.
void MarkTLSReadHot(Stream& s);

// Makes a TLS stream keep its buffers until it is closed (other streams:
// nothing): the ciphertext buffer it reads into and OpenSSL's record buffers
// stay with it while it waits for its peer, instead of going back after
// every record read and every wait. For a client that holds thousands of
// connections which each wait for a few small answers in turn (a test
// swarm), where giving them back and taking them again for each answer
// costs more than the memory they hold; a server never keeps them, so that
// an idle connection holds none.
void KeepTLSBuffers(Stream& s);

// Ciphertext buffers (16 KiB each) that the TLS streams of the calling
// thread took and have not given back: what its connections in flight cost
// beyond OpenSSL's own.
long TLSCipherBuffersHeld();

// Whether the session of a TLS stream was resumed (false for other streams).
bool TLSSessionResumed(const Stream& s);

// Whether a TLS stream runs on the compact record layer (a server's TLS 1.3
// connection after its handshake: no OpenSSL connection state left), false
// for other streams.
bool TLSOnRecordLayer(const Stream& s);

// Rekeys a TLS 1.3 stream's sending direction (KeyUpdate), and with
// request_peer asks the peer to rekey its own: long-lived connections renew
// their keys without a new handshake. On the stream's executor; the update
// goes out before the stream's next record (with the next write on streams
// that OpenSSL still drives). An error for TLS 1.2, other streams and
// closed ones.
Error TLSUpdateKeys(Stream& s, bool request_peer);

// Records a server's TLS 1.3 stream sends under one key before it rekeys on
// its own (a KeyUpdate before its next records): 2^23 unless set, well
// before AES-GCM's limit of about 2^24.5 full records (RFC 8446 section
// 5.5), and counted the same for ChaCha20-Poly1305. Tests set it low; any
// thread, for streams that write after the call.
void SetTLSRecordsPerKey(std::uint64_t records);
std::uint64_t TLSRecordsPerKey();

// A server's TLS 1.3 stream over raw that is on the record layer from its
// first byte, keyed from the given traffic secrets (the client's opens what
// it reads, the server's seals what it writes; both sequences at 0) and
// exporter secret, as if a handshake had just ended: for tests and the fuzz
// target, which drive the record parsing with records of their own. An
// error for an unsupported suite or secrets of the wrong length.
Result<StreamPtr> NewTLSRecordStream(StreamPtr raw, std::uint16_t suite,
                                     std::string_view client_secret, std::string_view server_secret,
                                     std::string_view exporter_secret);

// SHA-256 of a DER certificate's SubjectPublicKeyInfo (the pin form of the
// client's leaf pin), raw 32 bytes; an error for a DER that does not parse.
Result<std::string> SPKISHA256(std::string_view cert_der);

}  // namespace qv::platform::tls
