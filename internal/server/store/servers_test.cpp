#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "internal/server/store/store_testutil.h"

namespace qv::store {
namespace {

using testing::StoreTest;

class ServersTest : public StoreTest {
 protected:
  Server edge(const std::string& name, const std::string& host) {
    Server s{.Name = name, .Role = "edge", .Host = host};
    Error e = st().CreateServer(ctx_, s);
    EXPECT_FALSE(e) << e;
    return s;
  }
  Server get(const std::string& id) {
    auto r = st().GetServer(ctx_, id);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Server{};
  }
  ServerJob job(const std::string& server) {
    ServerJob j{.ServerID = server};
    Error e = st().CreateServerJob(ctx_, j);
    EXPECT_FALSE(e) << e;
    return j;
  }
  ServerJob getJob(const std::string& id) {
    auto r = st().GetServerJob(ctx_, id);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : ServerJob{};
  }
};

TEST_F(ServersTest, CreateNormalisesAndRefuses) {
  Server s{.Name = "  edge one ", .Role = "edge", .Host = " e1.example.net ", .SSHPort = 0};
  ASSERT_FALSE(st().CreateServer(ctx_, s));
  EXPECT_EQ(s.ID.rfind("srv_", 0), 0u);
  EXPECT_EQ(s.ID.size(), 24u);
  EXPECT_EQ(s.Name, "edge one");
  EXPECT_EQ(s.SSHPort, 22);
  EXPECT_EQ(s.SSHUser, "root");
  EXPECT_EQ(s.TCPPortRange, "20000-29999");
  EXPECT_EQ(s.AdminState, "active");
  EXPECT_EQ(get(s.ID), s);

  Server control{.Role = "control"};
  control.Name = "main";
  ASSERT_FALSE(st().CreateServer(ctx_, control));
  EXPECT_EQ(control.ID, "srv_main");
  EXPECT_TRUE(get("srv_main").IsControl());

  struct Case {
    const char* name;
    Server s;
    std::string want;
  };
  std::vector<Case> cases = {
      {"role", {.Name = "x", .Role = "relay"}, "store: invalid server role \"relay\""},
      {"edge as main",
       {.ID = "srv_main", .Name = "x", .Role = "edge"},
       "store: server \"srv_main\" cannot have role \"edge\""},
      {"control as other",
       {.ID = "srv_x", .Name = "x", .Role = "control"},
       "store: server \"srv_x\" cannot have role \"control\""},
      {"no name", {.Name = "  ", .Role = "edge"}, "store: server name is required"},
      {"long field",
       {.Name = "x", .Region = std::string(256, 'r'), .Role = "edge"},
       "store: server field too long"},
      {"ssh port",
       {.Name = "x", .Role = "edge", .SSHPort = 65536},
       "store: invalid ssh port 65536"},
      {"capacity", {.Name = "x", .Role = "edge", .CapacityMbps = -1}, "store: invalid capacity -1"},
      {"admin state",
       {.Name = "x", .Role = "edge", .AdminState = "paused"},
       "store: invalid server admin state \"paused\""},
      {"warning code",
       {.Name = "x", .Role = "edge", .Warnings = {{" ", "d", Time{}}}},
       "store: server warning code is required"},
  };
  for (Case& c : cases) {
    EXPECT_EQ(st().CreateServer(ctx_, c.s).Message(), c.want) << c.name;
  }
  auto list = st().ListServers(ctx_);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 2u);
}

TEST_F(ServersTest, UniquenessAndControlRow) {
  auto c = st().EnsureControlServer(ctx_, "", "Dash.example.net");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->Name, "main");
  Server a = edge("a", "edge.example.net");
  Server b{.Name = "A", .Role = "edge", .Host = "other.example.net"};
  EXPECT_TRUE(Is(st().CreateServer(ctx_, b), ErrServerNameTaken));
  Server h{.Name = "h", .Role = "edge", .Host = "EDGE.example.net"};
  EXPECT_TRUE(Is(st().CreateServer(ctx_, h), ErrServerHostTaken));
  edge("same-as-control", "Dash.example.net");  // the control row is not an edge

