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
  // Keys both directions: the client's secret opens what is read (from
  // record 0), the server's seals what is written, write_seq records having
  // gone out under it already.
  Error Init(std::uint16_t suite, std::string_view client_secret, std::string_view server_secret,
             std::string_view exporter_secret, std::uint64_t write_seq, bool resumed);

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
  bool SendRecord(TLSStream& s, unsigned char type, const unsigned char* body, std::size_t n);
  void SendAlert(TLSStream& s, unsigned char level, unsigned char desc);
  void SendKeyUpdate(TLSStream& s, bool request_peer = false);
  void Fail(TLSStream& s, unsigned char alert, int reason);
  void HandshakeMessages(TLSStream& s, const unsigned char* p, std::size_t n);
  void OpenRecord(TLSStream& s, std::size_t body);

  RecordProtection read_, write_;
  unsigned char exporter_[48];
  std::uint8_t exporter_len_ = 0;
  boost::system::error_code err_;  // failed for good (both directions)
  bool resumed_ : 1 = false;       // the session was resumed
  bool eof_ : 1 = false;           // close_notify came
  bool sent_close_ : 1 = false;    // our close_notify or fatal alert went out
  bool update_due_ : 1 = false;    // the peer asked for our KeyUpdate
};

}  // namespace qv::platform::tls
