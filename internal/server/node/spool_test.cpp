#include "internal/server/node/spool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <filesystem>
#include <map>
#include <set>
#include <fstream>
#include <future>
#include <thread>
#include <sstream>

#include "internal/platform/json/json.h"
#include "internal/server/node/testutil_test.h"

namespace qv::node {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::WriteFile;
fs::path SpoolTestDir() { return testutil::TestDir("spool"); }
using clusterproto::UsageReport;
using clusterproto::UsageRow;
using clusterproto::UsageSkip;

std::vector<spoolRecord> Records(const fs::path& p) {
  std::vector<spoolRecord> out;
  std::string data = ReadFile(p);
  size_t at = 0;
  while (at < data.size()) {
    size_t lf = data.find('\n', at);
    EXPECT_NE(lf, std::string::npos) << "unfinished line";
    if (lf == std::string::npos) break;
    auto r = decodeSpoolLine(std::string_view(data).substr(at, lf - at));
    EXPECT_TRUE(r.has_value()) << data.substr(at, lf - at);
    if (r) out.push_back(*r);
    at = lf + 1;
  }
  return out;
}

std::vector<std::string> Kinds(const fs::path& p) {
  std::vector<std::string> k;
  for (auto& r : Records(p)) k.push_back(r.T);
  return k;
}

struct Env {
  fs::path dir = SpoolTestDir();
  fs::path file = dir / "usage.log";
  FakeClock clock{Time::FromUnix(1750000000)};
  log::Logger log;
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  SpoolFileOps ops;

  Env() { log = log::Logger(sink, log::Options{}); }
  SpoolOptions Opts() {
    SpoolOptions o;
    o.clock = &clock;
    o.log = log;
    o.ops = ops;
    return o;
  }
  std::shared_ptr<Spool> Open() {
    auto s = OpenSpool(dir.string(), Opts());
    EXPECT_TRUE(s.ok()) << s.error();
    return s.ok() ? *s : nullptr;
  }
};

records::UsageDay Row(int64_t user, std::string day, int64_t in, int64_t out = 0, int64_t req = 0) {
  return records::UsageDay{user, std::move(day), in, out, req};
}

TEST(SpoolLineTest, ChecksumOfTheInstructionAndOfTheTableAgree) {
  EXPECT_EQ(crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(crc32cTable("123456789"), 0xE3069283u);
  EXPECT_EQ(crc32c(""), 0u);
  std::string data(300, '\0');
  uint32_t x = 12345;
  for (char& c : data) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  // Every length around the 8-byte steps, from every alignment.
  for (size_t off = 0; off < 8; ++off)
    for (size_t n = 0; off + n <= data.size(); n += n < 40 ? 1 : 37)
      ASSERT_EQ(crc32c(std::string_view(data).substr(off, n)),
                crc32cTable(std::string_view(data).substr(off, n)))
          << off << " " << n;
}

TEST(SpoolLineTest, Format) {
  auto line = encodeSpoolLine("epoch", "", 0, 0, 0, 0, 0, nullptr);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, fmt::format("{{\"t\":\"epoch\"}}\t{:08x}\n", crc32c("{\"t\":\"epoch\"}")));
  std::vector<UsageRow> rows{{7, "2025-01-02", 0, 0, 0}};
  line = encodeSpoolLine("seal", "e1", 3, 4, 5, 6, 7, &rows);
  ASSERT_TRUE(line.ok());
  std::string body = line->substr(0, line->find('\t'));
  EXPECT_EQ(body,
            "{\"t\":\"seal\",\"epoch\":\"e1\",\"seq\":3,\"next_seq\":4,\"at\":5,\"from\":6,\"to\":7,"
            "\"rows\":[{\"user_id\":7,\"day\":\"2025-01-02\",\"bytes_in\":0,\"bytes_out\":0,"
            "\"requests\":0}]}");
  auto back = decodeSpoolLine(std::string_view(*line).substr(0, line->size() - 1));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Rows, rows);
  EXPECT_EQ(back->NextSeq, 4u);

  // Bad lines: upper-case checksum, 7 or 9 bytes after the TAB, unknown kinds, no TAB.
  auto crcOf = [](std::string_view b) { return fmt::format("{:08x}", crc32c(b)); };
  std::string up = crcOf("{\"t\":\"ack\"}");
  for (char& c : up) c = static_cast<char>(std::toupper(c));
  bool has_letter = up.find_first_of("ABCDEF") != std::string::npos;
  std::vector<std::string> bad = {
      "{\"t\":\"seal \"}\t" + crcOf("{\"t\":\"seal \"}"),
      "{\"t\":\"Seal\"}\t" + crcOf("{\"t\":\"Seal\"}"),
      "{\"t\":\"ack\"}\t" + crcOf("{\"t\":\"ack\"}").substr(1),
      "{\"t\":\"ack\"}\t" + crcOf("{\"t\":\"ack\"}") + "0",
      "{\"t\":\"ack\"}" + crcOf("{\"t\":\"ack\"}"),
      "[1]\t" + crcOf("[1]"),
      "{\"t\":\"ack\",\"seq\":\"x\"}\t" + crcOf("{\"t\":\"ack\",\"seq\":\"x\"}"),
  };
  if (has_letter) bad.push_back("{\"t\":\"ack\"}\t" + up);
  for (const auto& b : bad) EXPECT_FALSE(decodeSpoolLine(b).has_value()) << b;
  EXPECT_TRUE(decodeSpoolLine("{\"t\":\"ack\"}\t" + crcOf("{\"t\":\"ack\"}")).has_value());
}

TEST(SpoolTest, FreshOpenWritesOneEpochRecord) {
  Env env;
  auto s = env.Open();
  auto recs = Records(env.file);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].T, "epoch");
  EXPECT_EQ(recs[0].NextSeq, 1u);
  EXPECT_EQ(recs[0].Epoch, s->CurrentEpoch());
  EXPECT_EQ(recs[0].Epoch.size(), 32u);
  EXPECT_EQ(fs::status(env.file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto eps = s->Epochs();
  ASSERT_EQ(eps.size(), 1u);
  EXPECT_EQ(eps[0], (clusterproto::SpoolEpoch{s->CurrentEpoch(), 1, 0, 1}));
  EXPECT_EQ(s->Size(), static_cast<int64_t>(fs::file_size(env.file)));
  EXPECT_FALSE(s->Close());
  EXPECT_FALSE(s->Close());
  EXPECT_GT(s->Size(), 0);
  EXPECT_EQ(s->Add({Row(1, "2025-01-01", 5)}, env.clock.Now()).Message(),
            "node: usage spool is closed");
  EXPECT_EQ(s->Compact().Message(), "node: usage spool is closed");

  // A second opening keeps the first epoch and makes a new one current.
  auto s2 = env.Open();
  EXPECT_NE(s2->CurrentEpoch(), recs[0].Epoch);
  EXPECT_EQ(Kinds(env.file), (std::vector<std::string>{"epoch", "epoch"}));
}

TEST(SpoolTest, AddFiltersAndSums) {
  Env env;
  auto s = env.Open();
  auto size0 = fs::file_size(env.file);
  EXPECT_FALSE(s->Add({Row(0, "2025-01-01", 5), Row(3, "", 5), Row(3, "2025-01-01", -1),
                       Row(3, "2025-01-01", 0, 0, 0)},
                      env.clock.Now()));
  EXPECT_EQ(fs::file_size(env.file), size0);
  EXPECT_FALSE(
      s->Add({Row(3, "2025-01-01", 10, 1, 1), Row(4, "2025-01-01", -5, 1)}, env.clock.Now()));
  auto recs = Records(env.file);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].T, "add");
  EXPECT_EQ(recs[1].Rows, (std::vector<UsageRow>{{3, "2025-01-01", 10, 1, 1}}));
  EXPECT_EQ(recs[1].At, 1750000000000);
  EXPECT_FALSE(s->Add({Row(3, "2025-01-01", 5, 2, 0)}, env.clock.Now()));
  EXPECT_EQ(s->PendingRows(), 1);
  EXPECT_EQ(s->Unreported(3, "2025-01", nullptr), std::make_pair(int64_t{15}, int64_t{3}));
}

