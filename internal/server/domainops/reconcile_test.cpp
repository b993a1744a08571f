/*
 * Runs the reconciliation and the deletion against a fake Cloudflare, a real store in a temporary
 * directory and a real secret box. Most cases place records in the fake, call the code with
 * expected and previous states, and compare the exact write requests, the changed states, the
 * messages and the log. The fixture's row and log sink carry over between runs within one test,
 * while the recorded calls are cleared before each run. The last case uses a second thread to
 * change the row during a zone look-up.
 */
#include "internal/server/domainops/reconcile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/server/domainops/cloudflare_fake_test.h"

namespace qv::domainops {
namespace {

using testing::FakeCloudflare;

const std::string kReconcileToken = "tok-abcdefghijklmnopqrstuvwxyz";
// The wanted IPv4 address; kOldV4 stands for the one stored before an address change.
const std::string kV4 = "192.0.2.10";
const std::string kOldV4 = "192.0.2.9";
const std::string kV6 = "2001:db8::10";

// Holds one domain, t.example.com, whose parent example.com is the zone known to the fake. Tests
// alter row_ and deps_ directly to produce token and configuration failures.
class ReconcileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process ID and test name keep parallel runs apart; the removal below clears what an aborted
    // run with the same name may have left.
    dir_ = std::filesystem::temp_directory_path() /
           ("qv-domainops-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto st = store::Open((dir_ / "qv.db").string());
    ASSERT_TRUE(st.ok()) << st.error();
    store_ = *st;
    auto box = secretbox::New("k1", std::string(32, 'k'), {});
    ASSERT_TRUE(box.ok()) << box.error();
    box_ = *box;
    ASSERT_TRUE(store_->EnsureControlServer(ctx_, "main", "dash.example.com").ok());
    cf_.addToken(kReconcileToken);
    zone_ = cf_.addZone(kReconcileToken, "example.com");

    row_.ID = "tdom_test1";
    row_.Domain = "t.example.com";
    row_.ServerID = "srv_main";
    row_.Origin = "api";
    row_.DNSProvider = "cloudflare";
    row_.Enabled = true;
    row_.CertSource = "acme";
    row_.CertStatus = "pending";
    // The ID must be set before this line, because seal() puts it into the associated data that
    // openToken later rebuilds.
    row_.CloudflareTokenEnc = seal(kReconcileToken);
    // The call returns an error value, so false means success.
    ASSERT_FALSE(store_->CreateTunnelDomain(ctx_, row_));

    deps_.Store = store_;
    deps_.Box = box_;
    // Sends the client to the fake instead of the real API.
    deps_.APIBase = cf_.base();
    deps_.Log = log::Logger(sink_, {});
  }
  void TearDown() override {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string seal(const std::string& token) {
    // Must build the same associated data as openToken, prefix included, or the token would not
    // open.
    auto s = box_->Seal(secretbox::View(token), secretbox::View("tunnel_domain:" + row_.ID));
    return std::string(s->begin(), s->end());
  }
  // An expected record as it looks before a check: not managed and without an ID, so a test can
  // tell what the reconciliation filled in.
  static RecordState want(std::string type, std::string name, std::string value) {
    return RecordState{std::move(type), std::move(name), std::move(value), "missing", false, ""};
  }
  // A record as an earlier check would have left it. Passed as a previous state, it makes the code
  // treat the given ID as its own, provided the content still equals the value.
  static RecordState owned(std::string type, std::string name, std::string value,
                           std::string id) {
    return RecordState{std::move(type), std::move(name), std::move(value), "ok", true,
                       std::move(id)};
  }
  // Puts a record straight into the fake and returns its ID. It counts as foreign unless the test
  // also names that ID in an owned() state.
  std::string rec(const std::string& type, const std::string& name, const std::string& content,
                  bool proxied = false) {
    return cf_.addRecord(zone_, cfRecord{"", type, name, content, 1, proxied});
  }
  reconcileResult run(std::vector<RecordState>& states, const std::vector<RecordState>& prev,
                      bool force = false) {
    // Drops calls from setup or an earlier run, so that writes() shows this run alone.
    cf_.clearCalls();
    return reconcileCloudflare(deps_, ctx_, row_, states, force, prev);
  }
  std::vector<std::string> writes() {
    std::vector<std::string> out;
    // One text per request in the order sent, so comparing the list checks the order of writes
    // too.
    for (const auto& c : cf_.writes()) out.push_back(c.method + " " + c.path + " " + c.body);
    return out;
  }
  // The body carries proxied false along with the address, so the same expected text serves an
  // address change and a switch to DNS only.
  std::string patch(const std::string& id, const std::string& value) {
    return "PATCH /zones/" + zone_ + "/dns_records/" + id + " {\"content\":\"" + value +
           "\",\"ttl\":60,\"proxied\":false}";
  }
  std::string del(const std::string& id) {
    // The trailing space is what writes() produces for a request with an empty body.
    return "DELETE /zones/" + zone_ + "/dns_records/" + id + " ";
  }

  std::filesystem::path dir_;
  Context ctx_ = Context::Background();
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<secretbox::Box> box_;
  // Shared with the logger and not cleared by run(), so its contents cover the whole test so far.
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  FakeCloudflare cf_;
  std::string zone_;
  store::TunnelDomain row_;
  cfDeps deps_;
};

TEST_F(ReconcileTest, CreatesMissingRecordsAndStoresTheZone) {
  std::vector<RecordState> states = {want("A", "t.example.com", kV4),
                                     want("A", "*.t.example.com", kV4)};
  // No previous states and an empty fake: both names take the branch that creates a record.
  auto r = run(states, {});
  EXPECT_TRUE(r.Messages.empty()) << r.Messages[0];
  ASSERT_EQ(writes().size(), 2u);
  for (const auto& s : states) {
    EXPECT_TRUE(s.Managed);
    auto got = cf_.record(s.RecordID);
    ASSERT_TRUE(got) << s.Name;
    EXPECT_EQ(got->Content, kV4);
    EXPECT_EQ(got->TTL, 60);
    EXPECT_FALSE(got->Proxied);
  }
  EXPECT_EQ(store_->GetTunnelDomain(ctx_, row_.ID)->CloudflareZone, "example.com");
  // The token must not leak into the log, whatever was logged during the run.
  EXPECT_EQ(sink_->Contents().find(kReconcileToken), std::string::npos);
  for (const auto& c : cf_.calls()) EXPECT_EQ(c.auth, "Bearer " + kReconcileToken);

  // The next check finds the stored zone with one zone call and writes nothing.
  auto again = states;
  // The first run put the zone into row_ as well, and the states now serve as previous ones too,
  // so each record matches by address and nothing needs changing.
  run(again, states);
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(cf_.calls().front().query, "name=example.com&per_page=5");
  EXPECT_EQ(again, states);
}

TEST_F(ReconcileTest, AdoptsAForeignRecordWithTheRightAddressWithoutWriting) {
  std::string plain = rec("A", "t.example.com", kV4);
  std::string proxied = rec("A", "*.t.example.com", kV4, true);
  // Both records have the wanted address but no previous state, which makes them foreign; they are
  // taken over as they are.
  std::vector<RecordState> states = {want("A", "t.example.com", kV4),
                                     want("A", "*.t.example.com", kV4)};
  auto r = run(states, {});
  EXPECT_TRUE(writes().empty());
  EXPECT_TRUE(r.Messages.empty());
  EXPECT_EQ(states[0].RecordID, plain);
  EXPECT_TRUE(states[0].Managed);
  EXPECT_EQ(states[1].RecordID, proxied);
  // The proxied record is reported rather than switched, because it was not ours before this run.
  // The key is the type and the name joined by a space.
  EXPECT_EQ(r.Proxied, (std::set<std::string>{"A *.t.example.com"}));
}

TEST_F(ReconcileTest, SwitchesItsOwnProxiedRecordToDNSOnly) {
  std::string id = rec("A", "t.example.com", kV4, true);
  std::vector<RecordState> states = {want("A", "t.example.com", kV4)};
  // The difference to the adoption case is the previous state with this ID, which allows the proxy
  // to be turned off. After a successful switch the key is not reported as proxied.
  auto r = run(states, {owned("A", "t.example.com", kV4, id)});
  EXPECT_EQ(writes(), (std::vector<std::string>{patch(id, kV4)}));
  EXPECT_TRUE(r.Proxied.empty());
  EXPECT_FALSE(cf_.record(id)->Proxied);
  EXPECT_NE(sink_->Contents().find("set Cloudflare record to DNS only"), std::string::npos);
}

TEST_F(ReconcileTest, AnAddressChangePatchesItsRecordInPlace) {
  std::string id = rec("A", "t.example.com", kOldV4);
  std::vector<RecordState> states = {want("A", "t.example.com", kV4)};
  // No record has .10 yet, but the listed one matches the previous ID and .9, so it is patched. It
  // keeps its ID, and for that reason the pass over previous states leaves it alone.
  auto r = run(states, {owned("A", "t.example.com", kOldV4, id)});
  EXPECT_TRUE(r.Messages.empty());
  EXPECT_EQ(writes(), (std::vector<std::string>{patch(id, kV4)}));
  EXPECT_EQ(states[0].RecordID, id);
  EXPECT_EQ(cf_.record(id)->Content, kV4);
}

TEST_F(ReconcileTest, AForeignBlockerNeedsForce) {
  std::string first = rec("A", "t.example.com", "198.51.100.7");
  std::string second = rec("A", "t.example.com", "198.51.100.8");
  std::vector<RecordState> states = {want("A", "t.example.com", kV4)};
  auto r = run(states, {});
  EXPECT_TRUE(writes().empty());
  EXPECT_FALSE(states[0].Managed);
  EXPECT_EQ(states[0].RecordID, "");
  // Two foreign records block the name, yet there is one message, for the first listed; the code
  // moves on to the next state after it.
  EXPECT_EQ(r.Messages, (std::vector<std::string>{
                            "A t.example.com already points to 198.51.100.7 and was not created "
                            "by Quorvane Tunnels. Delete it in Cloudflare, or run Verify with "
                            "force=true."}));

  states = {want("A", "t.example.com", kV4)};
  r = run(states, {}, true);
  EXPECT_TRUE(r.Messages.empty());
  // With force the first record is rewritten and the second deleted, in that order, so the name
  // does not go without a record in between.
  EXPECT_EQ(writes(), (std::vector<std::string>{patch(first, kV4), del(second)}));
  EXPECT_TRUE(states[0].Managed);
  EXPECT_EQ(states[0].RecordID, first);
  std::string logs = sink_->Contents();
  EXPECT_NE(logs.find("replaced a Cloudflare record not created by Quorvane Tunnels (force)"),
            std::string::npos);
  // This field comes from the deletion of the second record, which was allowed by force and not by
  // ownership.
  EXPECT_NE(logs.find("forced=true"), std::string::npos) << logs;
}

TEST_F(ReconcileTest, ADuplicateWithTheRightAddressStays) {
  std::string a = rec("A", "t.example.com", kV4);
  // Same type, name and address as the first; it is neither deleted nor reported, because it does
  // no harm to the answer.
  rec("A", "t.example.com", kV4);
  std::vector<RecordState> states = {want("A", "t.example.com", kV4)};
  auto r = run(states, {});
  EXPECT_TRUE(r.Messages.empty());
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(states[0].RecordID, a);
}

TEST_F(ReconcileTest, ALostIPv6DeletesOnlyUnchangedAAAARecords) {
  std::string a = rec("A", "t.example.com", kV4);
  std::string aaaa = rec("AAAA", "t.example.com", kV6);
  // The previous state below claims this ID with the address ::10, while the record holds ::99, as
  // after an edit by hand.
  std::string edited = rec("AAAA", "*.t.example.com", "2001:db8::99");
  std::vector<RecordState> prev = {owned("A", "t.example.com", kV4, a),
                                   owned("AAAA", "t.example.com", kV6, aaaa),
                                   owned("AAAA", "*.t.example.com", kV6, edited)};
  // No AAAA state is expected any more, so both AAAA entries reach the pass over previous states;
  // the A record is adopted by its address and thus still held.
  std::vector<RecordState> states = {want("A", "t.example.com", kV4)};
  auto r = run(states, prev);
  EXPECT_TRUE(r.Messages.empty());
  EXPECT_EQ(writes(), (std::vector<std::string>{del(aaaa)}));
  EXPECT_TRUE(cf_.record(edited));
  EXPECT_NE(sink_->Contents().find("deleted outdated Cloudflare record"), std::string::npos);
}

TEST_F(ReconcileTest, AnUnknownIPv4TouchesNothing) {
  std::string a = rec("A", "t.example.com", kV4);
  // Empty values stand for a failed address detection, not for records that should go.
  std::vector<RecordState> states = {want("A", "t.example.com", ""),
                                     want("A", "*.t.example.com", "")};
  auto r = run(states, {owned("A", "t.example.com", kV4, a)});
  EXPECT_TRUE(r.Messages.empty());
  EXPECT_TRUE(writes().empty());
  // The token and zone steps still run, but neither pass reads a record: the first skips empty
  // values, the second skips a previous record whose current value is empty.
  for (const auto& c : cf_.calls()) EXPECT_EQ(c.path, "/zones");
  EXPECT_TRUE(cf_.record(a));
}

TEST_F(ReconcileTest, TokenAndZoneFailuresAreOneMessage) {
  std::vector<RecordState> states = {want("A", "t.example.com", kV4)};
  row_.CloudflareTokenEnc = "garbage";
  auto r = run(states, {});
  EXPECT_EQ(r.Messages, (std::vector<std::string>{
                            "The stored Cloudflare API token cannot be decrypted (was the secrets "
                            "key changed?); set it again with cloudflare_api_token."}));
  // The failure comes before the client is created, so no request is made.
  EXPECT_TRUE(cf_.calls().empty());
  row_.CloudflareTokenEnc.clear();
  r = run(states, {});
  EXPECT_EQ(r.Messages, (std::vector<std::string>{"No Cloudflare API token is stored for this "
                                                  "domain; set cloudflare_api_token."}));
  // From here on the configured token applies, since the row has no stored one and its origin is
  // the configuration.
  row_.Origin = "config";
  deps_.ConfigToken = " not-known-to-cloudflare ";
  r = run(states, {});
  EXPECT_EQ(r.Messages, (std::vector<std::string>{
                            "Cloudflare rejected the API token (HTTP 401). Set a valid token "
                            "with cloudflare_api_token."}));
  // The spaces around the configured token are gone, which shows that it was trimmed before use.
  EXPECT_EQ(cf_.calls().at(0).auth, "Bearer not-known-to-cloudflare");
}

TEST_F(ReconcileTest, CallFailuresBecomeMessagesAndTheCheckGoesOn) {
  std::vector<RecordState> states = {want("A", "t.example.com", kV4),
                                     want("A", "*.t.example.com", kV4)};
  // One create request gets a success status with a body that says otherwise; the expected message
  // shows this being reported as HTTP 502.
  cf_.fail({"POST", "/zones/", 200, R"({"success":false})", 1});
  auto r = run(states, {});
  ASSERT_EQ(r.Messages.size(), 1u);
  EXPECT_EQ(r.Messages[0],
            "Cloudflare: creating A t.example.com → 192.0.2.10 failed: Cloudflare API error (HTTP "
            "502): unexpected response.");
  EXPECT_FALSE(states[0].Managed);
  // The second name was still created after the first one failed.
  EXPECT_TRUE(states[1].Managed);
}

TEST_F(ReconcileTest, RemovingADeletedDomainsRecordsKeepsForeignAndChangedOnes) {
  std::string ours = rec("A", "t.example.com", kV4);
  std::string changed = rec("A", "*.t.example.com", "198.51.100.1");
  std::string foreign = rec("AAAA", "t.example.com", kV6);
  // Four cases: unchanged, edited since, not managed, and already gone from Cloudflare. Only the
  // first may be deleted.
  std::vector<RecordState> states = {owned("A", "t.example.com", kV4, ours),
                                     owned("A", "*.t.example.com", kV4, changed),
                                     want("AAAA", "t.example.com", kV6),
                                     owned("A", "gone.t.example.com", kV4, "rec-missing")};
  cf_.clearCalls();
  // The zone is passed as empty, so it has to be found from the domain name.
  removeCloudflareRecords(deps_, ctx_, row_.ID, row_.Domain, "", row_.CloudflareTokenEnc, states);
  EXPECT_EQ(writes(), (std::vector<std::string>{del(ours)}));
  EXPECT_TRUE(cf_.record(changed));
  EXPECT_TRUE(cf_.record(foreign));
  std::string logs = sink_->Contents();
  EXPECT_NE(logs.find("keeping a Cloudflare record that was changed outside Quorvane Tunnels"),
            std::string::npos);
  // The missing record answers 404, which counts as done and is not worth a warning.
  EXPECT_EQ(logs.find("reading a Cloudflare record failed"), std::string::npos);

  cf_.clearCalls();
  removeCloudflareRecords(deps_, ctx_, row_.ID, row_.Domain, "", "garbage", states);
  // An unreadable token ends the removal before the zone look-up.
  EXPECT_TRUE(cf_.calls().empty());
  EXPECT_NE(sink_->Contents().find("the token cannot be decrypted"), std::string::npos);
}

// A zone found during a check is stored without reverting what staff changed
// in the row while the zone look-up was under way.
TEST_F(ReconcileTest, TheZoneRaceKeepsStaffChanges) {
  // Must be set before the thread starts, or the zone request could get through before the row is
  // changed.
  cf_.hold("/zones");
  std::vector<RecordState> states = {want("A", "t.example.com", kV4)};
  // The check works on its own copy, taken before the change, so its values for the other columns
  // are out of date.
  store::TunnelDomain snapshot = row_;
  std::thread check([&] { reconcileCloudflare(deps_, ctx_, snapshot, states, false, {}); });
  // From here the check is known to be waiting inside the zone look-up, with the old row in hand.
  ASSERT_TRUE(cf_.waitHeld());
  store::TunnelDomain changed = *store_->GetTunnelDomain(ctx_, row_.ID);
  changed.CloudflareTokenEnc = seal("tok-second-zyxwvutsrqponmlkji");
  changed.Enabled = false;
  changed.IsDefault = true;
  ASSERT_FALSE(store_->UpdateTunnelDomain(ctx_, changed));
  cf_.release();
  // Joining comes before reading the store and the states, both of which the thread writes.
  check.join();
  store::TunnelDomain got = *store_->GetTunnelDomain(ctx_, row_.ID);
  EXPECT_EQ(got.CloudflareZone, "example.com");
  // Writing the whole snapshot back would have restored the first token here and set Enabled
  // again; storing just the zone column leaves the new values in place.
  EXPECT_EQ(got.CloudflareTokenEnc, changed.CloudflareTokenEnc);
  EXPECT_FALSE(got.Enabled);
  EXPECT_TRUE(got.IsDefault);
  EXPECT_TRUE(states[0].Managed);
}

}  // namespace
}  // namespace qv::domainops