  clock_.Advance(std::chrono::seconds(10));
  auto again = st().EnsureControlServer(ctx_, "renamed", "Dash.example.net");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Name, "main");
  EXPECT_EQ(again->UpdatedAt, c->UpdatedAt);
  auto moved = st().EnsureControlServer(ctx_, "main", "new.example.net");
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->Host, "new.example.net");
  EXPECT_EQ(moved->UpdatedAt, clock_.Now());

  // The control server is listed first.
  auto list = st().ListServers(ctx_);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, "srv_main");
  EXPECT_EQ((*list)[1].ID, a.ID);

  Error del = st().DeleteServer(ctx_, "srv_main");
  EXPECT_TRUE(Is(del, ErrInUse));
  EXPECT_EQ(del.Message(), "store: still in use: the control server cannot be deleted");
  EXPECT_TRUE(Is(st().DeleteServer(ctx_, "srv_none"), ErrNotFound));
}

TEST_F(ServersTest, UpdatesAndHello) {
  Server s = edge("e", "e.example.net");
  s.Name = " renamed ";
  s.SSHPort = 2222;
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_FALSE(st().UpdateServer(ctx_, s));
  EXPECT_EQ(s.UpdatedAt, clock_.Now());
  EXPECT_EQ(get(s.ID).Name, "renamed");
  Server ghost{.ID = "srv_ghost", .Name = "g"};
  EXPECT_TRUE(Is(st().UpdateServer(ctx_, ghost), ErrNotFound));

  ASSERT_FALSE(st().SetServerAdminState(ctx_, s.ID, "draining"));
  EXPECT_EQ(st().SetServerAdminState(ctx_, s.ID, "off").Message(),
            "store: invalid server admin state \"off\"");

  HelloFacts h{.Version = " 1.2.3 ",
               .OS = "linux",
               .Arch = "amd64",
               .TLSMode = "acme",
               .AgentURL = "wss://e.example.net",
               .PublicPort = 443,
               .Capabilities = {" a ", "", "b"},
               .ObservedIP = "198.51.100.7",
               .ClockOffsetMillis = -12,
               .At = fromUnix(1700000100)};
  ASSERT_FALSE(st().RecordServerHello(ctx_, s.ID, h));
  Server g = get(s.ID);
  EXPECT_EQ(g.Version, "1.2.3");
  EXPECT_EQ(g.Capabilities, "a,b");
  EXPECT_EQ(g.ClockOffsetMillis, -12);
  EXPECT_EQ(g.FirstSeenAt, fromUnix(1700000100));
  EXPECT_EQ(g.LastSeenAt, fromUnix(1700000100));
  h.At = fromUnix(1700000050);  // an older hello moves no seen time
  ASSERT_FALSE(st().RecordServerHello(ctx_, s.ID, h));
  g = get(s.ID);
  EXPECT_EQ(g.FirstSeenAt, fromUnix(1700000100));
  EXPECT_EQ(g.LastSeenAt, fromUnix(1700000100));
  ASSERT_FALSE(st().TouchServer(ctx_, s.ID, fromUnix(1700000000)));
  EXPECT_EQ(get(s.ID).LastSeenAt, fromUnix(1700000100));
  ASSERT_FALSE(st().TouchServer(ctx_, s.ID, fromUnix(1700000200)));
  EXPECT_EQ(get(s.ID).LastSeenAt, fromUnix(1700000200));

  ASSERT_FALSE(st().SetServerOfflineNotified(ctx_, s.ID, fromUnix(5)));
  EXPECT_EQ(get(s.ID).OfflineNotifiedAt, fromUnix(5));
  ASSERT_FALSE(st().SetServerOfflineNotified(ctx_, s.ID, Time{}));
  EXPECT_EQ(get(s.ID).OfflineNotifiedAt, Time{});

  std::vector<ServerWarning> w = {{"skew", "3s", fromUnix(9)}, {"nothing", "", Time{}}};
  ASSERT_FALSE(st().SetServerWarnings(ctx_, s.ID, w));
  EXPECT_EQ(get(s.ID).Warnings, w);
  ASSERT_FALSE(st().SetServerWarnings(ctx_, s.ID, {}));
  std::string raw;
  ASSERT_FALSE(
      st().DB().QueryRow(ctx_, "SELECT warnings FROM servers WHERE id = ?", {s.ID}).Scan(&raw));
  EXPECT_EQ(raw, "[]");

  ASSERT_FALSE(st().SetServerUpgrade(ctx_, s.ID, " 1.3.0 ", std::string(2000, 'x')));
  g = get(s.ID);
  EXPECT_EQ(g.TargetVersion, "1.3.0");
  EXPECT_EQ(g.UpgradeError.size(), 1024u);
  EXPECT_EQ(st().SetServerHostKey(ctx_, s.ID, std::string(8193, 'k'), "fp").Message(),
            "store: host key too long");
  ASSERT_FALSE(st().SetServerHostKey(ctx_, s.ID, " ssh-ed25519 AAAA ", " SHA256:x "));
  EXPECT_EQ(get(s.ID).HostKeyFingerprint, "SHA256:x");
  for (Error e :
       {st().TouchServer(ctx_, "srv_x", Time{}), st().SetServerWarnings(ctx_, "srv_x", {}),
        st().RevokeServerKey(ctx_, "srv_x"), st().SetServerPendingKey(ctx_, "srv_x", "k")}) {
    EXPECT_TRUE(Is(e, ErrNotFound)) << e;
  }

  ASSERT_FALSE(
      st().DB().Exec(ctx_, "UPDATE servers SET warnings = '{' WHERE id = ?", {s.ID}).error());
  auto bad = st().GetServer(ctx_, s.ID);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("store: decode server warnings: ", 0), 0u) << bad.error();
}