TEST(SpoolTest, SealBatchesAcksAndSkips) {
  Env env;
  auto s = env.Open();
  std::vector<records::UsageDay> rows;
  for (int i = 12000; i >= 1; --i) rows.push_back(Row(i, "2025-02-01", 1));
  ASSERT_FALSE(s->Add(rows, env.clock.Now()));
  env.clock.Advance(std::chrono::seconds(10));
  ASSERT_FALSE(s->Add({Row(1, "2025-02-02", 1)}, env.clock.Now()));
  auto [n, err] = s->Seal(0);
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(n, 3);
  auto recs = Records(env.file);
  ASSERT_EQ(recs.size(), 6u);
  std::vector<size_t> sizes;
  for (size_t i = 3; i < 6; ++i) {
    EXPECT_EQ(recs[i].Seq, i - 2);
    EXPECT_EQ(recs[i].From, 1750000000000);
    EXPECT_EQ(recs[i].To, 1750000010000);
    sizes.push_back(recs[i].Rows.size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{5000, 5000, 2001}));
  EXPECT_EQ(recs[3].Rows[0], (UsageRow{1, "2025-02-01", 1, 0, 0}));
  EXPECT_EQ(recs[3].Rows[1], (UsageRow{1, "2025-02-02", 1, 0, 0}));
  EXPECT_EQ(recs[3].Rows[2].UserID, 2);
  EXPECT_EQ(s->Unacked(), 3);
  EXPECT_EQ(s->PendingRows(), 0);

  // Budget: with 3 unacknowledged, Seal(8) makes at most 5; with 8 none.
  std::string e = s->CurrentEpoch();
  for (int i = 0; i < 7; ++i) {
    std::vector<records::UsageDay> more;
    for (int u = 1; u <= 5001; ++u) more.push_back(Row(u, "2025-02-0" + std::to_string(3 + i), 1));
    ASSERT_FALSE(s->Add(more, env.clock.Now()));
  }
  auto [m, err2] = s->Seal(8);
  ASSERT_FALSE(err2);
  EXPECT_EQ(m, 5);
  EXPECT_EQ(s->Unacked(), 8);
  EXPECT_EQ(s->Seal(8).first, 0);
  EXPECT_GT(s->PendingRows(), 0);

  auto b = s->NextBatch();
  ASSERT_TRUE(std::holds_alternative<UsageReport>(b));
  EXPECT_EQ(std::get<UsageReport>(b).Seq, 1u);
  EXPECT_EQ(std::get<UsageReport>(b).From, Time::FromUnix(1750000000));
  EXPECT_EQ(std::get<UsageReport>(b).To, Time::FromUnix(1750000010));
  ASSERT_FALSE(s->Ack(e, 2));
  EXPECT_EQ(std::get<UsageReport>(s->NextBatch()).Seq, 3u);
  EXPECT_EQ(s->Unacked(), 6);
  // Same acked, seals agree: nothing written.
  auto sz = fs::file_size(env.file);
  EXPECT_FALSE(s->Ack(e, 2));
  EXPECT_FALSE(s->Ack("no-such-epoch", 9));
  EXPECT_EQ(fs::file_size(env.file), sz);
  // A lower number makes seals unacknowledged again.
  ASSERT_FALSE(s->Ack(e, 1));
  EXPECT_EQ(s->Unacked(), 7);
  EXPECT_EQ(std::get<UsageReport>(s->NextBatch()).Seq, 2u);
  ASSERT_FALSE(s->Ack(e, 8));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(s->NextBatch()));
}

TEST(SpoolTest, SkipsForBatchesNoLongerRetained) {
  Env env;
  std::string ep = "0123456789abcdef0123456789abcdef";
  std::string data;
  std::vector<UsageRow> rows{{1, "2025-01-01", 1, 0, 0}};
  for (auto l : {*encodeSpoolLine("epoch", ep, 0, 1, 1, 0, 0, nullptr),
                 *encodeSpoolLine("seal", ep, 5, 0, 1, 1, 1, &rows),
                 *encodeSpoolLine("seal", ep, 6, 0, 1, 1, 1, &rows),
                 *encodeSpoolLine("ack", ep, 3, 0, 1, 0, 0, nullptr),
                 *encodeSpoolLine("epoch", "f" + ep.substr(1), 0, 10, 1, 0, 0, nullptr),
                 *encodeSpoolLine("ack", "f" + ep.substr(1), 7, 0, 1, 0, 0, nullptr)})
    data += l;
  WriteFile(env.file, data);
  auto s = env.Open();
  auto b = s->NextBatch();
  ASSERT_TRUE(std::holds_alternative<UsageSkip>(b));
  EXPECT_EQ(std::get<UsageSkip>(b),
            (UsageSkip{ep, 4, "batches no longer retained on the node"}));
  ASSERT_FALSE(s->Ack(ep, 4));
  EXPECT_EQ(std::get<UsageReport>(s->NextBatch()).Seq, 5u);
  ASSERT_FALSE(s->Ack(ep, 6));
  b = s->NextBatch();
  ASSERT_TRUE(std::holds_alternative<UsageSkip>(b));
  EXPECT_EQ(std::get<UsageSkip>(b).Epoch, "f" + ep.substr(1));
  EXPECT_EQ(std::get<UsageSkip>(b).ToSeq, 9u);

  // Reading back an "ack" of an unknown epoch creates it with acked 5 and nextSeq 6.
  Env env2;
  WriteFile(env2.file, *encodeSpoolLine("ack", ep, 5, 0, 1, 0, 0, nullptr));
  auto s2 = env2.Open();
  std::string dump = s2->DebugDump();
  EXPECT_NE(dump.find("epoch " + ep + " next=6 acked=5\n"), std::string::npos) << dump;
}

TEST(SpoolTest, UnreportedWithAsOf) {
  Env env;
  std::string ep = "0123456789abcdef0123456789abcdef";
  std::vector<UsageRow> r4{{9, "2025-03-31", 300, 0, 1}, {9, "2025-04-01", 7, 7, 1}};
  std::vector<UsageRow> r5{{9, "2025-03-02", 50, 60, 1}, {0, "2025-03-02", 50, 60, 1}};
  WriteFile(env.file, *encodeSpoolLine("epoch", ep, 0, 1, 1, 0, 0, nullptr) +
                          *encodeSpoolLine("seal", ep, 4, 0, 1, 1, 1, &r4) +
                          *encodeSpoolLine("seal", ep, 5, 0, 1, 1, 1, &r5));
  auto s = env.Open();
  ASSERT_FALSE(s->Add({Row(9, "2025-03-05", 1000, 2000, 1)}, env.clock.Now()));
  std::map<std::string, uint64_t> as_of{{ep, 4}};
  EXPECT_EQ(s->Unreported(9, "2025-03", &as_of), std::make_pair(int64_t{1050}, int64_t{2060}));
  EXPECT_EQ(s->Unreported(9, "2025-03", nullptr), std::make_pair(int64_t{1350}, int64_t{2060}));
  EXPECT_EQ(s->Unreported(9, "2025-04", nullptr), std::make_pair(int64_t{7}, int64_t{7}));
  EXPECT_EQ(s->Unreported(0, "2025-03", nullptr), std::make_pair(int64_t{0}, int64_t{0}));
  std::string dump = s->DebugDump();
  // Two months for seal 4; the user-0 row of seal 5 has no reference.
  EXPECT_NE(dump.find("users=9\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find(ep + "/4/2025-03/300/0 " + ep + "/4/2025-04/7/7 " + ep + "/5/2025-03/50/60"),
            std::string::npos)
      << dump;
}

TEST(SpoolTest, ReplayCutsBadTails) {
  struct Case {
    std::string name;
    int bad_line;  // 0: none
    bool trailing;
    bool report;
  };
  std::string ep = "0123456789abcdef0123456789abcdef";
  std::vector<UsageRow> rows{{1, "2025-01-01", 1, 0, 0}};
  std::string l1 = *encodeSpoolLine("epoch", ep, 0, 1, 1, 0, 0, nullptr);
  std::string l2 = *encodeSpoolLine("add", "", 0, 0, 5, 0, 0, &rows);
  std::string l3 = *encodeSpoolLine("add", "", 0, 0, 6, 0, 0, &rows);
  std::string bad3 = l3;
  bad3[bad3.size() - 2] = bad3[bad3.size() - 2] == '0' ? '1' : '0';
  // A damaged line inside the file: SpoolDamageTest.
  for (Case c : {Case{"unfinished", 0, true, false}, Case{"last", 3, false, false}}) {
    SCOPED_TRACE(c.name);
    Env env;
    std::string data = l1 + l2;
    if (c.name == "unfinished") data += l3.substr(0, 20);
    if (c.name == "last") data += bad3;
    WriteFile(env.file, data);
    auto s = env.Open();
    auto recs = Records(env.file);
    // epoch, add, then the leftover pending usage sealed into ep, then the new epoch.
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[2].T, "seal");
    EXPECT_EQ(recs[2].Epoch, ep);
    EXPECT_EQ(recs[2].Seq, 1u);
    EXPECT_EQ(recs[2].Rows[0].BytesIn, 1);
    EXPECT_EQ(recs[3].T, "epoch");
    std::string want = c.report ? "usage spool corrupted at line 3; later records were dropped" : "";
    EXPECT_EQ(s->Err(), want);
    EXPECT_EQ(env.sink->Contents().find("usage spool is corrupted") != std::string::npos, c.report);
    if (c.report) {
      env.clock.Advance(std::chrono::minutes(61));
      EXPECT_EQ(s->Err(), "");
    }
  }
}

