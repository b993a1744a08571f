#include "internal/platform/tls/record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "internal/platform/format/format.h"

namespace qv::platform::tls {
namespace {

std::string Unhex(std::string_view h) {
  std::string out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(nib(h[i]) << 4 | nib(h[i + 1])));
    i += 2;
  }
  return out;
}

// The traffic secrets, keys and IVs of the example TLS_AES_128_GCM_SHA256
// handshake traces (RFC 8448, "Simple 1-RTT Handshake").
TEST(TLSRecordTest, TrafficKeysOfTheExampleHandshake) {
  struct Case {
    const char* name;
    const char* secret;
    const char* key;
    const char* iv;
  } cases[] = {
      {"server handshake", "b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38",
       "3fce516009c21727d0f2e4e86ee403bc", "5d313eb2671276ee13000b30"},
      {"client handshake", "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21",
       "dbfaa693d1762c5b666af5d950258d01", "5bd3c71b836e0b76bb73265f"},
      {"server application", "a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643",
       "9f02283b6c9c07efc26bb9f2ac92e356", "cf782b88dd83549aadf1e984"},
      {"client application", "9e40646ce79a7f9dc05af8889bce6552875afa0b06df0087f792ebb7c17504a5",
       "17422dda596ed5d9acd890e3c63f5051", "5b78923dee08579033e523d9"},
  };
  for (const auto& c : cases) {
    auto key = HKDFExpandLabel(kTLSAES128GCMSHA256, Unhex(c.secret), "key", "", 16);
    auto iv = HKDFExpandLabel(kTLSAES128GCMSHA256, Unhex(c.secret), "iv", "", 12);
    ASSERT_TRUE(key.ok() && iv.ok()) << c.name;
    EXPECT_EQ(HexEncode(*key), c.key) << c.name;
    EXPECT_EQ(HexEncode(*iv), c.iv) << c.name;
  }
}

// The client's first application record of the same trace (50 bytes,
// 00 01 .. 31, under the client application keys, sequence 0): sealing
// gives the trace's record byte for byte, and opening it gives the bytes.
TEST(TLSRecordTest, ApplicationRecordOfTheExampleHandshake) {
  const std::string secret =
      Unhex("9e40646ce79a7f9dc05af8889bce6552875afa0b06df0087f792ebb7c17504a5");
  const std::string record = Unhex(
      "1703030043a23f7054b62c94d0affafe8228ba55cbefacea42f914aa66bcab3f2b9819a8a5b46b395bd54a"
      "9a20441e2b62974e1f5a6292a2977014bd1e3deae63aeebb21694915e4");
  std::vector<unsigned char> buf(5 + 51 + 16);
  for (int i = 0; i < 50; ++i) buf[5 + i] = static_cast<unsigned char>(i);
  buf[5 + 50] = 23;
  RecordProtection seal;
  ASSERT_FALSE(seal.Init(kTLSAES128GCMSHA256, secret, true));
  ASSERT_EQ(seal.Seal(buf.data(), 51), record.size());
  EXPECT_EQ(HexEncode(buf.data(), buf.size()), HexEncode(record));
  EXPECT_EQ(seal.seq(), 1u);

  RecordProtection open;
  ASSERT_FALSE(open.Init(kTLSAES128GCMSHA256, secret, false));
  std::vector<unsigned char> in(record.begin(), record.end());
  ASSERT_EQ(open.Open(in.data(), in.size() - 5), 51);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(in[5 + i], i);
  EXPECT_EQ(in[5 + 50], 23);
}

