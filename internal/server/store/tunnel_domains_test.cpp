/*
 * Exercises the store's tunnel domain calls against a real database file, with a fake clock that
 * moves only when a test advances it. The fixture prepares the servers and the user that domains
 * and reservations refer to; each test then writes through the store and reads the row back to
 * compare. Several tests provoke a failure halfway through a transaction and check that the
 * earlier steps were undone. A last group needs no database and checks the JSON helpers directly.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/server/store/cluster_internal.h"
#include "internal/server/store/store_testutil.h"

namespace qv::store {
namespace {

using testing::StoreTest;

// Adds a control server, an edge server and a user to the opened store, because domains and
// reservations must refer to existing rows.
class TunnelDomainTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Provides the row "srv_main", which make() and EnsureConfigDomain use as the server; without
    // it their inserts would be refused.
    ASSERT_TRUE(st().EnsureControlServer(ctx_, "main", "dash.example.net").ok());
    Server edge{.Name = "edge1", .Role = "edge", .Host = "edge1.example.net"};
    ASSERT_FALSE(st().CreateServer(ctx_, edge));
    edge_ = edge.ID;
    user_ = MakeUser("u@example.com");
  }

  // Creates an enabled domain on srv_main and returns it with the generated id. A failed create is
  // reported, but the test goes on with the struct as it is.
  TunnelDomain make(const std::string& name, bool is_default = false) {
    TunnelDomain d;
    d.Domain = name;
    d.ServerID = "srv_main";
    d.DNSProvider = "cloudflare";
    d.IsDefault = is_default;
    d.Enabled = true;
    Error e = st().CreateTunnelDomain(ctx_, d);
    EXPECT_FALSE(e) << e;
    return d;
  }
  TunnelDomain get(const std::string& id) {
    return must(st().GetTunnelDomain(ctx_, id));
  }
  // Counts in the table itself, since reading single domains would not reveal a second default.
  // The start value -1 keeps a failed query from passing as "no default".
  int64_t defaults() {
    int64_t n = -1;
    EXPECT_FALSE(st().DB()
                     .QueryRow(ctx_, "SELECT COUNT(*) FROM tunnel_domains WHERE is_default = 1")
                     .Scan(&n));
    return n;
  }

  std::string edge_;
  int64_t user_ = 0;
};

// The struct passed in must come back normalised and equal to the stored row.
TEST_F(TunnelDomainTest, CreateNormalisesAndReadsBack) {
  TunnelDomain d;
  // Blanks, capitals and a final dot all have to go, leaving "tunnels.example.net".
  d.Domain = "  Tunnels.Example.NET. ";
  d.ServerID = edge_;
  d.DNSProvider = "manual";
  d.DNSState = "   ";
  d.DNSError = std::string(1500, 'e');
  // The explicit length 8 is needed because the text starts with a zero byte, at which a plain C
  // string would end. It shows that the token is stored as bytes.
  d.CloudflareTokenEnc = std::string("\x00\x01sealed", 8);
  d.RotationLog = {clock_.Now() - std::chrono::seconds(10), clock_.Now()};
  ASSERT_FALSE(st().CreateTunnelDomain(ctx_, d));
  EXPECT_EQ(d.ID.rfind("tdom_", 0), 0u);
  // The prefix "tdom_" takes 5 characters and the generated part 20.
  EXPECT_EQ(d.ID.size(), 25u);
  EXPECT_EQ(d.Domain, "tunnels.example.net");
  EXPECT_EQ(d.Origin, "api");
  EXPECT_EQ(d.CertSource, "none");
  EXPECT_EQ(d.CertStatus, "none");
  EXPECT_EQ(d.DNSState, "[]");
  EXPECT_EQ(d.DNSError.size(), 1024u);
  // Compares whole structs, so it also covers the cut error text, the token and the rotation log.
  EXPECT_EQ(get(d.ID), d);
  auto by_name = st().GetTunnelDomainByName(ctx_, "TUNNELS.example.net.");
  ASSERT_TRUE(by_name.ok());
  EXPECT_EQ(by_name->ID, d.ID);

  // Differs from the first name only in case, which still counts as the same domain.
  TunnelDomain dup;
  dup.Domain = "tunnels.EXAMPLE.net";
  dup.ServerID = edge_;
  dup.DNSProvider = "manual";
  EXPECT_TRUE(Is(st().CreateTunnelDomain(ctx_, dup), ErrTunnelDomainTaken));
  EXPECT_TRUE(Is(st().GetTunnelDomain(ctx_, "tdom_missing").error(), ErrNotFound));
}

// Each case takes a valid domain and spoils one field, so the expected message can only come from
// that field's check.
TEST_F(TunnelDomainTest, CreateRefusals) {
  struct Case {
    const char* name;
    TunnelDomain d;
    std::string want;
  };
  auto base = [&] {
    TunnelDomain d;
    d.Domain = "x.example.net";
    d.ServerID = "srv_main";
    d.DNSProvider = "manual";
    return d;
  };
  std::vector<Case> cases;
  cases.push_back({"no name", base(), "store: tunnel domain name is required"});
  cases.back().d.Domain = " . ";
  cases.push_back({"no server", base(), "store: tunnel domain server is required"});
  cases.back().d.ServerID = "";
  cases.push_back({"origin", base(), "store: invalid tunnel domain origin \"file\""});
  cases.back().d.Origin = "file";
  // The empty provider is refused, whereas an empty origin, source or status would have been given
  // a default.
  cases.push_back({"provider", base(), "store: invalid dns provider \"\""});
  cases.back().d.DNSProvider = "";
  cases.push_back({"source", base(), "store: invalid certificate source \"self\""});
  cases.back().d.CertSource = "self";
  cases.push_back({"status", base(), "store: invalid certificate status \"ok\""});
  cases.back().d.CertStatus = "ok";
  cases.push_back({"dns state", base(), "store: dns state must be valid JSON"});
  cases.back().d.DNSState = "[1,";
  cases.push_back({"big dns state", base(), "store: dns state must be valid JSON"});
  // Well-formed JSON, 65535 letters and two quotes, so only the size limit of 65536 can refuse it.
  cases.back().d.DNSState = "\"" + std::string(65535, 'a') + "\"";  // 65537 bytes
  for (Case& c : cases) {
    Error e = st().CreateTunnelDomain(ctx_, c.d);
    EXPECT_EQ(e.Message(), c.want) << c.name;
  }
  // Passes the field checks and fails only in the database, where the server it names does not
  // exist.
  TunnelDomain missing = base();
  missing.ServerID = "srv_gone";
  Error e = st().CreateTunnelDomain(ctx_, missing);
  EXPECT_TRUE(Is(e, ErrNotFound)) << e;
  EXPECT_EQ(e.Message(), "store: not found: referenced row does not exist");
  // None of the refused creates may have left a row behind.
  auto list = st().ListTunnelDomains(ctx_);
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
}

// Follows the default flag through create, set and update; at each point the table must hold at
// most one.
TEST_F(TunnelDomainTest, SingleDefault) {
  TunnelDomain a = make("a.example.net", true);
  TunnelDomain b = make("b.example.net");
  TunnelDomain c = make("c.example.net", true);
  // Creating c as the default took the flag from a, while b never had it.
  EXPECT_EQ(defaults(), 1);
  EXPECT_FALSE(get(a.ID).IsDefault);
  // A failing create leaves the old default in place.
  TunnelDomain dup;
  dup.Domain = "A.example.net";
  dup.ServerID = "srv_main";
  dup.DNSProvider = "manual";
  dup.IsDefault = true;
  // The taken name is noticed only after the old default was cleared, so this passes only if the
  // transaction is rolled back.
  EXPECT_TRUE(Is(st().CreateTunnelDomain(ctx_, dup), ErrTunnelDomainTaken));
  EXPECT_TRUE(get(c.ID).IsDefault);

  ASSERT_FALSE(st().SetDefaultTunnelDomain(ctx_, b.ID));
  EXPECT_EQ(defaults(), 1);
  EXPECT_TRUE(get(b.ID).IsDefault);
  // An unknown id has to fail before the flag is taken from b.
  EXPECT_TRUE(Is(st().SetDefaultTunnelDomain(ctx_, "tdom_none"), ErrNotFound));
  EXPECT_TRUE(get(b.ID).IsDefault);

  // The default is listed first, then by creation and insertion.
  auto list = st().ListTunnelDomains(ctx_);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  // b leads as the default. The clock has not moved, so a and c share a creation time and their
  // insertion order decides.
  EXPECT_EQ((*list)[0].ID, b.ID);
  EXPECT_EQ((*list)[1].ID, a.ID);
  EXPECT_EQ((*list)[2].ID, c.ID);

  TunnelDomain upd = get(a.ID);
  upd.IsDefault = true;
  upd.DNSProvider = "manual";
  upd.CloudflareZone = "zone1";
  upd.Enabled = false;
  // Moves the clock so that the new update time differs from the creation time.
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_FALSE(st().UpdateTunnelDomain(ctx_, upd));
  EXPECT_EQ(upd.UpdatedAt, clock_.Now());
  TunnelDomain got = get(a.ID);
  EXPECT_TRUE(got.IsDefault);
  EXPECT_FALSE(got.Enabled);
  EXPECT_EQ(got.DNSProvider, "manual");
  EXPECT_EQ(got.CloudflareZone, "zone1");
  EXPECT_EQ(defaults(), 1);
  upd.IsDefault = false;
  ASSERT_FALSE(st().UpdateTunnelDomain(ctx_, upd));
  EXPECT_EQ(defaults(), 0);  // clearing the default leaves none
  upd.ID = "tdom_none";
  EXPECT_TRUE(Is(st().UpdateTunnelDomain(ctx_, upd), ErrNotFound));
  // The id is still the unknown one, yet the source is what gets reported: fields are checked
  // before the row is looked for.
  upd.CertSource = "";
  EXPECT_EQ(st().UpdateTunnelDomain(ctx_, upd).Message(), "store: invalid certificate source \"\"");
}

// Covers the config domain's life: creation with adoption, a repeated call, a rename, a provider
// kept by its token, and the refusals.
TEST_F(TunnelDomainTest, ConfigDomainCreatedOnceAdoptsOrphans) {
  // Neither these hostnames nor the ports below name a tunnel domain, which makes them candidates
  // for adoption.
  for (const char* h : {"a.base.net", "b.base.net", "c.base.net"}) {
    ReservedDomain r{.UserID = user_, .Kind = "subdomain", .Hostname = h};
    ASSERT_FALSE(st().CreateReservedDomain(ctx_, r));
  }
  for (int p : {20001, 20002}) {
    ReservedPort r{.UserID = user_, .Port = p};
    ASSERT_FALSE(st().CreateReservedPort(ctx_, r));
  }
  // One step for each of the 3 hostnames and 2 ports created above.
  ASSERT_EQ(*st().ReservationVersion(ctx_), 5u);
  // The name is normalised, and the empty provider becomes "manual".
  auto c = st().EnsureConfigDomain(ctx_, "Base.NET.", "");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->Domain, "base.net");
  EXPECT_EQ(c->Origin, "config");
  EXPECT_EQ(c->ServerID, "srv_main");
  EXPECT_EQ(c->DNSProvider, "manual");
  EXPECT_EQ(c->CertSource, "config");
  EXPECT_TRUE(c->IsDefault);
  EXPECT_TRUE(c->Enabled);
  // Adopting five reservations costs a single version, from 5 to 6.
  EXPECT_EQ(*st().ReservationVersion(ctx_), 6u);
  auto counts = st().CountTunnelDomainReservations(ctx_, c->ID);
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(*counts, (ReservationCounts{3, 2}));
  // Asks for the changes after version 5. The adopted rows all carry 6, so all five must appear.
  auto feed = st().ReservationChangesSince(ctx_, {c->ID}, 5, 0);
  ASSERT_TRUE(feed.ok());
  EXPECT_EQ(feed->Hosts.size() + feed->Ports.size(), 5u);

  // Again with the same name: same row, no new version; then a new name
  // renames it and keeps the id.
  clock_.Advance(std::chrono::seconds(3));
  auto again = st().EnsureConfigDomain(ctx_, "base.net", "manual");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->ID, c->ID);
  // The update time moves even though the name and provider are the same as before.
  EXPECT_EQ(again->UpdatedAt, clock_.Now());
  EXPECT_EQ(*st().ReservationVersion(ctx_), 6u);
  auto renamed = st().EnsureConfigDomain(ctx_, "other.net", "manual");
  ASSERT_TRUE(renamed.ok());
  EXPECT_EQ(renamed->ID, c->ID);
  EXPECT_EQ(renamed->Domain, "other.net");

  // A stored token keeps the provider it came with.
  TunnelDomain with_token = *renamed;
  with_token.DNSProvider = "cloudflare";
  with_token.CloudflareTokenEnc = "sealed";
  ASSERT_FALSE(st().UpdateTunnelDomain(ctx_, with_token));
  // The configuration asks for "manual", but the stored token makes "cloudflare" stay.
  auto kept = st().EnsureConfigDomain(ctx_, "other.net", "manual");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->DNSProvider, "cloudflare");

  // An api domain of that name blocks the config domain.
  make("api.net");
  auto taken = st().EnsureConfigDomain(ctx_, "api.net", "manual");
  ASSERT_FALSE(taken.ok());
  EXPECT_TRUE(Is(taken.error(), ErrTunnelDomainTaken));
  EXPECT_EQ(st().EnsureConfigDomain(ctx_, " ", "").error().Message(),
            "store: config domain name is required");
  EXPECT_EQ(st().EnsureConfigDomain(ctx_, "x.net", "route53").error().Message(),
            "store: invalid dns provider \"route53\"");

  // The config domain cannot be deleted.
  Error del = st().DeleteTunnelDomain(ctx_, c->ID);
  // Checks both the error kind and the text, since the message is longer than that of ErrInUse
  // itself.
  EXPECT_TRUE(Is(del, ErrInUse));
  EXPECT_EQ(del.Message(), "store: still in use: the config domain cannot be deleted");
}

// Reservations block the deletion of their domain; once they are gone it succeeds and takes the
// push records along.
TEST_F(TunnelDomainTest, DeleteRefusedWhileReservationsUseIt) {
  TunnelDomain d = make("d.example.net");
  // The two ports just outside the range 20000 to 29999, followed by its two end points, test both
  // limits as inclusive.
  ReservedPort p{.UserID = user_, .Port = 19999, .TunnelDomainID = d.ID};
  ASSERT_FALSE(st().CreateReservedPort(ctx_, p));
  ReservedPort p2{.UserID = user_, .Port = 30000, .TunnelDomainID = d.ID};
  ASSERT_FALSE(st().CreateReservedPort(ctx_, p2));
  for (int port : {20000, 29999}) {
    ReservedPort in{.UserID = user_, .Port = port, .TunnelDomainID = d.ID};
    ASSERT_FALSE(st().CreateReservedPort(ctx_, in));
  }
  auto outside = st().PortReservationsOutside(ctx_, d.ID, 20000, 29999);
  ASSERT_TRUE(outside.ok());
  EXPECT_EQ(*outside, (std::vector<int>{19999, 30000}));

  ASSERT_FALSE(st().RecordCertPush(ctx_, d.ID, edge_, "serial1", Time{}));
  // The push record is deleted first and then the domain is refused because of its ports, which
  // sets up the rollback check below.
  Error e = st().DeleteTunnelDomain(ctx_, d.ID);
  EXPECT_TRUE(Is(e, ErrInUse)) << e;
  EXPECT_EQ(e.Message(), "store: still in use: other rows still reference it");
  auto pushes = st().CertPushesForServer(ctx_, edge_);
  ASSERT_TRUE(pushes.ok());
  EXPECT_EQ(pushes->size(), 1u);  // rolled back with the delete

  auto del = st().DeleteTunnelDomainReservations(ctx_, d.ID);
  ASSERT_TRUE(del.ok());
  // Reported in ascending order, although 30000 was reserved before 20000.
  EXPECT_EQ(del->Ports, (std::vector<int>{19999, 20000, 29999, 30000}));
  ASSERT_FALSE(st().DeleteTunnelDomain(ctx_, d.ID));
  // This time the deletion went through, so the push record is gone as well.
  EXPECT_TRUE(st().CertPushesForServer(ctx_, edge_)->empty());
  EXPECT_TRUE(Is(st().DeleteTunnelDomain(ctx_, d.ID), ErrNotFound));
}

// Writing the zone must leave the rest of the row alone, including a token and flags changed
// shortly before.
TEST_F(TunnelDomainTest, ZoneWriteTouchesOnlyTheZone) {
  TunnelDomain d = make("z.example.net");
  TunnelDomain changed = get(d.ID);
  changed.CloudflareTokenEnc = "sealed-token-2";
  changed.Enabled = false;
  changed.IsDefault = true;
  ASSERT_FALSE(st().UpdateTunnelDomain(ctx_, changed));
  clock_.Advance(std::chrono::seconds(7));
  ASSERT_FALSE(st().SetTunnelDomainZone(ctx_, d.ID, "example.net"));
  TunnelDomain got = get(d.ID);
  EXPECT_EQ(got.CloudflareZone, "example.net");
  EXPECT_EQ(got.UpdatedAt, clock_.Now());
  // Puts the two fields that may differ back to their earlier values; the comparison of whole
  // structs then proves that nothing else changed.
  got.CloudflareZone = changed.CloudflareZone;
  got.UpdatedAt = changed.UpdatedAt;
  EXPECT_EQ(got, changed);
  EXPECT_TRUE(Is(st().SetTunnelDomainZone(ctx_, "tdom_none", "x.net"), ErrNotFound));
}

// A move is started, flipped and finished in that order. A step that does not fit the present
// state gives ErrStaleUpdate, an unknown domain ErrNotFound.
TEST_F(TunnelDomainTest, MoveGoesThroughThreeStepsAndRefusesStaleSteps) {
  TunnelDomain d = make("m.example.net");
  // Marks DNS as good first, so that the reset made by starting the move can be seen below.
  ASSERT_FALSE(st().SetTunnelDomainDNS(ctx_, d.ID, true, clock_.Now(), "[]", "", Time{}));
  EXPECT_EQ(st().StartDomainMove(ctx_, d.ID, "", Time{}).Message(),
            "store: target server is required");
  // Without a move under way there is nothing to flip or finish, and the domain's own server is no
  // valid target.
  EXPECT_TRUE(Is(st().StartDomainMove(ctx_, d.ID, "srv_main", Time{}), ErrStaleUpdate));
  EXPECT_TRUE(Is(st().FlipDomainMove(ctx_, d.ID, Time{}), ErrStaleUpdate));
  EXPECT_TRUE(Is(st().FinishDomainMove(ctx_, d.ID), ErrStaleUpdate));

  ASSERT_FALSE(st().StartDomainMove(ctx_, d.ID, edge_, Time{}));
  TunnelDomain s = get(d.ID);
  // Between start and flip, ServerID already names the target while Serving() still gives the old
  // server.
  EXPECT_EQ(s.Serving(), "srv_main");
  EXPECT_EQ(s.ServerID, edge_);
  EXPECT_TRUE(s.Moving());
  // Starting the move discards the earlier DNS result and its time.
  EXPECT_FALSE(s.DNSOK);
  EXPECT_EQ(s.DNSOKSince, Time{});
  // While a move runs, a second start is refused, and so is finishing before the flip.
  EXPECT_TRUE(Is(st().StartDomainMove(ctx_, d.ID, "srv_main", Time{}), ErrStaleUpdate));
  EXPECT_TRUE(Is(st().FinishDomainMove(ctx_, d.ID), ErrStaleUpdate));

  // Two callers racing for the flip: exactly one wins.
  Error r1, r2;
  std::thread t1([&] { r1 = st().FlipDomainMove(ctx_, d.ID, Time{}); });
  std::thread t2([&] { r2 = st().FlipDomainMove(ctx_, d.ID, Time{}); });
  // Each thread writes its own result, and both are read only after the joins.
  t1.join();
  t2.join();
  EXPECT_EQ(int(r1.ok()) + int(r2.ok()), 1);
  EXPECT_TRUE(Is(r1.ok() ? r2 : r1, ErrStaleUpdate));
  TunnelDomain f = get(d.ID);
  EXPECT_EQ(f.Serving(), edge_);
  EXPECT_TRUE(f.Moving());
  // The empty time passed to the flip was stored as the current time of the clock.
  EXPECT_EQ(f.MoveFlippedAt, clock_.Now());

  ASSERT_FALSE(st().FinishDomainMove(ctx_, d.ID));
  TunnelDomain done = get(d.ID);
  EXPECT_FALSE(done.Moving());
  EXPECT_EQ(done.Serving(), edge_);
  // Finishing empties the separate serving server, and Serving() then gives ServerID.
  EXPECT_EQ(done.ServingServerID, "");
  EXPECT_TRUE(Is(st().FinishDomainMove(ctx_, d.ID), ErrStaleUpdate));
  for (Error e :
       {st().StartDomainMove(ctx_, "tdom_x", edge_, Time{}),
        st().FlipDomainMove(ctx_, "tdom_x", Time{}), st().FinishDomainMove(ctx_, "tdom_x")}) {
    EXPECT_TRUE(Is(e, ErrNotFound)) << e;
  }
}

TEST_F(TunnelDomainTest, DNSAndCertificateState) {
  TunnelDomain d = make("c.example.net");
  std::string long_err;
  // Each letter takes two bytes, so the limit of 1024 bytes keeps 512 whole letters.
  for (int i = 0; i < 1000; ++i) long_err += "\xc3\xa9";  // 2000 bytes
  ASSERT_FALSE(st().SetTunnelDomainDNS(ctx_, d.ID, true, fromUnix(1600000000),
                                       " [{\"name\":\"x\"}] ", long_err, Time{}));
  TunnelDomain g = get(d.ID);
  EXPECT_TRUE(g.DNSOK);
  EXPECT_EQ(g.DNSOKSince, fromUnix(1600000000));
  // The blanks around the JSON text were trimmed.
  EXPECT_EQ(g.DNSState, "[{\"name\":\"x\"}]");
  EXPECT_EQ(g.DNSError.size(), 1024u);
  EXPECT_EQ(g.DNSCheckedAt, clock_.Now());
  EXPECT_EQ(st().SetTunnelDomainDNS(ctx_, d.ID, true, Time{}, "{", "", Time{}).Message(),
            "store: dns state must be valid JSON");
  // An empty state is acceptable input, so this call fails only because of the unknown id.
  EXPECT_TRUE(
      Is(st().SetTunnelDomainDNS(ctx_, "tdom_x", true, Time{}, "", "", Time{}), ErrNotFound));

  ASSERT_FALSE(st().SetTunnelDomainCert(
      ctx_, d.ID, {"acme", "active", " R3 ", " 0a1b ", "", fromUnix(1800000000), "0a1b"}));
  // The second write shows how empty fields differ: the source is kept, but the status turns into
  // "none" and the expiry time is cleared.
  ASSERT_FALSE(st().SetTunnelDomainCert(ctx_, d.ID, {"", "", "R3", "0a1b", "boom", Time{}, ""}));
  g = get(d.ID);
  EXPECT_EQ(g.CertSource, "acme");  // an empty source keeps the stored one
  EXPECT_EQ(g.CertStatus, "none");
  EXPECT_EQ(g.CertIssuer, "R3");
  EXPECT_EQ(g.CertError, "boom");
  EXPECT_EQ(g.CertNotAfter, Time{});
  EXPECT_EQ(st().SetTunnelDomainCert(ctx_, d.ID, {"self", "", "", "", "", Time{}, ""}).Message(),
            "store: invalid certificate source \"self\"");
  EXPECT_EQ(st().SetTunnelDomainCert(ctx_, d.ID, {"", "great", "", "", "", Time{}, ""}).Message(),
            "store: invalid certificate status \"great\"");
}

// Two limits apply to the log, one on age and one on the number of entries, and each is tested at
// its edge.
TEST_F(TunnelDomainTest, RotationLogKeepsThirtyDaysAndSixtyFour) {
  TunnelDomain d = make("r.example.net");
  const Time now = clock_.Now();
  auto days = [&](int n) { return now - std::chrono::hours(24 * n); };
  for (int n : {40, 20, 5}) ASSERT_FALSE(st().AppendRotation(ctx_, d.ID, days(n)));
  // The 40-day-old entry fell out when later entries came within 30 days of it.
  EXPECT_EQ(get(d.ID).RotationLog, (std::vector<Time>{days(20), days(5)}));
  // An empty time stands for the current time of the clock.
  ASSERT_FALSE(st().AppendRotation(ctx_, d.ID, Time{}));
  EXPECT_EQ(get(d.ID).RotationLog, (std::vector<Time>{days(20), days(5), now}));
  ASSERT_FALSE(st().AppendRotation(ctx_, d.ID, days(31)));  // dropped again at once
  EXPECT_EQ(get(d.ID).RotationLog, (std::vector<Time>{days(20), days(5), now}));
  ASSERT_FALSE(st().AppendRotation(ctx_, d.ID, days(30) + std::chrono::hours(0)));
  // Appended last but found first, so entries are kept in order of time and not of arrival.
  EXPECT_EQ(get(d.ID).RotationLog.front(), days(30));  // exactly 30 days stays

  TunnelDomain e = make("r2.example.net");
  // Appends 65 times, from 65 seconds ago to 1 second ago. The oldest drops out, which leaves 64
  // entries starting at 64 seconds ago.
  for (int i = 0; i < 65; ++i) {
    ASSERT_FALSE(st().AppendRotation(ctx_, e.ID, now - std::chrono::seconds(65 - i)));
  }
  std::vector<Time> log = get(e.ID).RotationLog;
  ASSERT_EQ(log.size(), 64u);
  EXPECT_EQ(log.front(), now - std::chrono::seconds(64));
  EXPECT_TRUE(Is(st().AppendRotation(ctx_, "tdom_x", Time{}), ErrNotFound));

  // Writes broken text straight into the column, past the store's own encoding, to show that
  // reading the domain then reports an error.
  ASSERT_FALSE(st().DB()
                   .Exec(ctx_, "UPDATE tunnel_domains SET rotation_log = 'x' WHERE id = ?", {e.ID})
                   .error());
  auto bad = st().GetTunnelDomain(ctx_, e.ID);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("store: decode rotation log: ", 0), 0u) << bad.error();
}

TEST_F(TunnelDomainTest, CertPushes) {
  TunnelDomain d = make("p.example.net");
  EXPECT_EQ(st().RecordCertPush(ctx_, d.ID, "", "s", Time{}).Message(),
            "store: certificate push needs a domain, a server and a serial");
  ASSERT_FALSE(st().RecordCertPush(ctx_, d.ID, edge_, "s2", fromUnix(200)));
  ASSERT_FALSE(st().RecordCertPush(ctx_, d.ID, edge_, "s1", fromUnix(100)));
  // Pushing serial "s1" to the same server again replaces its time, 100 by 300, instead of adding
  // a third record.
  ASSERT_FALSE(st().RecordCertPush(ctx_, d.ID, edge_, "s1", fromUnix(300)));
  auto list = st().CertPushesForServer(ctx_, edge_);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, (std::vector<CertPush>{{d.ID, edge_, "s2", fromUnix(200)},
                                          {d.ID, edge_, "s1", fromUnix(300)}}));
}

TEST(ClusterJSONTest, ValidJSONAndFormats) {
  for (const char* ok : {"{}", " [1, 2.5e3, -0, \"a\\u00e9\", true, null] ", "\"x\"", "0"}) {
    EXPECT_TRUE(validJSON(ok)) << ok;
  }
  // Among others: a second value after the first, a trailing comma, a leading zero, a raw control
  // character inside a string and single quotes.
  for (const char* bad : {"", "{} {}", "[1,]", "01", "{\"a\"}", "\"\x01\"", "nul", "[", "'a'"}) {
    EXPECT_FALSE(validJSON(bad)) << bad;
  }
  std::vector<ServerWarning> w = {{"clock_skew", "off by <3s> & more", fromUnix(1700000000)},
                                  {"old", "", Time{}}};
  auto text = encodeWarnings(w);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "[{\"code\":\"clock_skew\",\"since\":1700000000,\"detail\":\"off by \\u003c3s\\u003e "
            "\\u0026 more\"},{\"code\":\"old\",\"since\":0,\"detail\":\"\"}]");
  auto back = decodeWarnings(*text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, w);
  // Blank text reads as an empty list, while an object in place of an array is an error.
  EXPECT_TRUE(decodeWarnings("  ")->empty());
  EXPECT_FALSE(decodeWarnings("{}").ok());
  // A code made only of blanks counts as missing.
  EXPECT_EQ(encodeWarnings({{" ", "", Time{}}}).error().Message(),
            "store: server warning code is required");
  EXPECT_EQ(encodeRotationLog({}), "[]");
  EXPECT_EQ(*decodeRotationLog(encodeRotationLog({fromUnix(5), fromUnix(7)})),
            (std::vector<Time>{fromUnix(5), fromUnix(7)}));
  // Entries are whole seconds, so a fraction is refused rather than rounded.
  EXPECT_FALSE(decodeRotationLog("[1.5]").ok());
}

}  // namespace
}  // namespace qv::store
