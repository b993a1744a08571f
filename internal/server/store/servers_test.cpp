/*
 * Exercises the store's server rows end to end against a real SQLite database: a store method is
 * called, then the row is read back to see what was kept. An Error counts as true when it holds a
 * failure, so ASSERT_FALSE around a call means it succeeded. Exact messages are compared where the
 * wording matters, and Is() where only the kind of error does. Times come from clock_ or from
 * fixed Unix seconds, so stamps compare exactly, and raw SQL through DB() sets up or inspects
 * states below the store methods. Steps within a test build on earlier ones, so their order
 * matters.
 */
#include <gtest/gtest.h>

#include <set>

#include "internal/server/store/store_testutil.h"

namespace qv::store {
namespace {

using testing::ServersTest;

TEST_F(ServersTest, CreateNormalisesAndRefuses) {
  Server s{.Name = "  edge one ", .Role = "edge", .Host = " e1.example.net ", .SSHPort = 0};
  ASSERT_FALSE(st().CreateServer(ctx_, s));
  // rfind with position 0 can only match at the start, which makes it a prefix test. The prefix
  // takes 4 of the 24 characters checked next, leaving 20 for the generated part.
  EXPECT_EQ(s.ID.rfind("srv_", 0), 0u);
  EXPECT_EQ(s.ID.size(), 24u);
  EXPECT_EQ(s.Name, "edge one");
  // A port of 0 means "not given" and becomes 22; the user, port range and admin state left out
  // above are filled in too.
  EXPECT_EQ(s.SSHPort, 22);
  EXPECT_EQ(s.SSHUser, "root");
  EXPECT_EQ(s.TCPPortRange, "20000-29999");
  EXPECT_EQ(s.AdminState, "active");
  // Comparing whole structs shows that CreateServer wrote the same values into the caller's struct
  // as into the row, including fields not checked one by one.
  EXPECT_EQ(get(s.ID), s);

  // A control server gets the fixed ID srv_main instead of a generated one.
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
  // Every case breaks one rule and keeps the rest valid, so the message can only come from that
  // rule. The two ID cases cover both directions: srv_main must be a control server, and a control
  // server must be srv_main. Port 65536 is one past the largest TCP port.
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
  // The loop variable is not const because CreateServer writes into the Server it is given.
  for (Case& c : cases) {
    EXPECT_EQ(st().CreateServer(ctx_, c.s).Message(), c.want) << c.name;
  }
  // Only "edge one" and "main" exist, so no refused case left a row behind.
  auto list = st().ListServers(ctx_);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 2u);
}

TEST_F(ServersTest, UniquenessAndControlRow) {
  // An empty name falls back to "main" when the control row is first created.
  auto c = st().EnsureControlServer(ctx_, "", "Dash.example.net");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->Name, "main");
  Server a = edge("a", "edge.example.net");
  // Names clash regardless of case, "A" against "a". The host differs, so only the name can cause
  // the refusal; the next case turns this round with a new name and an upper-case host.
  Server b{.Name = "A", .Role = "edge", .Host = "other.example.net"};
  EXPECT_TRUE(Is(st().CreateServer(ctx_, b), ErrServerNameTaken));
  Server h{.Name = "h", .Role = "edge", .Host = "EDGE.example.net"};
  EXPECT_TRUE(Is(st().CreateServer(ctx_, h), ErrServerHostTaken));
  edge("same-as-control", "Dash.example.net");  // the control row is not an edge

