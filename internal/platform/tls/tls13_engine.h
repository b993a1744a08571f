// Our own TLS 1.3 record engine for a server's connection after its
// handshake (RFC 8446 sections 5 and 7.5): the records of both directions,
// their alerts and key updates and the exporter, from the traffic secrets
// OpenSSL's handshake handed over; no OpenSSL connection state is left.
#pragma once

#include <cstdint>

#include "internal/platform/tls/record.h"
#include "internal/platform/tls/stream.h"

namespace qv::platform::tls {

class TLS13Engine final : public RecordEngine {
 public:
  TLS13Engine() = default;
  ~TLS13Engine() override;
  // What the handshake settled beside the secrets.
  struct Settings {
    std::uint64_t write_seq = 0;  // records already sent under the server's secret
    bool resumed = false;
    // The most plaintext a record carries either way (a negotiated
    // max_fragment_length, else the protocol's limit).
    std::size_t max_plain = kMaxRecordPlain;
    // Records are padded to a multiple of this (0: not padded), as OpenSSL
    // padded them during the handshake.
    std::size_t record_padding = 0;
  };
  // Keys both directions: the client's secret opens what is read (from
  // record 0), the server's seals what is written.
  Error Init(std::uint16_t suite, std::string_view client_secret, std::string_view server_secret,
             std::string_view exporter_secret, const Settings& settings);

  void Attach(TLSStream& s, bool on_loop) override {}
  Progress Handshake(TLSStream& s, boost::system::error_code* ec) override;
  Progress Read(TLSStream& s, boost::asio::mutable_buffer buf, std::size_t* n,
                boost::system::error_code* ec) override;
  std::size_t Write(TLSStream& s, std::span<const boost::asio::const_buffer> bufs,
                    boost::system::error_code* ec) override;
  void CloseWrite(TLSStream& s) override;
  Error UpdateKeys(TLSStream& s, bool request_peer) override;
  bool HasPending(const TLSStream& s) const override {
    return s.input().plain_beg < s.input().plain_end;
  }
  bool ReadEnded() const override { return eof_ || err_; }
  bool FreeBuffers() override;
  InputNeeds Needs() const override {
    return {kRecordInBufferSize, kRecordHeader + kMaxRecordBody};
  }
  void Describe(TLSInfo* info) const override;
  Result<std::string> Export(std::string_view label, std::optional<std::string_view> context,
                             std::size_t length) const override;
  bool Resumed() const override { return resumed_; }
  bool OwnRecords() const override { return true; }

 private:
  // The inner plaintext's length once padded.
  std::size_t Padded(std::size_t inner) const;
  bool SendRecord(TLSStream& s, unsigned char type, const unsigned char* body, std::size_t n);
  void SendAlert(TLSStream& s, unsigned char level, unsigned char desc);
  void SendKeyUpdate(TLSStream& s, bool request_peer = false);
  void Fail(TLSStream& s, unsigned char alert, int reason);
  void HandshakeMessages(TLSStream& s, const unsigned char* p, std::size_t n);
  void OpenRecord(TLSStream& s, std::size_t body);

  RecordProtection read_, write_;
  unsigned char exporter_[48];
  std::uint8_t exporter_len_ = 0;
  std::uint16_t max_plain_ = kMaxRecordPlain;
  std::uint16_t padding_ = 0;
  // Records read since the last one with application data in it: all of
  // them, the empty ones and the warning alerts (see OpenRecord).
  std::uint16_t no_data_ = 0;
  std::uint8_t empty_ = 0, warnings_ = 0;
  // The start of a post-handshake message whose rest comes in the next
  // record.
  unsigned char hs_part_[4] = {};
  std::uint8_t hs_part_len_ = 0;
  boost::system::error_code err_;  // failed for good (both directions)
  bool resumed_ : 1 = false;       // the session was resumed
  bool eof_ : 1 = false;           // close_notify came
  bool sent_close_ : 1 = false;    // our close_notify or fatal alert went out
  bool update_due_ : 1 = false;    // the peer asked for our KeyUpdate
};

}  // namespace qv::platform::tls