// Every suite: what one side seals the other opens, record after record,
// across key updates and across idle spells without contexts; a record altered anywhere (header,
// body, tag), out of order, or under keys of the wrong generation does not open.
TEST(TLSRecordTest, SealAndOpenAcrossSuitesAndKeyUpdates) {
  for (std::uint16_t suite :
       {kTLSAES128GCMSHA256, kTLSAES256GCMSHA384, kTLSChaCha20Poly1305SHA256}) {
    SCOPED_TRACE(suite);
    ASSERT_TRUE(TLS13SuiteSupported(suite));
    std::string secret(TLS13HashLen(suite), '\0');
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<char>(i * 7 + suite);
    RecordProtection tx, rx;
    ASSERT_FALSE(tx.Init(suite, secret, true, 5));
    ASSERT_FALSE(rx.Init(suite, secret, false, 5));
    for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, kMaxRecordPlain}) {
      for (int update = 0; update < 2; ++update) {
        std::vector<unsigned char> rec(kRecordHeader + len + 1 + kRecordTag);
        for (std::size_t i = 0; i < len; ++i) rec[5 + i] = static_cast<unsigned char>(i ^ len);
        rec[5 + len] = 23;
        std::size_t n = tx.Seal(rec.data(), len + 1);
        ASSERT_EQ(n, rec.size());
        EXPECT_EQ(rec[0], 23);
        EXPECT_EQ((rec[3] << 8 | rec[4]), static_cast<int>(len + 1 + kRecordTag));
        // Altered copies fail and leave the receiver's sequence alone.
        for (std::size_t at : {std::size_t{2}, kRecordHeader, n - 1}) {
          std::vector<unsigned char> bad = rec;
          bad[at] ^= 0x40;
          EXPECT_EQ(rx.Open(bad.data(), n - kRecordHeader), -1) << "altered at " << at;
        }
        ASSERT_EQ(rx.Open(rec.data(), n - kRecordHeader), static_cast<long>(len + 1));
        for (std::size_t i = 0; i < len; ++i) {
          ASSERT_EQ(rec[5 + i], static_cast<unsigned char>(i ^ len)) << i;
        }
        // The same record again (a replay) has the wrong number now.
        std::vector<unsigned char> again(rec.size());
        for (std::size_t i = 0; i < len; ++i) again[5 + i] = static_cast<unsigned char>(i ^ len);
        again[5 + len] = 23;
        RecordProtection old;
        ASSERT_FALSE(old.Init(suite, secret, true, 5));
        ASSERT_EQ(old.Seal(again.data(), len + 1), again.size());
        if (update == 0) {
          EXPECT_EQ(rx.Open(again.data(), again.size() - kRecordHeader), -1);
        }
        if (len == 1000) {
          // Idle: the contexts go, and the next records key new ones.
          tx.Drop();
          rx.Drop();
          EXPECT_TRUE(tx.Idle() && rx.Idle());
        }
        if (update == 1) {
          ASSERT_FALSE(tx.Update());
          ASSERT_FALSE(rx.Update());
          EXPECT_EQ(tx.seq(), 0u);
          EXPECT_EQ(rx.seq(), 0u);
        }
      }
    }
    // Four updates in: the keys are those of the fourth next secret,
    // HKDF-Expand-Label(secret, "traffic upd", "", hash length), at 0.
    std::string after = secret;
    for (int i = 0; i < 4; ++i) {
      auto next = HKDFExpandLabel(suite, after, "traffic upd", "", secret.size());
      ASSERT_TRUE(next.ok());
      after = *next;
    }
    RecordProtection fresh;
    ASSERT_FALSE(fresh.Init(suite, after, true));
    std::vector<unsigned char> a(5 + 4 + 16), b(5 + 4 + 16);
    std::memcpy(a.data() + 5, "abc\x17", 4);
    std::memcpy(b.data() + 5, "abc\x17", 4);
    ASSERT_EQ(tx.seq(), 0u);
    ASSERT_GT(fresh.Seal(a.data(), 4), 0u);
    ASSERT_GT(tx.Seal(b.data(), 4), 0u);
    EXPECT_EQ(a, b);
  }
}

// Bad inputs are refused, not trusted: unknown suites, secrets of the
// wrong length, records too short or too long.
TEST(TLSRecordTest, RefusesBadInputs) {
  RecordProtection p;
  EXPECT_TRUE(p.Init(0x1304, std::string(32, 'x'), true));
  EXPECT_TRUE(p.Init(kTLSAES256GCMSHA384, std::string(32, 'x'), true));
  EXPECT_FALSE(HKDFExpandLabel(0x00ff, "s", "key", "", 16).ok());
  ASSERT_FALSE(p.Init(kTLSAES128GCMSHA256, std::string(32, 'x'), false));
  std::vector<unsigned char> rec(kRecordHeader + kMaxRecordBody + 1);
  EXPECT_EQ(p.Open(rec.data(), kRecordTag), -1);
  EXPECT_EQ(p.Open(rec.data(), kMaxRecordBody + 1), -1);
  EXPECT_EQ(p.seq(), 0u);
}

// The exporter: a missing context and an empty one agree; labels, contexts
// and lengths all change the output; a secret of the wrong size is refused.
TEST(TLSRecordTest, ExporterInputs) {
  const std::string secret(48, 's');
  auto base =
      TLS13ExportKeyingMaterial(kTLSAES256GCMSHA384, secret, "EXPORTER-a", std::nullopt, 32);
  ASSERT_TRUE(base.ok());
  EXPECT_EQ(base->size(), 32u);
  EXPECT_EQ(
      *TLS13ExportKeyingMaterial(kTLSAES256GCMSHA384, secret, "EXPORTER-a", std::string_view(), 32),
      *base);
  EXPECT_NE(*TLS13ExportKeyingMaterial(kTLSAES256GCMSHA384, secret, "EXPORTER-b", std::nullopt, 32),
            *base);
  EXPECT_NE(*TLS13ExportKeyingMaterial(kTLSAES256GCMSHA384, secret, "EXPORTER-a",
                                       std::string_view("c"), 32),
            *base);
  auto longer =
      TLS13ExportKeyingMaterial(kTLSAES256GCMSHA384, secret, "EXPORTER-a", std::nullopt, 100);
  ASSERT_TRUE(longer.ok());
  EXPECT_EQ(longer->size(), 100u);
  EXPECT_FALSE(
      TLS13ExportKeyingMaterial(kTLSAES128GCMSHA256, secret, "EXPORTER-a", std::nullopt, 32).ok());
  // Lengths HKDF can make (255 blocks of the hash) and past them: refused
  // with an error before any room is taken, however large the ask.
  EXPECT_TRUE(TLS13ExportKeyingMaterial(kTLSAES256GCMSHA384, secret, "EXPORTER-a", std::nullopt,
                                        255 * 48)
                  .ok());
  for (std::size_t len : {std::size_t{255 * 48 + 1}, std::size_t{1} << 62, ~std::size_t{0}}) {
    EXPECT_FALSE(
        TLS13ExportKeyingMaterial(kTLSAES256GCMSHA384, secret, "EXPORTER-a", std::nullopt, len)
            .ok())
        << len;
    EXPECT_FALSE(HKDFExpandLabel(kTLSAES256GCMSHA384, secret, "key", "", len).ok()) << len;
  }
}

}  // namespace
}  // namespace qv::platform::tls