TEST_F(ServersTest, KeyPromotionCompletesTheJobInTheSameTransaction) {
  Server s = edge("k", "k.example.net");
  ServerJob j = job(s.ID);
  ASSERT_FALSE(st().UpdateServerJob(ctx_, j.ID, "running", "install", "", fromUnix(100), Time{}));
  ASSERT_FALSE(st().SetServerPendingKey(ctx_, s.ID, " P1 "));
  EXPECT_EQ(get(s.ID).PendingPublicKey, "P1");

  EXPECT_EQ(st().PromotePendingKey(ctx_, s.ID, " ", "", Time{}).Message(),
            "store: public key is required");
  EXPECT_TRUE(Is(st().PromotePendingKey(ctx_, s.ID, "other", "", Time{}), ErrStaleUpdate));
  EXPECT_EQ(getJob(j.ID).Status, "running");
  EXPECT_TRUE(Is(st().PromotePendingKey(ctx_, "srv_x", "P1", "", Time{}), ErrNotFound));

  // Make the job update fail inside the promotion: the key must not move
  // either, as both belong to one transaction.
  ASSERT_FALSE(st().DB()
                   .Exec(ctx_,
                         "CREATE TRIGGER fail_job BEFORE UPDATE OF status ON server_jobs BEGIN "
                         "SELECT RAISE(ABORT, 'job update refused'); END")
                   .error());
  EXPECT_FALSE(st().PromotePendingKey(ctx_, s.ID, "P1", "", fromUnix(500)).ok());
  EXPECT_EQ(get(s.ID).PublicKey, "");
  EXPECT_EQ(get(s.ID).PendingPublicKey, "P1");
  ASSERT_FALSE(st().DB().Exec(ctx_, "DROP TRIGGER fail_job").error());

  ASSERT_FALSE(st().PromotePendingKey(ctx_, s.ID, "P1", j.ID, fromUnix(500)));
  Server g = get(s.ID);
  EXPECT_EQ(g.PublicKey, "P1");
  EXPECT_EQ(g.PendingPublicKey, "");
  EXPECT_EQ(g.UpdatedAt, fromUnix(500));
  ServerJob done = getJob(j.ID);
  EXPECT_EQ(done.Status, "succeeded");
  EXPECT_EQ(done.Step, "done");
  EXPECT_EQ(done.StartedAt, fromUnix(100));
  EXPECT_EQ(done.FinishedAt, fromUnix(500));

  // A replacement pending beside the active key, promoted with no job
  // active; a job that already failed stays failed.
  ServerJob failed = job(s.ID);
  ASSERT_FALSE(st().UpdateServerJob(ctx_, failed.ID, "failed", "", "ssh", Time{}, fromUnix(600)));
  ASSERT_FALSE(st().SetServerPendingKey(ctx_, s.ID, "P2"));
  ASSERT_FALSE(st().PromotePendingKey(ctx_, s.ID, "P2", "", Time{}));
  EXPECT_EQ(get(s.ID).PublicKey, "P2");
  EXPECT_EQ(getJob(failed.ID).Status, "failed");

  auto auth = st().ServerAuthTable(ctx_);
  ASSERT_TRUE(auth.ok());
  ASSERT_EQ(auth->size(), 1u);
  EXPECT_EQ((*auth)[0], (ServerAuthRow{s.ID, "k", "edge", "P2", "", "active"}));
  ASSERT_FALSE(st().RevokeServerKey(ctx_, s.ID));
  EXPECT_EQ(get(s.ID).PublicKey, "");

  // Deleting the server takes its jobs and their logs along.
  std::vector<JobLogLine> lines = {{.Line = "x"}};
  ASSERT_FALSE(st().AppendJobLog(ctx_, failed.ID, lines));
  ASSERT_FALSE(st().DeleteServer(ctx_, s.ID));
  EXPECT_TRUE(Is(st().GetServerJob(ctx_, failed.ID).error(), ErrNotFound));
  EXPECT_TRUE(st().JobLog(ctx_, failed.ID, 0, 0)->empty());
}