  // Without moving the clock, an unwanted rewrite of the row would carry the same UpdatedAt and go
  // unnoticed.
  clock_.Advance(std::chrono::seconds(10));
  auto again = st().EnsureControlServer(ctx_, "renamed", "Dash.example.net");
  ASSERT_TRUE(again.ok());
  // With the host unchanged, the call leaves the existing row alone: the new name is ignored and
  // UpdatedAt stays. A changed host, below, is written and stamped.
  EXPECT_EQ(again->Name, "main");
  EXPECT_EQ(again->UpdatedAt, c->UpdatedAt);
  auto moved = st().EnsureControlServer(ctx_, "main", "new.example.net");
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->Host, "new.example.net");
  EXPECT_EQ(moved->UpdatedAt, clock_.Now());

  // The control server is listed first.
  auto list = st().ListServers(ctx_);
  ASSERT_TRUE(list.ok());
  // The control row, "a" and "same-as-control"; the two refused servers are absent.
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
  // UpdateServer also writes the new UpdatedAt back into the caller's struct, as the next check
  // relies on.
  ASSERT_FALSE(st().UpdateServer(ctx_, s));
  EXPECT_EQ(s.UpdatedAt, clock_.Now());
  EXPECT_EQ(get(s.ID).Name, "renamed");
  Server ghost{.ID = "srv_ghost", .Name = "g"};
  EXPECT_TRUE(Is(st().UpdateServer(ctx_, ghost), ErrNotFound));

  ASSERT_FALSE(st().SetServerAdminState(ctx_, s.ID, "draining"));
  EXPECT_EQ(st().SetServerAdminState(ctx_, s.ID, "off").Message(),
            "store: invalid server admin state \"off\"");

  // Capabilities are trimmed, empty ones dropped and the rest joined with commas, so {" a ", "",
  // "b"} is stored as "a,b".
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
  // TouchServer only moves LastSeenAt forward: ...000 is older than ...100 and is ignored without
  // an error, while ...200 is taken.
  ASSERT_FALSE(st().TouchServer(ctx_, s.ID, fromUnix(1700000000)));
  EXPECT_EQ(get(s.ID).LastSeenAt, fromUnix(1700000100));
  ASSERT_FALSE(st().TouchServer(ctx_, s.ID, fromUnix(1700000200)));
  EXPECT_EQ(get(s.ID).LastSeenAt, fromUnix(1700000200));

  ASSERT_FALSE(st().SetServerOfflineNotified(ctx_, s.ID, fromUnix(5)));
  EXPECT_EQ(get(s.ID).OfflineNotifiedAt, fromUnix(5));
  // The zero time clears the mark.
  ASSERT_FALSE(st().SetServerOfflineNotified(ctx_, s.ID, Time{}));
  EXPECT_EQ(get(s.ID).OfflineNotifiedAt, Time{});

  std::vector<ServerWarning> w = {{"skew", "3s", fromUnix(9)}, {"nothing", "", Time{}}};
  ASSERT_FALSE(st().SetServerWarnings(ctx_, s.ID, w));
  EXPECT_EQ(get(s.ID).Warnings, w);
  ASSERT_FALSE(st().SetServerWarnings(ctx_, s.ID, {}));
  // The column is read raw because a NULL scans into a string as empty; "[]" shows that clearing
  // the warnings stores a real empty array.
  std::string raw;
  ASSERT_FALSE(
      st().DB().QueryRow(ctx_, "SELECT warnings FROM servers WHERE id = ?", {s.ID}).Scan(&raw));
  EXPECT_EQ(raw, "[]");

  // An overlong upgrade error is cut, here from 2000 to 1024 characters, whereas an overlong host
  // key is refused outright.
  ASSERT_FALSE(st().SetServerUpgrade(ctx_, s.ID, " 1.3.0 ", std::string(2000, 'x')));
  g = get(s.ID);
  EXPECT_EQ(g.TargetVersion, "1.3.0");
  EXPECT_EQ(g.UpgradeError.size(), 1024u);
  EXPECT_EQ(st().SetServerHostKey(ctx_, s.ID, std::string(8193, 'k'), "fp").Message(),
            "store: host key too long");
  ASSERT_FALSE(st().SetServerHostKey(ctx_, s.ID, " ssh-ed25519 AAAA ", " SHA256:x "));
  EXPECT_EQ(get(s.ID).HostKeyFingerprint, "SHA256:x");
  // Updating an unknown ID must report ErrNotFound rather than pass as a change to zero rows. The
  // list is built first, so all four calls run before the first check.
  for (Error e :
       {st().TouchServer(ctx_, "srv_x", Time{}), st().SetServerWarnings(ctx_, "srv_x", {}),
        st().RevokeServerKey(ctx_, "srv_x"), st().SetServerPendingKey(ctx_, "srv_x", "k")}) {
    EXPECT_TRUE(Is(e, ErrNotFound)) << e;
  }

  // Broken JSON must surface as an error, not as an empty warning list. This comes last because
  // GetServer can no longer read the row afterwards.
  ASSERT_FALSE(
      st().DB().Exec(ctx_, "UPDATE servers SET warnings = '{' WHERE id = ?", {s.ID}).error());
  auto bad = st().GetServer(ctx_, s.ID);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("store: decode server warnings: ", 0), 0u) << bad.error();
}