TEST(SpoolTest, AnomalousAckMovesToANewEpoch) {
  Env env;
  auto s = env.Open();
  std::string old = s->CurrentEpoch();
  ASSERT_FALSE(s->Add({Row(1, "2025-01-01", 5)}, env.clock.Now()));
  ASSERT_EQ(s->Seal(0).first, 1);
  ASSERT_FALSE(s->Add({Row(1, "2025-01-01", 6)}, env.clock.Now()));
  auto n0 = Records(env.file).size();
  ASSERT_FALSE(s->Ack(old, 4));
  EXPECT_NE(s->CurrentEpoch(), old);
  auto recs = Records(env.file);
  ASSERT_EQ(recs.size(), n0 + 2);
  EXPECT_EQ(recs[n0].T, "epoch");
  EXPECT_EQ(recs[n0].Epoch, s->CurrentEpoch());
  EXPECT_EQ(recs[n0 + 1].T, "ack");
  EXPECT_EQ(recs[n0 + 1].Seq, 4u);
  EXPECT_EQ(s->Unacked(), 0);
  EXPECT_NE(s->DebugDump().find("epoch " + old + " next=5 acked=4\n"), std::string::npos);
  EXPECT_EQ(s->Err(),
            "usage spool: the control server acknowledged seq 4 of the current epoch, which only "
            "reached 1; another copy of this node (VM snapshot revert or clone?) used the same "
            "epoch. Usage moved to a new epoch.");
  ASSERT_EQ(s->Seal(0).first, 1);
  auto b = s->NextBatch();
  ASSERT_TRUE(std::holds_alternative<UsageReport>(b));
  EXPECT_EQ(std::get<UsageReport>(b).Epoch, s->CurrentEpoch());
  EXPECT_EQ(std::get<UsageReport>(b).Seq, 1u);
}

TEST(SpoolTest, SequenceNumbersRunOutAfterTwoToThe53) {
  Env env;
  std::string ep = "0123456789abcdef0123456789abcdef";
  std::vector<UsageRow> rows{{1, "2025-01-01", 1, 0, 0}};
  WriteFile(env.file, *encodeSpoolLine("epoch", ep, 0, kMaxSeq, 1, 0, 0, nullptr) +
                          *encodeSpoolLine("add", "", 0, 0, 5, 0, 0, &rows));
  auto s = env.Open();  // seals the leftover row as 2^53
  auto recs = Records(env.file);
  ASSERT_EQ(recs[2].T, "seal");
  EXPECT_EQ(recs[2].Seq, kMaxSeq);

  Env env2;
  WriteFile(env2.file, *encodeSpoolLine("epoch", ep, 0, kMaxSeq + 1, 1, 0, 0, nullptr) +
                           *encodeSpoolLine("add", "", 0, 0, 5, 0, 0, &rows));
  auto r = OpenSpool(env2.dir.string(), env2.Opts());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "node: seal usage left by the previous process: node: usage sequence numbers exhausted "
            "for this epoch");
}

// ---- Faults through the hooks ----------------------------------------------

TEST(SpoolFaultTest, WriteAndSyncFailuresKeepWholeLines) {
  struct Case {
    std::string name;
    bool short_write;
    bool fail_write;
    bool fail_sync;
    bool fail_truncate;
    std::string want;
  };
  for (const Case& c : {
           Case{"sync", false, false, true, false, "node: write usage spool: sync {}: Input/output error"},
           Case{"short", true, false, false, false, "node: write usage spool: short write"},
           Case{"write", false, true, false, false,
                "node: write usage spool: write {}: No space left on device"},
           Case{"sync+truncate", false, false, true, true,
                "node: write usage spool: sync {}: Input/output error"},
       }) {
    SCOPED_TRACE(c.name);
    Env env;
    std::atomic<bool> armed{false}, trunc_armed{false};
    int eintr = 1;
    env.ops.write = [&](int fd, const void* p, size_t n) -> ssize_t {
      if (eintr-- > 0) {
        errno = EINTR;
        return -1;
      }
      if (!armed) return ::write(fd, p, n);
      if (c.fail_write) {
        errno = ENOSPC;
        return -1;
      }
      if (c.short_write) return ::write(fd, p, n / 2);
      return ::write(fd, p, n);
    };
    env.ops.sync = [&](int fd) {
      if (armed && c.fail_sync) {
        errno = EIO;
        return -1;
      }
      return ::fsync(fd);
    };
    env.ops.truncate = [&](int fd, int64_t len) {
      if (trunc_armed) {
        errno = EIO;
        return -1;
      }
      return ::ftruncate(fd, len);
    };
    auto s = env.Open();
    ASSERT_FALSE(s->Add({Row(1, "2025-01-01", 5)}, env.clock.Now()));
    std::string dump = s->DebugDump();
    int64_t size = s->Size();
    armed = true;
    trunc_armed = c.fail_truncate;
    Error e = s->Add({Row(2, "2025-01-01", 5)}, env.clock.Now());
    std::string want = fmt::format(fmt::runtime(c.want), env.file.string());
    EXPECT_EQ(e.Message(), want);
    EXPECT_EQ(s->Err(), want);
    EXPECT_EQ(s->DebugDump(), dump);
    EXPECT_EQ(s->Size(), size);
    auto [made, serr] = s->Seal(0);
    EXPECT_TRUE(serr);
    EXPECT_EQ(made, 0);
    EXPECT_EQ(s->DebugDump(), dump);
    armed = false;
    trunc_armed = false;
    if (!c.fail_truncate) {
      EXPECT_EQ(static_cast<int64_t>(fs::file_size(env.file)), size);
      EXPECT_EQ(Records(env.file).size(), 2u);
    }
    // The next append succeeds (after a rewrite when the cut failed) and
    // clears the error; the file holds whole lines only.
    ASSERT_FALSE(s->Add({Row(2, "2025-01-01", 5)}, env.clock.Now()));
    EXPECT_EQ(s->Err(), "");
    auto kinds = Kinds(env.file);
    EXPECT_EQ(kinds.back(), "add");
    EXPECT_EQ(s->Size(), static_cast<int64_t>(fs::file_size(env.file)));
    std::string before = s->DebugDump();
    s.reset();
    auto again = env.Open();
    ASSERT_TRUE(again);
    // Read back: the previous epoch got the two pending rows sealed.
    EXPECT_EQ(again->Unacked(), 1);
    EXPECT_EQ(again->Unreported(1, "2025-01", nullptr).first, 5);
    EXPECT_EQ(again->Unreported(2, "2025-01", nullptr).first, 5);
  }
}