TEST_F(ServersTest, DeleteRefusedWhileATunnelDomainUsesTheServer) {
  ASSERT_TRUE(st().EnsureControlServer(ctx_, "main", "").ok());
  Server s = edge("d", "d.example.net");
  TunnelDomain d{.Domain = "d.example.net", .ServerID = s.ID, .DNSProvider = "manual"};
  ASSERT_FALSE(st().CreateTunnelDomain(ctx_, d));
  Error e = st().DeleteServer(ctx_, s.ID);
  EXPECT_TRUE(Is(e, ErrInUse)) << e;
  EXPECT_TRUE(get(s.ID).ID == s.ID);
}

TEST_F(ServersTest, JobsLifecycle) {
  Server s = edge("j", "j.example.net");
  ServerJob j = job(s.ID);
  EXPECT_EQ(j.ID.rfind("job_", 0), 0u);
  EXPECT_EQ(j.Kind, "install");
  EXPECT_EQ(j.Status, "queued");
  EXPECT_EQ(j.Step, "queued");
  EXPECT_EQ(getJob(j.ID), j);
  EXPECT_EQ(*st().CountQueuedJobs(ctx_), 1);

  ServerJob second{.ServerID = s.ID};
  EXPECT_TRUE(Is(st().CreateServerJob(ctx_, second), ErrInstallRunning));
  ServerJob orphan{.ServerID = "srv_none"};
  Error fk = st().CreateServerJob(ctx_, orphan);
  EXPECT_TRUE(Is(fk, ErrNotFound)) << fk;
  ServerJob kind{.ServerID = s.ID, .Kind = "upgrade"};
  EXPECT_EQ(st().CreateServerJob(ctx_, kind).Message(), "store: invalid job kind \"upgrade\"");
  ServerJob status{.ServerID = s.ID, .Status = "done"};
  EXPECT_EQ(st().CreateServerJob(ctx_, status).Message(), "store: invalid job status \"done\"");

  ASSERT_FALSE(st().UpdateServerJob(ctx_, j.ID, "running", "probe", "", fromUnix(10), Time{}));
  ASSERT_FALSE(st().UpdateServerJob(ctx_, j.ID, "running", "", "warn", Time{}, Time{}));
  ServerJob g = getJob(j.ID);
  EXPECT_EQ(g.Step, "probe");
  EXPECT_EQ(g.Error, "warn");
  EXPECT_EQ(g.StartedAt, fromUnix(10));
  ASSERT_FALSE(st().UpdateServerJob(ctx_, j.ID, "failed", "", "", Time{}, fromUnix(20)));
  EXPECT_TRUE(
      Is(st().UpdateServerJob(ctx_, j.ID, "running", "", "", Time{}, Time{}), ErrStaleUpdate));
  EXPECT_TRUE(
      Is(st().UpdateServerJob(ctx_, "job_none", "running", "", "", Time{}, Time{}), ErrNotFound));
  EXPECT_EQ(st().UpdateServerJob(ctx_, j.ID, "paused", "", "", Time{}, Time{}).Message(),
            "store: invalid job status \"paused\"");

  clock_.Advance(std::chrono::seconds(1));
  ServerJob next = job(s.ID);  // the previous one has finished
  auto latest = st().LatestServerJob(ctx_, s.ID);
  ASSERT_TRUE(latest.ok());
  EXPECT_EQ(latest->ID, next.ID);
  auto all = st().ListServerJobs(ctx_, s.ID, 0);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].ID, j.ID);
  EXPECT_TRUE(Is(st().LatestServerJob(ctx_, "srv_none").error(), ErrNotFound));
}