TEST_F(ServersTest, KeyPromotionCompletesTheJobInTheSameTransaction) {
  Server s = edge("k", "k.example.net");
  ServerJob j = job(s.ID);
  // The start time of 100 is set here so that the promotion can later be shown to leave it alone.
  ASSERT_FALSE(st().UpdateServerJob(ctx_, j.ID, "running", "install", "", fromUnix(100), Time{}));
  ASSERT_FALSE(st().SetServerPendingKey(ctx_, s.ID, " P1 "));
  EXPECT_EQ(get(s.ID).PendingPublicKey, "P1");

  EXPECT_EQ(st().PromotePendingKey(ctx_, s.ID, " ", "", Time{}).Message(),
            "store: public key is required");
  // The key must equal the pending one; a mismatch counts as stale and leaves the job running.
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
  // The job ID is empty, yet the trigger still fires: promotion finds the server's active job by
  // itself.
  EXPECT_FALSE(st().PromotePendingKey(ctx_, s.ID, "P1", "", fromUnix(500)).ok());
  EXPECT_EQ(get(s.ID).PublicKey, "");
  EXPECT_EQ(get(s.ID).PendingPublicKey, "P1");
  // The trigger has to go before the next promotion, which must be able to update the job.
  ASSERT_FALSE(st().DB().Exec(ctx_, "DROP TRIGGER fail_job").error());

  // The time passed in stamps both the server's UpdatedAt and the job's FinishedAt.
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
  // This test creates no control server, so the one edge server is the whole table.
  ASSERT_EQ(auth->size(), 1u);
  EXPECT_EQ((*auth)[0], (ServerAuthRow{s.ID, "k", "edge", "P2", "", "active"}));
  ASSERT_FALSE(st().RevokeServerKey(ctx_, s.ID));
  EXPECT_EQ(get(s.ID).PublicKey, "");

  // Deleting the server takes its jobs and their logs along.
  std::vector<JobLogLine> lines = {{.Line = "x"}};
  ASSERT_FALSE(st().AppendJobLog(ctx_, failed.ID, lines));
  ASSERT_FALSE(st().DeleteServer(ctx_, s.ID));
  EXPECT_TRUE(Is(st().GetServerJob(ctx_, failed.ID).error(), ErrNotFound));
  // The log of a deleted job reads as an empty list, while the job itself is ErrNotFound.
  EXPECT_TRUE(st().JobLog(ctx_, failed.ID, 0, 0)->empty());
}

// A deleted server's spool epochs go with it; the usage it booked stays.
TEST_F(ServersTest, DeletingAServerDropsItsUsageEpochsAndKeepsItsUsage) {
  ASSERT_TRUE(st().EnsureControlServer(ctx_, "main", "").ok());
  Server gone = edge("gone", "gone.example.net");
  Server kept = edge("kept", "kept.example.net");
  // This is 08:00 UTC on 2027-01-15, the day used in the usage row below.
  Time now = Time::FromUnix(1'800'000'000);
  // The second server shows that the delete is limited to the rows of the one removed.
  for (const Server* s : {&gone, &kept}) {
    ASSERT_TRUE(
        st().EnsureUsageEpochs(ctx_, s->ID, {UsageEpoch{"ep_" + s->Name, 1, 0, 1}}, now).ok());
  }
  ASSERT_FALSE(st().DB()
                   .Exec(ctx_,
                         "INSERT INTO server_usage_daily (server_id, day, bytes_in, bytes_out, "
                         "requests) VALUES (?, '2027-01-15', 5, 6, 1)",
                         {gone.ID})
                   .error());
  auto count = [&](const std::string& table, const std::string& id) {
    // Starting at -1 keeps a failed scan from passing as a count of 0. The table name is joined
    // into the text because SQL parameters cannot stand for identifiers.
    int64_t n = -1;
    EXPECT_FALSE(st().DB()
                     .QueryRow(ctx_, "SELECT COUNT(*) FROM " + table + " WHERE server_id = ?", {id})
                     .Scan(&n));
    return n;
  };
  // Without this check, the zero after the delete could just mean that no epoch was ever stored.
  ASSERT_EQ(count("server_usage_epochs", gone.ID), 1);
  ASSERT_FALSE(st().DeleteServer(ctx_, gone.ID));
  EXPECT_EQ(count("server_usage_epochs", gone.ID), 0);
  EXPECT_EQ(count("server_usage_epochs", kept.ID), 1);
  EXPECT_EQ(count("server_usage_daily", gone.ID), 1) << "billing history stays";
}

TEST_F(ServersTest, DeleteRefusedWhileATunnelDomainUsesTheServer) {
  ASSERT_TRUE(st().EnsureControlServer(ctx_, "main", "").ok());
  Server s = edge("d", "d.example.net");
  TunnelDomain d{.Domain = "d.example.net", .ServerID = s.ID, .DNSProvider = "manual"};
  ASSERT_FALSE(st().CreateTunnelDomain(ctx_, d));
  Error e = st().DeleteServer(ctx_, s.ID);
  EXPECT_TRUE(Is(e, ErrInUse)) << e;
  // The refusal must also leave the server row in place.
  EXPECT_TRUE(get(s.ID).ID == s.ID);
}

}  // namespace
}  // namespace qv::store