TEST(SpoolFaultTest, BrokenSpoolThatCannotBeRewrittenRefusesAppends) {
  Env env;
  bool fail_trunc = false, fail_tmp = false;
  env.ops.truncate = [&](int fd, int64_t len) {
    if (fail_trunc) {
      errno = EIO;
      return -1;
    }
    return ::ftruncate(fd, len);
  };
  env.ops.sync = [&](int fd) {
    if (fail_trunc || fail_tmp) {
      errno = EIO;
      return -1;
    }
    return ::fsync(fd);
  };
  auto s = env.Open();
  fail_trunc = true;
  EXPECT_TRUE(s->Add({Row(1, "2025-01-01", 5)}, env.clock.Now()));
  fail_trunc = false;
  fail_tmp = true;  // the rewrite's temporary file cannot be synced
  Error e = s->Add({Row(1, "2025-01-01", 5)}, env.clock.Now());
  EXPECT_EQ(e.Message(), "node: usage spool: node: compact usage spool: sync " + env.file.string() +
                             ".tmp: Input/output error");
  EXPECT_FALSE(fs::exists(env.file.string() + ".tmp"));
  EXPECT_EQ(s->PendingRows(), 0);
  fail_tmp = false;
  ASSERT_FALSE(s->Add({Row(1, "2025-01-01", 5)}, env.clock.Now()));
  EXPECT_EQ(Kinds(env.file), (std::vector<std::string>{"epoch", "add"}));
}

TEST(SpoolFaultTest, OpeningWithAnUncuttableTailRewritesFirst) {
  Env env;
  std::string ep = "0123456789abcdef0123456789abcdef";
  WriteFile(env.file, *encodeSpoolLine("epoch", ep, 0, 1, 1, 0, 0, nullptr) + "garbage\n");
  bool fail = true;
  env.ops.truncate = [&](int fd, int64_t len) {
    if (fail) {
      errno = EPERM;
      return -1;
    }
    return ::ftruncate(fd, len);
  };
  auto s = env.Open();
  ASSERT_TRUE(s);
  // The first append (the new epoch's record) rewrote the file first: the
  // rewrite holds the new epoch (already made) and the file's last named
  // epoch, and the append then names the new one last.
  auto recs = Records(env.file);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[1].Epoch, ep);
  EXPECT_EQ(recs[2].Epoch, s->CurrentEpoch());
  EXPECT_EQ(s->Err(), "");  // a torn last line is no corruption
}

TEST(SpoolFaultTest, RenameAndReopenFailures) {
  Env env;
  bool fail_rename = false;
  int fail_open = 0;  // fail the next n append opens
  env.ops.rename = [&](const char* a, const char* b) {
    if (fail_rename) {
      errno = EXDEV;
      return -1;
    }
    return ::rename(a, b);
  };
  env.ops.open = [&](const char* p, int flags, mode_t mode) {
    if ((flags & O_APPEND) && fail_open > 0) {
      --fail_open;
      errno = EMFILE;
      return -1;
    }
    return ::open(p, flags, mode);
  };
  auto s = env.Open();
  ASSERT_FALSE(s->Add({Row(1, "2025-01-01", 5)}, env.clock.Now()));
  std::string dump = s->DebugDump();
  std::string old = ReadFile(env.file);

  fail_rename = true;
  Error e = s->Compact();
  EXPECT_EQ(e.Message(), "node: compact usage spool: rename " + env.file.string() + ".tmp " +
                             env.file.string() + ": Invalid cross-device link");
  EXPECT_EQ(ReadFile(env.file), old);
  EXPECT_FALSE(fs::exists(env.file.string() + ".tmp"));
  EXPECT_EQ(s->DebugDump(), dump);
  fail_rename = false;
  ASSERT_FALSE(s->Add({Row(1, "2025-01-01", 1)}, env.clock.Now()));  // the reopened handle works
  EXPECT_EQ(s->Err(), "");

  // Rename fails and the reopen too: no handle; the next append fails and marks broken.
  fail_rename = true;
  fail_open = 1;
  EXPECT_TRUE(s->Compact());
  fail_rename = false;
  e = s->Add({Row(1, "2025-01-01", 1)}, env.clock.Now());
  EXPECT_EQ(e.Message(), "node: write usage spool: write " + env.file.string() +
                             ": the file is not open");
  // Broken now: the next append rewrites the file and reopens it.
  ASSERT_FALSE(s->Add({Row(1, "2025-01-01", 1)}, env.clock.Now()));
  EXPECT_EQ(s->Unreported(1, "2025-01", nullptr).first, 7);

  // The new file cannot be reopened after the rename.
  fail_open = 1;
  e = s->Compact();
  EXPECT_EQ(e.Message(), "node: reopen usage spool: open " + env.file.string() +
                             ": Too many open files");
  ASSERT_FALSE(s->Add({Row(1, "2025-01-01", 1)}, env.clock.Now()));
  auto again_dump = s->DebugDump();
  s.reset();
  auto back = env.Open();
  EXPECT_EQ(back->Unreported(1, "2025-01", nullptr).first, 8);
  EXPECT_EQ(back->Unacked(), 1);
  (void)again_dump;
}

// ---- Size limits -----------------------------------------------------------

// A day text that makes the line of one row exactly `length` bytes long.
std::string PaddedDay(std::string_view kind, const std::string& epoch, uint64_t seq, int64_t at,
                      int64_t user, int64_t length) {
  std::vector<UsageRow> rows{{user, "x", 5, 0, 0}};
  int64_t base =
      static_cast<int64_t>(encodeSpoolLine(kind, epoch, seq, 0, at, 0, 0, &rows)->size()) - 1;
  return std::string(static_cast<size_t>(length - base), 'x');
}

std::string OneRowLine(std::string_view kind, const std::string& epoch, uint64_t seq, int64_t at,
                       int64_t user, const std::string& day) {
  std::vector<UsageRow> rows{{user, day, 5, 0, 0}};
  return *encodeSpoolLine(kind, epoch, seq, 0, at, 0, 0, &rows);
}

TEST(SpoolLimitTest, ExactlySixtyFourMiBPassesOneMoreByteFails) {
  Env env;
  std::string ep = "0123456789abcdef0123456789abcdef";
  int64_t at = env.clock.Now().Unix() * 1000;
  // Unacknowledged seals that no compaction can shrink, about 62 MiB.
  std::string data = *encodeSpoolLine("epoch", ep, 0, 1, at, 0, 0, nullptr);
  for (int i = 1; i <= 62; ++i) data += OneRowLine("seal", ep, i, at, i, std::string(1 << 20, 'd'));
  WriteFile(env.file, data);
  data.clear();
  auto s = env.Open();
  ASSERT_TRUE(s);
  int64_t room = kSpoolMaxBytes - s->Size();
  ASSERT_GT(room, 1000);
  std::string dump = s->DebugDump();
  Error e = s->Add({Row(1, PaddedDay("add", "", 0, at, 1, room + 1), 5)}, env.clock.Now());
  EXPECT_TRUE(Is(e, ErrSpoolFull));
  EXPECT_EQ(e.Message(), "node: the usage spool is full (64 MiB)");
  EXPECT_EQ(s->Err(), "node: the usage spool is full (64 MiB)");
  EXPECT_EQ(s->DebugDump(), dump);
  ASSERT_FALSE(s->Add({Row(1, PaddedDay("add", "", 0, at, 1, room), 5)}, env.clock.Now()));
  EXPECT_EQ(s->Size(), kSpoolMaxBytes);
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(env.file)), kSpoolMaxBytes);
  EXPECT_EQ(s->Err(), "");
}

