// libFuzzer target: the TLS server's own record layer (record framing,
// opening in place, the inner content type, post-handshake messages,
// alerts, and the records it writes) fed the client's bytes after a
// handshake, with fixed traffic keys, on each of the three suites. The
// input's first byte chooses the suite and the read sizes; the rest is a
// script, so that most of what reaches the stream
// authenticates and the parsing behind the tag check is reached: each step
// appends raw bytes, a record sealed under the client's current keys (any
// inner plaintext: content type, padding and all), a KeyUpdate that rekeys
// the client, or flips a byte of what is there. The stream reads with
// buffers of varying size; what it hands over must be a prefix of the
// application data the script sealed intact (never bytes of a record that
// did not authenticate). The reader writes back what it reads, in two
// buffers, and now and then rekeys (asking for the client's or not), with
// a key's record limit set low so that the stream also rekeys on its own:
// every record the stream writes must open under the server's keys, and
// what it carries must be what was read, in order.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/mem_stream.h"
#include "internal/platform/tls/record.h"
#include "internal/platform/tls/tls.h"

namespace {

namespace tls = qv::platform::tls;

constexpr std::uint16_t kSuites[3] = {tls::kTLSAES128GCMSHA256, tls::kTLSAES256GCMSHA384,
                                      tls::kTLSChaCha20Poly1305SHA256};

// Secrets of the suite's hash length.
struct Secrets {
  std::string client, server, exporter;
  explicit Secrets(std::uint16_t suite) {
    std::size_t n = tls::TLS13HashLen(suite);
    client.assign(n, '\x11');
    server.assign(n, '\x22');
    exporter.assign(n, '\x33');
  }
};

// Reads the script's bytes; past the end every read gives zeros.
struct Script {
  const std::uint8_t* p;
  std::size_t n, at = 0;
  bool done() const { return at >= n; }
  std::uint8_t Byte() { return at < n ? p[at++] : 0; }
  std::string Bytes(std::size_t k) {
    k = std::min(k, n - std::min(at, n));
    std::string s(reinterpret_cast<const char*>(p + at), k);
    at += k;
    return s;
  }
};

struct Wire {
  std::string bytes;
  // Application data of the records sealed intact, in order, while the
  // script's framing holds (until raw bytes, a flipped byte or a record
  // other than application data): past that point the stream's view of
  // the bytes may differ from the script's.
  std::string expected;
  std::size_t trusted_end = 0;  // of expected, sealed while framing held
  bool framing = true;
};

void Build(Script& s, Wire& w, std::uint16_t suite, const Secrets& keys) {
  tls::RecordProtection seal;
  if (seal.Init(suite, keys.client, true)) std::abort();
  std::size_t last_record = 0;
  for (int step = 0; step < 256 && !s.done(); ++step) {
    std::uint8_t op = s.Byte();
    switch (op % 5) {
      case 0: {  // raw bytes
        w.bytes += s.Bytes(s.Byte());
        w.framing = false;
        break;
      }
      case 1:
      case 2: {  // a sealed record: inner plaintext as given, or data + type 23
        std::size_t len = s.Byte() | std::size_t{s.Byte()} << 8;
        len %= tls::kMaxRecordPlain + 2;
        std::string inner = s.Bytes(len);
        if (op % 5 == 2) {
          // Application data, some padding.
          if (inner.size() > tls::kMaxRecordPlain) inner.resize(tls::kMaxRecordPlain);
          inner.push_back('\x17');
          inner.append(op >> 4, '\0');
          if (inner.size() > tls::kMaxRecordPlain + 1) inner.resize(tls::kMaxRecordPlain + 1);
        }
        // What the stream hands over of it: the content of application
        // data; anything else (alerts, handshake messages, bad types)
        // changes the stream's state beyond what the script follows.
        std::size_t i = inner.size();
        while (i > 0 && inner[i - 1] == 0) --i;
        if (i > 0 && inner[i - 1] == '\x17' && i - 1 <= tls::kMaxRecordPlain) {
          if (w.framing) w.expected.append(inner, 0, i - 1);
        } else {
          w.framing = false;
        }
        std::vector<unsigned char> rec(tls::kRecordHeader + inner.size() + tls::kRecordTag);
        std::memcpy(rec.data() + tls::kRecordHeader, inner.data(), inner.size());
        std::size_t n = seal.Seal(rec.data(), inner.size());
        if (n == 0) break;  // too long to seal
        last_record = w.bytes.size();
        w.bytes.append(reinterpret_cast<const char*>(rec.data()), n);
        break;
      }
      case 3: {  // KeyUpdate, asking for the server's or not; then rekey
        unsigned char rec[tls::kRecordHeader + 6 + tls::kRecordTag] = {};
        unsigned char* m = rec + tls::kRecordHeader;
        m[0] = 24, m[1] = 0, m[2] = 0, m[3] = 1, m[4] = op >> 7, m[5] = 22;
        std::size_t n = seal.Seal(rec, 6);
        if (n == 0 || seal.Update()) std::abort();
        last_record = w.bytes.size();
        w.bytes.append(reinterpret_cast<const char*>(rec), n);
        break;
      }
      case 4: {  // flip a byte of the last record
        if (w.bytes.empty()) break;
        std::size_t span = w.bytes.size() - last_record;
        std::size_t at = last_record + (s.Byte() | std::size_t{s.Byte()} << 8) % span;
        w.bytes[at] = static_cast<char>(w.bytes[at] ^ (s.Byte() | 1));
        w.framing = false;
        break;
      }
    }
    if (w.framing) w.trusted_end = w.expected.size();
  }
}

// Reads until the end, writing back what it read in two buffers; every
// seventh read rekeys the server's direction first (every other time
// asking for the client's).
boost::asio::awaitable<void> EchoAll(qv::platform::StreamPtr st, std::string* got,
                                     std::uint8_t sizes) {
  qv::platform::AsyncStream as(st);
  std::vector<char> buf(20000);
  for (int i = 0; i < 100000; ++i) {
    std::size_t want = 1 + (static_cast<std::size_t>(sizes) * (i + 1) * 131) % buf.size();
    auto [ec, n] = co_await as.async_read_some(boost::asio::buffer(buf.data(), want),
                                               boost::asio::as_tuple(boost::asio::use_awaitable));
    got->append(buf.data(), n);
    if (n > 0) {
      if (i % 7 == 6) (void)tls::TLSUpdateKeys(*st, (i / 7) % 2 == 1);
      std::array<boost::asio::const_buffer, 2> two{boost::asio::buffer(buf.data(), n / 3),
                                                   boost::asio::buffer(buf.data() + n / 3,
                                                                       n - n / 3)};
      auto [wec, wn] = co_await boost::asio::async_write(
          as, two, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (wec) break;
    }
    if (ec) break;
  }
  st->Close();
}

// Opens the records the stream wrote under the server's keys, following its
// KeyUpdates, up to its first alert: the application data they carry.
// Aborts on a record that does not open or is malformed.
std::string OpenWritten(const std::string& out, std::uint16_t suite, const Secrets& keys) {
  tls::RecordProtection open;
  if (open.Init(suite, keys.server, false)) std::abort();
  std::string data;
  std::vector<unsigned char> rec;
  for (std::size_t at = 0; at < out.size();) {
    if (out.size() - at < tls::kRecordHeader) std::abort();
    std::size_t body = std::size_t{static_cast<unsigned char>(out[at + 3])} << 8 |
                       static_cast<unsigned char>(out[at + 4]);
    if (out[at] != 23 || out[at + 1] != 3 || out[at + 2] != 3 ||
        out.size() - at - tls::kRecordHeader < body) {
      std::fprintf(stderr, "malformed record written at %zu\n", at);
      std::abort();
    }
    rec.assign(out.begin() + at, out.begin() + at + tls::kRecordHeader + body);
    at += tls::kRecordHeader + body;
    long m = open.Open(rec.data(), body);
    if (m <= 0) {
      std::fprintf(stderr, "a written record does not open\n");
      std::abort();
    }
    const unsigned char* p = rec.data() + tls::kRecordHeader;
    std::size_t i = static_cast<std::size_t>(m);
    while (i > 0 && p[i - 1] == 0) --i;
    if (i == 0) std::abort();
    switch (p[i - 1]) {
      case 23:
        if (i - 1 == 0 || i - 1 > tls::kMaxRecordPlain) std::abort();
        data.append(reinterpret_cast<const char*>(p), i - 1);
        break;
      case 22:
        if (i - 1 != 5 || p[0] != 24 || p[4] > 1 || open.Update()) std::abort();
        break;
      case 21:
        if (i - 1 != 2) std::abort();
        return data;
      default:
        std::abort();
    }
  }
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // A key's record limit this low makes the stream rekey on its own within
  // most inputs' writes.
  static const bool low_limit = (tls::SetTLSRecordsPerKey(5), true);
  (void)low_limit;
  const std::uint16_t suite = kSuites[data[0] % 3];
  const Secrets keys(suite);
  Script s{data + 1, size - 1};
  Wire w;
  Build(s, w, suite, keys);
  boost::asio::io_context io(1);
  auto raw = std::make_shared<qv::fuzz::MemStream>(io.get_executor(), w.bytes);
  raw->KeepOutput();
  auto st = tls::NewTLSRecordStream(raw, suite, keys.client, keys.server, keys.exporter);
  if (!st.ok()) std::abort();
  std::string got;
  boost::asio::co_spawn(io, EchoAll(*st, &got, data[0]), boost::asio::detached);
  io.run();
  // Only authenticated application data reaches the reader, in order: all
  // of what it reads is the script's while the script's framing held to
  // the end; else at least what it read before the framing broke.
  std::size_t k = w.framing ? got.size() : std::min(got.size(), w.trusted_end);
  if (k > w.expected.size() || w.expected.compare(0, k, got, 0, k) != 0) {
    std::fprintf(stderr, "read %zu bytes that were not sealed as application data\n", got.size());
    std::abort();
  }
  // What it wrote opens, and is what it read (all of it, unless a write
  // failed when the stream did).
  std::string echoed = OpenWritten(raw->output(), suite, keys);
  if (echoed.size() > got.size() || got.compare(0, echoed.size(), echoed) != 0) {
    std::fprintf(stderr, "wrote %zu bytes that were not read\n", echoed.size());
    std::abort();
  }
  return 0;
}