TEST_F(ServersTest, ConcurrentLogAppendsAreGapFree) {
  Server s = edge("l", "l.example.net");
  ServerJob j = job(s.ID);
  std::vector<JobLogLine> first = {{.Line = "a"}, {.Line = "b"}, {.Line = "c"}, {.Line = "d"}};
  ASSERT_FALSE(st().AppendJobLog(ctx_, j.ID, first));
  EXPECT_EQ(first.back().Seq, 4);

  constexpr int kThreads = 8, kCalls = 10, kLines = 3;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int c = 0; c < kCalls; ++c) {
        std::vector<JobLogLine> lines;
        for (int k = 0; k < kLines; ++k) {
          lines.push_back(
              {.Source = t % 2 ? "remote" : "", .Line = fmt::format("{}-{}-{}", t, c, k)});
        }
        if (st().AppendJobLog(ctx_, j.ID, lines)) {
          ++failures;
          continue;
        }
        // One call's lines are consecutive.
        for (int k = 1; k < kLines; ++k) {
          if (lines[k].Seq != lines[0].Seq + k) ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto log = st().JobLog(ctx_, j.ID, 0, 0);
  ASSERT_TRUE(log.ok());
  const size_t total = 4 + kThreads * kCalls * kLines;
  ASSERT_EQ(log->size(), total);
  int64_t bytes = 0;
  for (size_t i = 0; i < log->size(); ++i) {
    EXPECT_EQ((*log)[i].Seq, int64_t(i + 1));
    bytes += int64_t((*log)[i].Line.size());
  }
  ServerJob g = getJob(j.ID);
  EXPECT_EQ(g.LastSeq, int64_t(total));
  EXPECT_EQ(g.LogBytes, bytes);
}

TEST_F(ServersTest, LogLinesBoundedAndRead) {
  Server s = edge("b", "b.example.net");
  ServerJob j = job(s.ID);
  std::string big;
  for (int i = 0; i < 1700; ++i) big += "\xe2\x82\xac";  // 5100 bytes of three-byte characters
  std::vector<JobLogLine> lines = {
      {.Line = "one"}, {.At = fromUnix(77), .Line = big}, {.Source = "remote", .Line = "three"}};
  ASSERT_FALSE(st().AppendJobLog(ctx_, j.ID, lines));
  EXPECT_EQ(lines[0].Source, "cp");
  EXPECT_EQ(lines[0].At, clock_.Now());
  EXPECT_EQ(lines[1].At, fromUnix(77));
  EXPECT_EQ(lines[1].Line.size(), 4095u);  // 4096 would split a character
  EXPECT_EQ(getJob(j.ID).LogBytes, int64_t(3 + 4095 + 5));
  std::vector<JobLogLine> bad = {{.Source = "ssh", .Line = "x"}};
  EXPECT_EQ(st().AppendJobLog(ctx_, j.ID, bad).Message(), "store: invalid log source \"ssh\"");
  std::vector<JobLogLine> none = {{.Line = "x"}};
  EXPECT_TRUE(Is(st().AppendJobLog(ctx_, "job_none", none), ErrNotFound));

  auto page = st().JobLog(ctx_, j.ID, 1, 1);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].Seq, 2);
  EXPECT_TRUE(st().JobLog(ctx_, "job_none", 0, 0)->empty());
}