TEST(SpoolLimitTest, OversizedCompactionKeepsTheOldFileAndHandle) {
  Env env;
  // Acknowledged seals in retention are rewritten as a seal and an ack
  // each; with a long epoch ID that doubles the file, past 64 MiB.
  std::string ep(256 << 10, 'e');
  int64_t at = env.clock.Now().Unix() * 1000;
  std::string data;
  for (int i = 1; i <= 150; ++i) data += OneRowLine("seal", ep, i, at, i, "2025-01-01");
  data += *encodeSpoolLine("ack", ep, 150, 0, at, 0, 0, nullptr);
  WriteFile(env.file, data);
  auto s = env.Open();  // its own compaction fails as well, and opening goes on
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Err(), "");
  std::string before = ReadFile(env.file);
  Error e = s->Compact();
  EXPECT_TRUE(Is(e, ErrSpoolFull));
  EXPECT_EQ(e.Message(), "node: the usage spool is full: 75 MiB of unacknowledged usage");
  EXPECT_EQ(s->Err(), e.Message());
  EXPECT_EQ(ReadFile(env.file), before);
  ASSERT_FALSE(s->Add({Row(1, "2025-01-01", 5)}, env.clock.Now()));
  EXPECT_EQ(ReadFile(env.file).substr(0, before.size()), before);
  EXPECT_EQ(Kinds(env.file).back(), "add");
}

// A compaction that fails leaves the file as it is and the spool working,
// so the log is the only place it shows: at the opening of a large file and
// at an append into a file that has grown past its last compaction.
TEST(SpoolFaultTest, FailedCompactionsAreLogged) {
  Env env;
  env.ops.rename = [](const char*, const char*) {
    errno = EXDEV;
    return -1;
  };
  std::string ep = "0123456789abcdef0123456789abcdef";
  int64_t at = env.clock.Now().Unix() * 1000;
  std::string data = *encodeSpoolLine("epoch", ep, 0, 1, at, 0, 0, nullptr);
  for (int i = 1; i <= 9; ++i) data += OneRowLine("seal", ep, i, at, i, std::string(1 << 20, 'd'));
  WriteFile(env.file, data);
  auto s = env.Open();
  ASSERT_TRUE(s);
  const std::string cause = "err=\"node: compact usage spool: rename ";
  std::string logged = env.sink->Contents();
  EXPECT_NE(logged.find("level=WARN msg=\"node: usage spool compaction at opening failed; the "
                        "file stays as it was\" " + cause),
            std::string::npos)
      << logged;
  // 2 MiB more than the opening left, then one more append.
  ASSERT_FALSE(s->Add({Row(1, std::string((2 << 20) + 4096, 'd'), 5)}, env.clock.Now()));
  ASSERT_FALSE(s->Add({Row(2, "2025-01-01", 5)}, env.clock.Now()));
  logged = env.sink->Contents();
  EXPECT_NE(logged.find("level=WARN msg=\"node: usage spool compaction failed; appending "
                        "anyway\" " + cause),
            std::string::npos)
      << logged;
  EXPECT_EQ(s->Unreported(2, "2025-01", nullptr).first, 5);
}

TEST(SpoolLimitTest, NearlyFullFileWithExpiredSealsOpens) {
  Env env;
  std::string ep = "0123456789abcdef0123456789abcdef";
  int64_t old = (env.clock.Now() - std::chrono::hours(2)).Unix() * 1000;
  std::string data = *encodeSpoolLine("epoch", ep, 0, 1, old, 0, 0, nullptr);
  for (int i = 1; i <= 62; ++i) data += OneRowLine("seal", ep, i, old, i, std::string(1 << 20, 'd'));
  std::string ack = *encodeSpoolLine("ack", ep, 63, 0, old, 0, 0, nullptr);
  int64_t last = kSpoolMaxBytes - 10 - static_cast<int64_t>(data.size() + ack.size());
  data += OneRowLine("seal", ep, 63, old, 63, PaddedDay("seal", ep, 63, old, 63, last));
  data += ack;
  ASSERT_EQ(static_cast<int64_t>(data.size()), kSpoolMaxBytes - 10);
  WriteFile(env.file, data);
  data.clear();
  auto s = env.Open();
  ASSERT_TRUE(s);
  EXPECT_LT(s->Size(), 1000);
  EXPECT_EQ(s->Epochs().size(), 1u);  // the old epoch is fully acknowledged and empty
  auto recs = Records(env.file);
  ASSERT_GE(recs.size(), 2u);
  EXPECT_EQ(recs.back().Epoch, s->CurrentEpoch());
  EXPECT_EQ(s->Unreported(5, std::string(7, 'd'), nullptr).first, 0);
}

// ---- Compaction --------------------------------------------------------------

TEST(SpoolCompactTest, RewriteReadsBackToTheSameModel) {
  Env env;
  env.ops.open = nullptr;
  auto s = env.Open();
  std::string e1 = s->CurrentEpoch();
  for (int round = 0; round < 4; ++round) {
    std::vector<records::UsageDay> rows;
    for (int u = 1; u <= 30; ++u) rows.push_back(Row(u, fmt::format("2025-0{}-2{}", 1 + round % 2, u % 10), u, 2 * u, 1));
    ASSERT_FALSE(s->Add(rows, env.clock.Now()));
    env.clock.Advance(std::chrono::seconds(10));
    ASSERT_FALSE(s->Seal(0).second);
  }
  ASSERT_FALSE(s->Ack(e1, 2));
  env.clock.Advance(std::chrono::minutes(30));
  ASSERT_FALSE(s->Ack(e1, 3));
  ASSERT_FALSE(s->Add({Row(40, "2025-02-01", 5), Row(2, "2025-01-21", 1, 1, 1)}, env.clock.Now()));
  env.clock.Advance(std::chrono::minutes(31));  // seals 1 and 2 now expired, 3 retained, 4 unacked
  std::string before = ReadFile(env.file);
  ASSERT_FALSE(s->Compact());
  std::string dump = s->DebugDump();
  auto kinds = Kinds(env.file);
  EXPECT_EQ(kinds, (std::vector<std::string>{"epoch", "seal", "ack", "seal", "add"}))
      << ReadFile(env.file);
  auto recs = Records(env.file);
  EXPECT_EQ(recs[1].Seq, 3u);
  EXPECT_EQ(recs[3].Seq, 4u);
  EXPECT_EQ(recs[4].Rows.front().UserID, 2);  // pending sorted by user, then day
  EXPECT_EQ(recs[4].Rows.back().UserID, 40);
  EXPECT_EQ(s->Size(), static_cast<int64_t>(fs::file_size(env.file)));
  ASSERT_FALSE(s->Close());

  // Read back: the same model, apart from the new current epoch and the
  // leftover pending rows that the opening seals into e1.
  SpoolOptions o = env.Opts();
  auto t = OpenSpool(env.dir.string(), o);
  ASSERT_TRUE(t.ok());
  std::string back = (*t)->DebugDump();
  EXPECT_NE(back.find("epoch " + e1 + " next=6 acked=3\n"), std::string::npos) << back;
  EXPECT_EQ((*t)->Unreported(40, "2025-02", nullptr).first, 5);
  // Compaction twice in a row: only "at" members differ.
  ASSERT_FALSE((*t)->Compact());
  std::string a = ReadFile(env.file);
  env.clock.Advance(std::chrono::seconds(1));
  ASSERT_FALSE((*t)->Compact());
  std::string b = ReadFile(env.file);
  EXPECT_EQ(a.size(), b.size());
  EXPECT_NE(a, b);
  (void)before;
  (void)dump;
}

