// libFuzzer target: the TLS server's own record layer (record framing,
// opening in place, the inner content type, post-handshake messages,
// alerts) fed the client's bytes after a handshake, with fixed traffic
// keys. The input is a script, so that most of what reaches the stream
// authenticates and the parsing behind the tag check is reached: each step
// appends raw bytes, a record sealed under the client's current keys (any
// inner plaintext: content type, padding and all), a KeyUpdate that rekeys
// the client, or flips a byte of what is there. The stream reads with
// buffers of varying size; what it hands over must be a prefix of the
// application data the script sealed intact (never bytes of a record that
// did not authenticate).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/mem_stream.h"
#include "internal/platform/tls/tls.h"
#include "internal/platform/tls/record.h"

namespace {

namespace tls = qv::platform::tls;

constexpr std::uint16_t kSuite = tls::kTLSAES128GCMSHA256;
const std::string kClient(32, '\x11'), kServer(32, '\x22'), kExporter(32, '\x33');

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

void Build(Script& s, Wire& w) {
  tls::RecordProtection seal;
  if (seal.Init(kSuite, kClient, true)) std::abort();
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

boost::asio::awaitable<void> ReadAll(qv::platform::StreamPtr st, std::string* got,
                                     std::uint8_t sizes) {
  qv::platform::AsyncStream as(st);
  std::vector<char> buf(20000);
  for (int i = 0; i < 100000; ++i) {
    std::size_t want = 1 + (static_cast<std::size_t>(sizes) * (i + 1) * 131) % buf.size();
    auto [ec, n] = co_await as.async_read_some(boost::asio::buffer(buf.data(), want),
                                               boost::asio::as_tuple(boost::asio::use_awaitable));
    got->append(buf.data(), n);
    if (ec) break;
  }
  st->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Script s{data + 1, size - 1};
  Wire w;
  Build(s, w);
  boost::asio::io_context io(1);
  auto raw = std::make_shared<qv::fuzz::MemStream>(io.get_executor(), w.bytes);
  auto st = tls::NewTLSRecordStream(raw, kSuite, kClient, kServer, kExporter);
  if (!st.ok()) std::abort();
  std::string got;
  boost::asio::co_spawn(io, ReadAll(*st, &got, data[0]), boost::asio::detached);
  io.run();
  // Only authenticated application data reaches the reader, in order: all
  // of what it reads is the script's while the script's framing held to
  // the end; else at least what it read before the framing broke.
  std::size_t k = w.framing ? got.size() : std::min(got.size(), w.trusted_end);
  if (k > w.expected.size() || w.expected.compare(0, k, got, 0, k) != 0) {
    std::fprintf(stderr, "read %zu bytes that were not sealed as application data\n", got.size());
    std::abort();
  }
  return 0;
}