TEST_F(ServersTest, FailInterruptedAndPrune) {
  Server a = edge("a", "a.example.net");
  Server b = edge("b", "b.example.net");
  ServerJob running = job(a.ID);
  std::vector<JobLogLine> ten(10, JobLogLine{.Line = "l"});
  ASSERT_FALSE(st().AppendJobLog(ctx_, running.ID, ten));
  ASSERT_FALSE(st().UpdateServerJob(ctx_, running.ID, "running", "", "", Time{}, Time{}));
  ServerJob finished = job(b.ID);
  ASSERT_FALSE(st().UpdateServerJob(ctx_, finished.ID, "succeeded", "done", "", Time{}, Time{}));

  auto n = st().FailInterruptedJobs(ctx_, Time{});
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 1);
  ServerJob f = getJob(running.ID);
  EXPECT_EQ(f.Status, "failed");
  EXPECT_EQ(f.Error, "Interrupted by a control server restart; run Reinstall.");
  EXPECT_EQ(f.LastSeq, 11);
  EXPECT_EQ(f.LogBytes, 10 + 55);
  auto log = st().JobLog(ctx_, running.ID, 10, 0);
  ASSERT_TRUE(log.ok());
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0].Line, f.Error);
  EXPECT_EQ(getJob(finished.ID).Status, "succeeded");

  // Prune: 25 finished jobs of one server created long ago, keep 20.
  for (int i = 0; i < 25; ++i) {
    ServerJob old{.ServerID = b.ID, .Status = "failed", .CreatedAt = fromUnix(1000 + i)};
    ASSERT_FALSE(st().CreateServerJob(ctx_, old));
  }
  ServerJob active = job(b.ID);
  auto pruned = st().PruneServerJobs(ctx_, 20, fromUnix(1600000000));
  ASSERT_TRUE(pruned.ok()) << pruned.error();
  // b has 27 jobs: the active one and `finished` (both newer) and 25 old
  // ones; the newest 20 stay, so the 7 oldest go.
  EXPECT_EQ(*pruned, 7);
  EXPECT_EQ(st().ListServerJobs(ctx_, b.ID, 0)->size(), 20u);
  EXPECT_EQ(getJob(active.ID).Status, "queued");
  EXPECT_EQ(st().ListServerJobs(ctx_, a.ID, 0)->size(), 1u);
}

}  // namespace
}  // namespace qv::store