TEST(SpoolCompactTest, DumpsMatchAfterReopeningWithoutLeftovers) {
  Env env;
  auto s = env.Open();
  std::string e1 = s->CurrentEpoch();
  for (int round = 0; round < 3; ++round) {
    std::vector<records::UsageDay> rows;
    for (int u = 1; u <= 12; ++u) rows.push_back(Row(u, fmt::format("2025-03-{:02}", 27 + round), u, u, 1));
    ASSERT_FALSE(s->Add(rows, env.clock.Now()));
    ASSERT_FALSE(s->Seal(0).second);
  }
  ASSERT_FALSE(s->Ack(e1, 1));
  ASSERT_FALSE(s->Compact());
  std::string dump = s->DebugDump();
  ASSERT_FALSE(s->Close());
  auto t = env.Open();
  // The reopened spool has one more epoch (its own current); the rest is equal.
  std::string back = t->DebugDump();
  std::string cur = "epoch " + t->CurrentEpoch() + " next=1 acked=0 current\n";
  ASSERT_NE(back.find(cur), std::string::npos);
  back.erase(back.find(cur), cur.size());
  std::string old_cur = "epoch " + e1 + " next=4 acked=1 current\n";
  ASSERT_NE(dump.find(old_cur), std::string::npos);
  dump.replace(dump.find(old_cur), old_cur.size(), "epoch " + e1 + " next=4 acked=1\n");
  EXPECT_EQ(back, dump);
}

TEST(SpoolCompactTest, EpochLayouts) {
  Env env;
  std::string ep = "0123456789abcdef0123456789abcdef";
  int64_t at = env.clock.Now().Unix() * 1000;
  std::vector<UsageRow> rows{{1, "2025-01-01", 1, 0, 0}};
  std::string data = *encodeSpoolLine("epoch", ep, 0, 1, at, 0, 0, nullptr);
  for (int i = 6; i <= 8; ++i) data += *encodeSpoolLine("seal", ep, i, 0, at, 1, 1, &rows);
  data += *encodeSpoolLine("ack", ep, 7, 0, at, 0, 0, nullptr);
  // An old, empty, fully acknowledged epoch of an earlier run.
  std::string gone = "f" + ep.substr(1);
  data = *encodeSpoolLine("epoch", gone, 0, 3, at, 0, 0, nullptr) +
         *encodeSpoolLine("ack", gone, 2, 0, at, 0, 0, nullptr) + data;
  WriteFile(env.file, data);
  auto s = env.Open();
  ASSERT_FALSE(s->Compact());
  std::vector<std::string> got;
  for (auto& r : Records(env.file))
    got.push_back(r.T + (r.Epoch == ep ? " " + std::to_string(r.Seq) : r.Epoch == gone ? " gone" : " cur"));
  EXPECT_EQ(got, (std::vector<std::string>{"epoch 0", "seal 6", "ack 6", "seal 7", "ack 7",
                                           "seal 8", "epoch cur"}));
  // All acknowledged seals expire: "epoch", "ack" 7, "seal" 8.
  env.clock.Advance(std::chrono::hours(2));
  ASSERT_FALSE(s->Compact());
  got.clear();
  for (auto& r : Records(env.file))
    got.push_back(r.T + (r.Epoch == ep ? " " + std::to_string(r.Seq) : " cur"));
  EXPECT_EQ(got, (std::vector<std::string>{"epoch 0", "ack 7", "seal 8", "epoch cur"}));

  // Only the current epoch, nothing else: exactly one record.
  Env env2;
  auto s2 = env2.Open();
  ASSERT_FALSE(s2->Compact());
  EXPECT_EQ(Kinds(env2.file), (std::vector<std::string>{"epoch"}));
}

TEST(SpoolCompactTest, RetentionCutOffToTheMillisecond) {
  Env env;
  auto s = env.Open();
  std::string ep = s->CurrentEpoch();
  ASSERT_FALSE(s->Add({Row(1, "2025-01-01", 5)}, env.clock.Now()));
  ASSERT_FALSE(s->Seal(0).second);
  ASSERT_FALSE(s->Add({Row(2, "2025-01-01", 7)}, env.clock.Now()));
  ASSERT_FALSE(s->Seal(0).second);
  ASSERT_FALSE(s->Ack(ep, 1));
  env.clock.Advance(std::chrono::milliseconds(2));
  ASSERT_FALSE(s->Ack(ep, 2));
  // Seal 1 acked at T, seal 2 at T+2ms; cut-off = now - 1h = T+1ms.
  env.clock.Advance(std::chrono::hours(1) - std::chrono::milliseconds(1));
  ASSERT_FALSE(s->Compact());
  EXPECT_EQ(s->Unreported(1, "2025-01", nullptr).first, 0);
  EXPECT_EQ(s->Unreported(2, "2025-01", nullptr).first, 7);
}

TEST(SpoolCompactTest, GrowthPastEightMiBCompactsBeforeAppending) {
  Env env;
  auto s = env.Open();
  std::string ep = s->CurrentEpoch();
  int64_t peak = 0, adds = 0;
  for (int i = 0; i < 200 && peak < (int64_t{11} << 20); ++i, ++adds) {
    std::vector<records::UsageDay> rows;
    for (int u = 1; u <= 200; ++u) rows.push_back(Row(u, "2025-05-01" + std::string(300, 'p'), 1));
    ASSERT_FALSE(s->Add(rows, env.clock.Now()));
    peak = std::max(peak, s->Size());
  }
  // Repeated adds of the same user/day collapse in a rewrite: the file never grew past
  // 8 MiB + 2 MiB + one line.
  EXPECT_LT(peak, (int64_t{11} << 20));
  EXPECT_EQ(s->PendingRows(), 200);
  EXPECT_EQ(s->Unreported(7, "2025-05", nullptr).first, adds);
  // The rewritten file reads back to the same pending sums.
  ASSERT_FALSE(s->Close());
  auto t = env.Open();
  EXPECT_EQ(t->Unreported(7, "2025-05", nullptr).first, adds);
}

}  // namespace
}  // namespace qv::node

namespace qv::node {
namespace {

// ---- Damaged files -------------------------------------------------------------

size_t CountOf(const std::string& s, const std::string& needle) {
  size_t n = 0;
  for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) n++;
  return n;
}

std::vector<std::string> CorruptCopies(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("usage.log.corrupt-")) out.push_back(e.path());
  return out;
}

// One flipped bit in a line's first byte count: valid JSON, a wrong checksum.
std::string FlipBit(std::string line) {
  size_t at = line.find("\"bytes_in\":");
  if (at == std::string::npos) at = line.find("\"next_seq\":");
  at = line.find_first_of("0123456789", at);
  line[at] ^= 0x01;
  return line;
}

// A damaged line costs what it held and nothing after it: its bytes and the
// rest of the file are kept aside (0600), the later records whose own
// checksum holds are replayed, a damaged seal is rebuilt under its own
// number (so its rows are never sealed again under another), and the user
// totals come out exact wherever a later seal holds the lost line's rows.
TEST(SpoolDamageTest, DamagedLinesAreKeptAsideAndLaterRecordsReplayed) {
  const std::string ep = "0123456789abcdef0123456789abcdef";
  auto rows = [](int64_t user, int64_t in) {
    return std::vector<UsageRow>{{user, "2025-01-02", in, in / 10, 1}};
  };
  auto r1a = rows(1, 100), r1b = rows(1, 200), r1 = rows(1, 300), r2 = rows(2, 300),
       r3 = rows(3, 400), r1c = rows(1, 5);
  r1[0].Requests = 2;
  // Recent times: the acknowledged seal 1 is within its retention.
  const int64_t t = 1750000000000 - 60000;
  const std::vector<std::string> lines{
      *encodeSpoolLine("epoch", ep, 0, 1, t, 0, 0, nullptr),              // 1
      *encodeSpoolLine("add", "", 0, 0, t + 1, 0, 0, &r1a),               // 2
      *encodeSpoolLine("add", "", 0, 0, t + 2, 0, 0, &r1b),               // 3
      *encodeSpoolLine("seal", ep, 1, 0, t + 3, t + 1, t + 2, &r1),       // 4
      *encodeSpoolLine("ack", ep, 1, 0, t + 4, 0, 0, nullptr),            // 5
      *encodeSpoolLine("add", "", 0, 0, t + 5, 0, 0, &r2),                // 6
      *encodeSpoolLine("seal", ep, 2, 0, t + 6, t + 5, t + 5, &r2),       // 7
      *encodeSpoolLine("add", "", 0, 0, t + 7, 0, 0, &r3),                // 8
      *encodeSpoolLine("seal", ep, 3, 0, t + 8, t + 7, t + 7, &r3),       // 9
      *encodeSpoolLine("add", "", 0, 0, t + 9, 0, 0, &r1c),               // 10
  };
  using Sums = std::pair<int64_t, int64_t>;
  struct Case {
    std::string name;
    std::function<std::string(std::vector<std::string>)> damage;  // the file's bytes
    int first_bad;  // 0: no report, no copy
    std::string report;
    Sums user1;
  };
  auto join = [](const std::vector<std::string>& ls) {
    std::string d;
    for (const auto& l : ls) d += l;
    return d;
  };
  const std::vector<Case> cases{
      {"a flipped bit in an add that a later seal holds",
       [&](auto ls) { ls[2] = FlipBit(ls[2]); return join(ls); }, 3,
       "usage spool corrupted at line 3; 1 damaged line(s) were dropped", {305, 30}},
      {"a flipped bit in a seal",
       [&](auto ls) { ls[6] = FlipBit(ls[6]); return join(ls); }, 7,
       "usage spool corrupted at line 7; 1 damaged line(s) were dropped", {305, 30}},
      {"two damaged lines",
       [&](auto ls) { ls[2] = FlipBit(ls[2]); ls[6] = FlipBit(ls[6]); return join(ls); }, 3,
       "usage spool corrupted at line 3; 2 damaged line(s) were dropped", {305, 30}},
      {"a torn middle line followed by a whole one",
       [&](auto ls) { ls[5] = ls[5].substr(0, ls[5].size() / 2); return join(ls); }, 6,
       "usage spool corrupted at line 6; 1 damaged line(s) were dropped", {305, 30}},
      {"a torn tail", [&](auto ls) { ls[9] = ls[9].substr(0, ls[9].size() / 2); return join(ls); },
       0, "", {300, 30}},
      {"a flipped bit in the last line", [&](auto ls) { ls[9] = FlipBit(ls[9]); return join(ls); },
       0, "", {300, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    fs::create_directories(env.dir);
    std::string data = c.damage(lines);
    WriteFile(env.file, data);
    auto totals = [&](Spool& s) {
      return std::vector<Sums>{s.Unreported(1, "2025-01", nullptr),
                               s.Unreported(2, "2025-01", nullptr),
                               s.Unreported(3, "2025-01", nullptr)};
    };
    const std::vector<Sums> want{c.user1, {300, 30}, {400, 40}};
    {
      auto s = env.Open();
      ASSERT_TRUE(s);
      EXPECT_EQ(totals(*s), want);
      auto copies = CorruptCopies(env.dir);
      if (c.first_bad == 0) {
        EXPECT_EQ(s->Err(), "");
        EXPECT_TRUE(copies.empty());
      } else {
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(s->Err(), c.report + " and kept in " + copies[0]);
        size_t cut = 0;
        for (int i = 0; i < c.first_bad - 1; ++i) cut += lines[i].size();
        EXPECT_EQ(ReadFile(copies[0]), data.substr(cut));
        struct stat st;
        ASSERT_EQ(::stat(copies[0].c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_NE(env.sink->Contents().find(copies[0]), std::string::npos);
        // Seal 1 is acknowledged; seal 2 is next, with its own rows, also
        // where its line was damaged.
        auto next = s->NextBatch();
        auto* report = std::get_if<UsageReport>(&next);
        ASSERT_TRUE(report) << s->DebugDump();
        EXPECT_EQ(report->Epoch, ep);
        EXPECT_EQ(report->Seq, 2u);
        EXPECT_EQ(report->Rows, r2);
      }
      EXPECT_FALSE(s->Close());
    }
    // The file was rewritten whole: it reads back clean, to the same totals.
    (void)Records(env.file);
    auto again = env.Open();
    ASSERT_TRUE(again);
    EXPECT_EQ(totals(*again), want);
    EXPECT_EQ(CorruptCopies(env.dir).size(), c.first_bad == 0 ? 0u : 1u);
    EXPECT_EQ(again->Err().find("corrupted"), std::string::npos);
  }
}

// ---- Damage in a file of several runs -------------------------------------------

// The control server's side of delivery: each (epoch, seq) is booked once,
// a batch under a number it has not seen is booked again.
struct Booker {
  std::map<std::string, uint64_t> applied;
  std::map<int64_t, int64_t> booked;  // bytes in by user

  // One batch taken and booked; acknowledged on the spool when ack is set.
  bool One(Spool& s, bool ack) {
    auto next = s.NextBatch();
    std::string epoch;
    if (auto* r = std::get_if<UsageReport>(&next)) {
      uint64_t& a = applied[r->Epoch];
      if (r->Seq == a + 1) {
        for (const auto& row : r->Rows.value_or(std::vector<UsageRow>{}))
          booked[row.UserID] += row.BytesIn;
        a = r->Seq;
      }
      EXPECT_LE(r->Seq, a) << "a gap in " << r->Epoch;
      epoch = r->Epoch;
    } else if (auto* k = std::get_if<UsageSkip>(&next)) {
      applied[k->Epoch] = std::max(applied[k->Epoch], k->ToSeq);
      epoch = k->Epoch;
    } else {
      return false;
    }
    if (ack) {
      EXPECT_FALSE(s.Ack(epoch, applied[epoch]));
    }
    return true;
  }
  void All(Spool& s) {
    for (int i = 0; i < 100 && One(s, true);) ++i;
    EXPECT_TRUE(std::holds_alternative<std::monostate>(s.NextBatch())) << s.DebugDump();
  }
  // The hello's answer: what the control server applied of each epoch.
  void Hello(Spool& s) {
    for (const auto& [epoch, seq] : applied) EXPECT_FALSE(s.Ack(epoch, seq));
  }
};

// Three runs of a node, each with its own epoch, written by the spool
// itself, with a batch booked whose acknowledgement was lost and leftovers
// sealed by the next run; then one flipped bit in each line in turn, and a
// fourth run that delivers everything. Nothing is booked twice, and nothing
// is lost that a line whose checksum holds proves (only the rows of a
// damaged "add" that no later seal holds are gone).
TEST(SpoolDamageAcrossEpochsTest, NothingBookedTwiceNothingProvedLost) {
  Env env;
  Booker cs;
  std::map<int64_t, int64_t> added;
  auto add = [&](Spool& s, int64_t user) {
    added[user] = 100 * user;
    ASSERT_FALSE(s.Add({Row(user, "2025-06-15", 100 * user)}, env.clock.Now()));
    env.clock.Advance(std::chrono::seconds(1));
  };
  {
    auto s = env.Open();  // epoch 1
    ASSERT_TRUE(s);
    add(*s, 1);
    add(*s, 8);  // two adds, one seal
    ASSERT_EQ(s->Seal(8).first, 1);
    ASSERT_TRUE(cs.One(*s, true));
    add(*s, 2);
    ASSERT_EQ(s->Seal(8).first, 1);
    ASSERT_TRUE(cs.One(*s, false));  // booked; the acknowledgement is lost
    add(*s, 3);                      // left pending
    ASSERT_FALSE(s->Close());
  }
  {
    auto s = env.Open();  // seals user 3 into epoch 1; epoch 2
    ASSERT_TRUE(s);
    cs.Hello(*s);
    cs.All(*s);
    add(*s, 4);
    ASSERT_EQ(s->Seal(8).first, 1);
    ASSERT_TRUE(cs.One(*s, true));
    add(*s, 5);
    ASSERT_EQ(s->Seal(8).first, 1);
    ASSERT_TRUE(cs.One(*s, false));
    ASSERT_FALSE(s->Close());
  }
  {
    auto s = env.Open();  // epoch 3
    ASSERT_TRUE(s);
    add(*s, 6);
    cs.Hello(*s);  // an acknowledgement between an add and its seal
    ASSERT_EQ(s->Seal(8).first, 1);
    add(*s, 7);  // left pending
    ASSERT_FALSE(s->Close());
  }
  const std::string clean = ReadFile(env.file);
  const Booker before = cs;
  std::vector<std::string> lines;
  for (size_t at = 0; at < clean.size();) {
    size_t lf = clean.find('\n', at);
    lines.push_back(clean.substr(at, lf + 1 - at));
    at = lf + 1;
  }
  ASSERT_GE(lines.size(), 20u);
  std::map<std::string, int> kinds;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto rec = decodeSpoolLine(std::string_view(lines[i]).substr(0, lines[i].size() - 1));
    ASSERT_TRUE(rec);
    kinds[rec->T]++;
    std::string name = "line " + std::to_string(i + 1) + " (" + rec->T;
    if (rec->T == "seal" || rec->T == "ack") name += " " + std::to_string(rec->Seq);
    SCOPED_TRACE(name + ")");
    // The rows that only this line holds: an "add" whose rows no later seal has.
    std::set<int64_t> lost;
    if (rec->T == "add") {
      for (const auto& row : rec->Rows) lost.insert(row.UserID);
      for (size_t j = i + 1; j < lines.size(); ++j) {
        auto later = decodeSpoolLine(std::string_view(lines[j]).substr(0, lines[j].size() - 1));
        if (later->T != "seal") continue;
        for (const auto& row : later->Rows) lost.erase(row.UserID);
      }
    }
    std::vector<std::string> damaged = lines;
    // One flipped bit in the time, which every kind of record has.
    size_t digit = damaged[i].find_first_of("0123456789", damaged[i].find("\"at\":"));
    ASSERT_NE(digit, std::string::npos);
    damaged[i][digit] ^= 0x01;
    std::string data;
    for (const auto& l : damaged) data += l;
    for (const auto& c : CorruptCopies(env.dir)) fs::remove(c);
    WriteFile(env.file, data);
    cs = before;
    auto s = env.Open();
    ASSERT_TRUE(s);
    cs.Hello(*s);
    cs.All(*s);
    for (const auto& [user, bytes] : added) {
      EXPECT_EQ(cs.booked[user], lost.count(user) != 0 ? 0 : bytes) << "user " << user;
    }
    ASSERT_FALSE(s->Close());
  }
  EXPECT_EQ(kinds["epoch"], 3);
  EXPECT_GE(kinds["seal"], 6);
  EXPECT_GE(kinds["ack"], 4);
  EXPECT_GE(kinds["add"], 8);
}

// ---- A full disk at opening ----------------------------------------------------

// The node opens its spool on a disk that takes no writes: it still opens,
// keeps the previous run's rows in memory, reports the error, refuses new
// rows (their caller keeps them), and seals once writes succeed again;
// nothing is lost or sealed twice.
TEST(SpoolFaultTest, AFullDiskAtOpeningSealsTheLeftoversLater) {
  const std::string ep = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string name;
    bool names_epoch;     // the previous run's file names its epoch
    std::string refused;  // a write holding this fails ("" : every write)
    int pending_after_open;
  };
  for (const Case& c : {Case{"no room for the previous run's seal", true, "", 2},
                        Case{"room for the seal, not for this run's epoch", true, "\"t\":\"epoch\"", 0},
                        Case{"a file that names no epoch", false, "", 2}}) {
    SCOPED_TRACE(c.name);
    Env env;
    fs::create_directories(env.dir);
    std::vector<UsageRow> a{{1, "2025-01-02", 100, 10, 1}}, b{{2, "2025-01-02", 50, 5, 1}};
    WriteFile(env.file, (c.names_epoch ? *encodeSpoolLine("epoch", ep, 0, 1, 1000, 0, 0, nullptr)
                                       : std::string()) +
                            *encodeSpoolLine("add", "", 0, 0, 1001, 0, 0, &a) +
                            *encodeSpoolLine("add", "", 0, 0, 1002, 0, 0, &b));
    std::atomic<bool> full{true};
    env.ops.write = [&](int fd, const void* p, size_t n) -> ssize_t {
      std::string_view what(static_cast<const char*>(p), n);
      if (full && (c.refused.empty() || what.find(c.refused) != std::string_view::npos)) {
        errno = ENOSPC;
        return -1;
      }
      return ::write(fd, p, n);
    };
    auto s = env.Open();
    ASSERT_TRUE(s);
    EXPECT_NE(s->Err().find("No space left on device"), std::string::npos) << s->Err();
    EXPECT_EQ(s->PendingRows(), c.pending_after_open);
    EXPECT_EQ(s->CurrentEpoch(), "");
    EXPECT_TRUE(s->Add({Row(1, "2025-01-02", 7, 0, 1)}, env.clock.Now()));
    auto sealed = s->Seal(0);
    EXPECT_EQ(sealed.first, 0);
    EXPECT_FALSE(sealed.second);  // reported through Err, not at every tick
    EXPECT_NE(s->Err().find("No space left on device"), std::string::npos) << s->Err();
    EXPECT_TRUE(s->Settle());
    EXPECT_EQ(CountOf(env.sink->Contents(), "node: the usage spool cannot be written"), 1u);
    EXPECT_EQ(s->Unreported(1, "2025-01", nullptr), std::make_pair(int64_t{100}, int64_t{10}));

    full = false;
    EXPECT_FALSE(s->Settle());
    EXPECT_EQ(s->Err(), "");
    EXPECT_NE(s->CurrentEpoch(), "");
    EXPECT_EQ(s->PendingRows(), 0);
    ASSERT_FALSE(s->Add({Row(1, "2025-01-02", 7, 0, 1)}, env.clock.Now()));
    EXPECT_FALSE(s->Settle());  // nothing left to do
    EXPECT_FALSE(s->Close());

    auto back = env.Open();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Unreported(1, "2025-01", nullptr), std::make_pair(int64_t{107}, int64_t{10}));
    EXPECT_EQ(back->Unreported(2, "2025-01", nullptr), std::make_pair(int64_t{50}, int64_t{5}));
    int sealed_b = 0;
    for (const auto& r : Records(env.file))
      if (r.T == "seal")
        for (const auto& row : r.Rows) sealed_b += row.UserID == 2;
    EXPECT_EQ(sealed_b, 1);
  }
}

// ---- Questions that never wait for a write --------------------------------------

// The heartbeat and hello ask for the size, the error text and the epochs
// while an hourly compaction holds the spool for a whole rewrite and sync:
// they answer at once, from what the last operation published.
TEST(SpoolFaultTest, SizeErrAndEpochsAnswerDuringACompaction) {
  Env env;
  testutil::SyncGate gate;
  env.ops.sync = gate.Sync();
  auto s = env.Open();
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Add({Row(1, "2025-01-02", 7, 0, 1)}, env.clock.Now()));
  ASSERT_EQ(s->Seal(0).first, 1);
  int64_t size = s->Size();
  EXPECT_EQ(size, static_cast<int64_t>(fs::file_size(env.file)));
  gate.Hold();
  std::thread compaction([&] { EXPECT_FALSE(s->Compact()); });
  bool entered = gate.WaitEntered(std::chrono::seconds(30));
  auto asked = std::async(std::launch::async, [&] {
    return std::make_tuple(s->Size(), s->Err(), s->Epochs());
  });
  bool prompt = entered && asked.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  gate.Release();
  compaction.join();
  ASSERT_TRUE(entered);
  ASSERT_TRUE(prompt);
  auto [sz, err, epochs] = asked.get();
  EXPECT_EQ(sz, size);
  EXPECT_EQ(err, "");
  ASSERT_EQ(epochs.size(), 1u);
  EXPECT_EQ(epochs[0].Epoch, s->CurrentEpoch());
  EXPECT_EQ(epochs[0].NextSeq, 2u);
  // After the compaction the published size is the rewritten file's.
  EXPECT_EQ(s->Size(), static_cast<int64_t>(fs::file_size(env.file)));
}

}  // namespace
}  // namespace qv::node
