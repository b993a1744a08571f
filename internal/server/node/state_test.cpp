/*
 * Runs the state store and the reclaim keeper against real files in a fresh directory per test.
 * The golden test writes each of the four records straight through write and load, comparing exact
 * bytes, so a renamed or reordered JSON field shows up here. The debounce tests go through
 * markDirty instead and drive the store's timers by hand, so no test waits for a real window. The
 * remaining tests block a file with a directory, kill a writing process, and step the keeper
 * through a table of list changes on a fake clock.
 */
#include "internal/server/node/state.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "internal/platform/tasks/clock.h"
#include "internal/server/node/reclaim.h"
#include "internal/server/node/testutil_test.h"

namespace qv::node {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::WriteFile;
fs::path StateTestDir() { return testutil::TestDir("state"); }

// Timers on a fake clock: Advance fires those that are due, in order.
class FakeTimers {
 public:
  // A recorded timer. stopped covers both a cancelled and a fired timer, so a timer with stopped
  // false is still pending.
  struct T : stateTimer {
    Time due;
    std::function<void()> fn;
    bool stopped = false;
    void Stop() override { stopped = true; }
  };
  // The returned function keeps a pointer to this object, so the timers must outlive the store
  // that uses them; the tests declare them before the store for that reason.
  stateAfterFunc After() {
    return [this](std::chrono::nanoseconds d, std::function<void()> fn) {
      auto t = std::make_shared<T>();
      t->due = clock.Now() + d;
      t->fn = std::move(fn);
      timers.push_back(t);
      return t;
    };
  }
  // Moves the clock to each due time in turn rather than straight to the end. A timer started by a
  // callback is therefore due relative to the moment that callback ran, and it fires in the same
  // call if it falls within the span.
  void Advance(std::chrono::nanoseconds d) {
    Time until = clock.Now() + d;
    for (;;) {
      // A copy of the shared pointer, since the callback may start a timer and make the vector
      // reallocate while this one is running.
      std::shared_ptr<T> next;
      for (auto& t : timers)
        if (!t->stopped && t->due <= until && (!next || t->due < next->due)) next = t;
      if (!next) break;
      clock.Set(next->due);
      // Set before the callback runs: the next scan must skip this timer, or the loop would pick
      // it for ever.
      next->stopped = true;
      next->fn();
    }
    clock.Set(until);
  }
  FakeClock clock;
  std::vector<std::shared_ptr<T>> timers;
};

// Calls write directly, without markDirty, so the store gets an empty timer function and a zero
// debounce.
TEST(StateFilesTest, GoldenBytesReadBackEqual) {
  fs::path dir = StateTestDir();
  auto store = stateStore::New(dir.string(), {}, log::Logger(), nullptr);
  ASSERT_TRUE(store.ok()) << store.error();
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  stateStore& s = **store;
  // 1750000000 seconds is 2025-06-15T15:06:40Z; the extra 500000000 ns appear as ".5", with no
  // trailing zeros.
  Time t = Time::FromUnix(1750000000, 500000000);
  // Time fields are not declared OMITEMPTY, so an unset one is written out in this form instead of
  // being left out.
  const std::string zero = "\"0001-01-01T00:00:00Z\"";

  // Only the fields without OMITEMPTY remain in an empty record: domains, settings and saved_at.
  nodeState empty_node;
  ASSERT_FALSE(s.write("node.json", empty_node));
  EXPECT_EQ(ReadFile(dir / "node.json"),
            "{\"domains\":{\"version\":0,\"domains\":null},\"settings\":{\"acme_email\":\"\","
            "\"acme_ca\":\"\",\"dashboard_url\":\"\"},\"saved_at\":" + zero + "}");
  nodeState n;
  n.CPEpoch = "ep1";
  n.TicketKeys = {{"k1", {1, 2, 3}, Time::FromUnix(1750000000)}};
  n.Domains.Version = 7;
  n.Domains.Domains = std::vector<clusterproto::Domain>{
      {"d1", "t.example.net", "", "", "agent.example.net", true, true, ""}};
  n.Settings.ACMEEmail = "a@example.net";
  n.AdminState = "draining";
  // A negative offset is not empty, so it must be written; UsageLost stays 0 and is absent from
  // the expected bytes.
  n.ClockOffsetMS = -1500;
  n.CPFreshChallenge = true;
  n.SavedAt = t;
  ASSERT_FALSE(s.write("node.json", n));
  EXPECT_EQ(ReadFile(dir / "node.json"),
            "{\"cp_epoch\":\"ep1\",\"ticket_keys\":[{\"kid\":\"k1\",\"public_key\":\"AQID\","
            "\"not_after\":\"2025-06-15T15:06:40Z\"}],\"domains\":{\"version\":7,\"domains\":[{"
            "\"id\":\"d1\",\"name\":\"t.example.net\",\"tcp_host\":\"\",\"cname_target\":\"\","
            "\"agent_host\":\"agent.example.net\",\"default\":true,\"serving\":true}]},"
            "\"settings\":{\"acme_email\":\"a@example.net\",\"acme_ca\":\"\",\"dashboard_url\":\"\"},"
            "\"admin_state\":\"draining\",\"clock_offset_ms\":-1500,\"cp_fresh_challenge\":true,"
            "\"saved_at\":\"2025-06-15T15:06:40.5Z\"}");
  nodeState back;
  ASSERT_TRUE(*s.load("node.json", back));
  EXPECT_EQ(back, n);

  mirrorState m;
  ASSERT_FALSE(s.write("mirror.json", m));
  EXPECT_EQ(ReadFile(dir / "mirror.json"), "{\"version\":0,\"hosts\":[],\"ports\":[]}");
  m.Version = 3;
  m.Hosts = {{"a.example.net", 5, "subdomain", true, "d1", 2}};
  m.Ports = {{20001, 5, "d1", 3}};
  ASSERT_FALSE(s.write("mirror.json", m));
  EXPECT_EQ(ReadFile(dir / "mirror.json"),
            "{\"version\":3,\"hosts\":[{\"host\":\"a.example.net\",\"user_id\":5,\"kind\":"
            "\"subdomain\",\"verified\":true,\"domain_id\":\"d1\",\"version\":2}],\"ports\":[{"
            "\"port\":20001,\"user_id\":5,\"domain_id\":\"d1\",\"version\":3}]}");
  mirrorState mback;
  ASSERT_TRUE(*s.load("mirror.json", mback));
  EXPECT_EQ(mback, m);

  usersState u;
  ASSERT_FALSE(s.write("users.json", u));
  EXPECT_EQ(ReadFile(dir / "users.json"), "{\"cut_at\":" + zero + ",\"users\":null}");
  usersState uback;
  // An absent user list has to come back absent, not as an empty list, because the comparison
  // tells the two apart.
  ASSERT_TRUE(*s.load("users.json", uback));
  EXPECT_EQ(uback, u);
  persistedUser pu;
  pu.UserID = 5;
  pu.Status = "active";
  pu.Plan.ID = 2;
  pu.Plan.Slug = "free";
  pu.HasPlan = true;
  pu.Month = "2025-06";
  pu.BytesIn = 10;
  pu.AsOf = {{"e1", 4}};
  u.CPInstance = "i1";
  u.Cut = true;
  u.CutAt = t;
  u.Users = std::vector<persistedUser>{pu};
  ASSERT_FALSE(s.write("users.json", u));
  // Zero counters such as bytes_out and totals_version disappear, while version and has_plan are
  // written whatever their value.
  EXPECT_EQ(ReadFile(dir / "users.json"),
            "{\"cp_instance\":\"i1\",\"cut\":true,\"cut_at\":\"2025-06-15T15:06:40.5Z\","
            "\"users\":[{\"user_id\":5,\"status\":\"active\",\"plan\":{\"id\":2,\"slug\":\"free\","
            "\"name\":\"\",\"max_tunnels\":0,\"max_tcp_tunnels\":0,\"max_reserved_subdomains\":0,"
            "\"max_reserved_tcp_ports\":0,\"max_custom_domains\":0,\"bandwidth_monthly_bytes\":0,"
            "\"bandwidth_rate_bps\":0,\"requests_per_minute\":0,\"max_conns_per_tunnel\":0,"
            "\"show_interstitial\":false},\"has_plan\":true,\"sessions_revoked_at\":" + zero +
            ",\"version\":0,\"idle_since\":" + zero + ",\"month\":\"2025-06\",\"bytes_in\":10,"
            "\"as_of\":{\"e1\":4},\"negative_since\":" + zero + "}]}");
  ASSERT_TRUE(*s.load("users.json", uback));
  EXPECT_EQ(uback, u);

  reclaimState r;
  r.SavedAt = t;
  // One entry by host and one by port: the unset half of each, port 0 or an empty host, is left
  // out of the bytes.
  r.Entries = {{"a.example.net", 0, 3}, {"", 20001, 4}};
  ASSERT_FALSE(s.write("reclaim.json", r));
  EXPECT_EQ(ReadFile(dir / "reclaim.json"),
            "{\"saved_at\":\"2025-06-15T15:06:40.5Z\",\"entries\":[{\"host\":\"a.example.net\","
            "\"user_id\":3},{\"port\":20001,\"user_id\":4}]}");
  reclaimState rback;
  ASSERT_TRUE(*s.load("reclaim.json", rback));
  EXPECT_EQ(rback, r);
  struct stat st;
  ASSERT_EQ(::stat((dir / "reclaim.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Missing and undecodable files.
  nodeState none;
  // A missing file is a normal outcome, as on a first start: the result is ok and holds false,
  // which callers must tell from an error.
  auto found = s.load("missing.json", none);
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(*found);
  // Replaces the good file behind the store's back, so that load reads it but fails in the
  // decoding step, whose error carries the file name.
  std::ofstream(dir / "users.json") << "{not json";
  auto bad = s.load("users.json", uback);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("decode users.json: ")) << bad.error();
}

TEST(StateFilesTest, DebouncedFlush) {
  fs::path dir = StateTestDir();
  FakeTimers timers;
  // A debounce of zero is expected to give the default window of 5 s, which the steps below
  // measure.
  auto store = stateStore::New(dir.string(), std::chrono::seconds(0), log::Logger(), timers.After());
  ASSERT_TRUE(store.ok());
  stateStore& s = **store;
  // Counts how often the store asks for the value, which is once for each write of the file.
  int provided = 0;
  s.registerValue<usersState>("users.json", [&] {
    ++provided;
    return usersState{};
  });
  // Ten marks 200 ms apart take 2 s. The window runs from the first mark, so 2999 ms more reach
  // 4.999 s and nothing is written; if each mark restarted it, the write would come later than 5
  // s.
  for (int i = 0; i < 10; ++i) {
    s.markDirty("users.json");
    timers.Advance(std::chrono::milliseconds(200));
  }
  s.markDirty("orphan.json");  // no provider: dropped at the flush
  EXPECT_EQ(provided, 0);
  EXPECT_FALSE(fs::exists(dir / "users.json"));
  timers.Advance(std::chrono::milliseconds(2999));
  EXPECT_EQ(provided, 0);
  timers.Advance(std::chrono::milliseconds(1));  // 5 s after the first mark
  EXPECT_EQ(provided, 1);
  EXPECT_TRUE(fs::exists(dir / "users.json"));
  EXPECT_FALSE(fs::exists(dir / "orphan.json"));
  // The flush cleared the mark, so without a new one the provider is not asked again.
  timers.Advance(std::chrono::seconds(30));
  EXPECT_EQ(provided, 1);
  // A new mark starts a new window; close flushes at once and stops it.
  s.markDirty("users.json");
  // The clock has not moved since the mark, so the second call of the provider can only come from
  // close.
  EXPECT_FALSE(s.close());
  EXPECT_EQ(provided, 2);
  // A mark after close must have no effect: no provider call and no new timer.
  s.markDirty("users.json");
  timers.Advance(std::chrono::seconds(30));
  EXPECT_EQ(provided, 2);
  // Zero pending timers shows that close cancelled the one it found and that the late mark started
  // none.
  size_t live = 0;
  for (auto& t : timers.timers) live += !t->stopped;
  EXPECT_EQ(live, 0u);
}

TEST(StateFilesTest, FailedWritesKeepTheOldFile) {
  fs::path dir = StateTestDir();
  auto store = stateStore::New(dir.string(), {}, log::Logger(), nullptr);
  ASSERT_TRUE(store.ok());
  stateStore& s = **store;
  // A failing provider and a file that cannot be replaced (a non-empty
  // directory stands where it would go): both fail, the others are written.
  fs::create_directories(dir / "mirror.json" / "keep");
  s.registerValue<mirrorState>("mirror.json", [] { return mirrorState{}; });
  s.registerProvider("users.json", [] { return Result<std::string>(Error::New("boom")); });
  s.registerValue<nodeState>("node.json", [] { return nodeState{}; });
  // Both failing files are marked along with a good one, so the flush has to carry on past an
  // error to write node.json.
  for (const char* f : {"mirror.json", "users.json", "node.json"}) s.markDirty(f);
  Error e = s.flush();
  ASSERT_TRUE(e);
  // One error reports both failures: the provider's, wrapped with the file name, and that of the
  // rename onto the directory.
  EXPECT_NE(e.Message().find("encode users.json: boom"), std::string::npos) << e;
  EXPECT_NE(e.Message().find("rename "), std::string::npos) << e;
  EXPECT_TRUE(fs::is_directory(dir / "mirror.json" / "keep"));
  EXPECT_TRUE(fs::exists(dir / "node.json"));
  // A failed replacement must also remove its temporary file, or leftovers would pile up with
  // every retry.
  for (auto& ent : fs::directory_iterator(dir)) {
    std::string name = ent.path().filename().string();
    EXPECT_FALSE(name.starts_with(".") && name.find(".tmp") != std::string::npos) << name;
  }
}

// A debounced write that fails keeps its file due: it is tried again one
// debounce later, and at close, instead of waiting for the next change.
TEST(StateFilesTest, AFailedDebouncedWriteIsTriedAgain) {
  fs::path dir = StateTestDir();
  FakeTimers timers;
  auto sink = std::make_shared<log::MemorySink>();
  auto store = stateStore::New(dir.string(), std::chrono::seconds(0), log::Logger(sink, {}),
                               timers.After());
  ASSERT_TRUE(store.ok());
  stateStore& s = **store;
  s.registerValue<mirrorState>("mirror.json", [] { return mirrorState{}; });
  // Both rounds share one store, so the round that closes it comes last.
  for (bool at_close : {false, true}) {
    SCOPED_TRACE(at_close ? "at close" : "by the timer");
    // Clears the regular file that the first round leaves, so that a directory can take its place
    // again.
    fs::remove_all(dir / "mirror.json");
    fs::create_directories(dir / "mirror.json" / "keep");  // stands where the file goes
    s.markDirty("mirror.json");
    timers.Advance(std::chrono::seconds(5));
    EXPECT_TRUE(fs::is_directory(dir / "mirror.json"));
    EXPECT_NE(sink->Contents().find("node: persisting state failed"), std::string::npos);
    // The obstacle goes but nothing is marked again, so a later write proves that the failed file
    // stayed dirty.
    fs::remove_all(dir / "mirror.json");
    if (at_close) {
      EXPECT_FALSE(s.close());
    } else {
      timers.Advance(std::chrono::seconds(5));
    }
    EXPECT_TRUE(fs::is_regular_file(dir / "mirror.json"));
  }
}

// Each round forks a child that rewrites the same file without pause, kills it at a random moment
// and decodes what is left. The directory is kept between rounds, so later rounds also start from
// whatever a killed child left behind.
TEST(StateFilesTest, AChildKilledMidWriteLeavesFilesThatDecode) {
  fs::path dir = StateTestDir();
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 20; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto store = stateStore::New(dir.string(), {}, log::Logger(), nullptr);
      // The child leaves through _exit, which skips the exit handlers inherited from the parent;
      // one of them would delete the test directory.
      if (!store.ok()) ::_exit(2);
      usersState u;
      // The optional must hold a list before anything can be appended through it.
      u.Users = std::vector<persistedUser>();
      // Many users make a large body, which widens the time in which the kill can land inside a
      // write.
      for (int i = 0; i < 2000; ++i) {
        persistedUser p;
        p.UserID = i + 1;
        p.Status = "active";
        u.Users->push_back(p);
      }
      for (int i = 0;; ++i) {
        // Changes the content on every pass, so each write carries a new body.
        u.CPInstance = std::to_string(i);
        if ((*store)->write("users.json", u)) ::_exit(3);
      }
    }
    // Waits 20 to 99 ms, so that the kill falls at a different point of the child's loop each
    // time.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 80));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Exit codes 2 and 3 mean that the child failed to open the store or to write; only death by
    // signal makes the round count.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own: " << status;
    auto store = stateStore::New(dir.string(), {}, log::Logger(), nullptr);
    ASSERT_TRUE(store.ok());
    usersState u;
    auto found = (*store)->load("users.json", u);
    ASSERT_TRUE(found.ok()) << found.error();
    // The file may not exist yet if the child died before finishing its first write. If it exists,
    // it must hold the full list.
    if (*found) {
      ASSERT_TRUE(u.Users.has_value());
      EXPECT_EQ(u.Users->size(), 2000u);
    }
  }
}

// The running node's reclaim list: written when it changes, again once a
// minute while it holds entries (so that "saved_at" stays usable after a
// crash), never after the orderly stop's write or a removal.
TEST(StateFilesTest, TheReclaimListIsWrittenWhenItChanges) {
  using namespace std::chrono_literals;
  using cp = clusterproto::ReclaimEntry;
  const std::vector<cp> none;
  const std::vector<cp> one{{"a1.edge.test", 0, 7}};
  const std::vector<cp> two{{"a1.edge.test", 0, 7}, {"", 30001, 7}};
  // One row: move the clock by after, set the list and the removed flag, then expect tick to
  // return writes.
  struct step {
    const char* what;
    std::chrono::seconds after;
    std::vector<cp> list;
    bool removed;
    bool writes;
  };
  // The times add up between rows: the list written at "a tunnel starts" is 5 s old at "unchanged"
  // and 60 s old at "unchanged for a minute", so it is written again. An empty list is not
  // refreshed, even after an hour.
  const std::vector<step> steps{
      {"nothing written yet", 0s, none, false, true},
      {"empty and unchanged", 5s, none, false, false},
      {"empty for an hour", 3600s, none, false, false},
      {"a tunnel starts", 5s, one, false, true},
      {"unchanged", 5s, one, false, false},
      {"unchanged for a minute", 55s, one, false, true},
      {"a TCP tunnel starts", 1s, two, false, true},
      {"a removed node", 120s, none, true, false},
      {"restored", 1s, none, false, true},
  };
  for (bool seeded : {false, true}) {
    SCOPED_TRACE(seeded ? "seeded" : "fresh");
    fs::path dir = StateTestDir();
    auto store = stateStore::New(dir.string(), {}, log::Logger(), nullptr);
    ASSERT_TRUE(store.ok());
    FakeClock clock;
    // The keeper reads these through the reference captures below, so assigning to them changes
    // what its next tick sees.
    std::vector<cp> list;
    bool removed = false;
    reclaimKeeper::Deps d;
    d.store = store->get();
    d.list = [&] { return list; };
    d.now = [&] { return clock.Now(); };
    d.removed = [&] { return removed; };
    reclaimKeeper k(std::move(d));
    size_t from = 0;
    if (seeded) {
      // The file found at start, 10 s old: the same list is not written
      // again before its minute is up.
      k.seeded(reclaimState{clock.Now() - 10s, one});
      list = one;
      EXPECT_FALSE(k.tick());
      // 10 s of age plus 49 s is 59 s, still too early; the next second completes the minute.
      clock.Advance(49s);
      EXPECT_FALSE(k.tick());
      clock.Advance(1s);
      EXPECT_TRUE(k.tick());
      from = 4;  // continue the table from "unchanged"
    }
    for (size_t i = from; i < steps.size(); ++i) {
      const step& s = steps[i];
      SCOPED_TRACE(s.what);
      clock.Advance(s.after);
      list = s.list;
      removed = s.removed;
      EXPECT_EQ(k.tick(), s.writes);
      if (!s.writes) continue;
      reclaimState back;
      auto found = (*store)->load("reclaim.json", back);
      ASSERT_TRUE(found.ok() && *found);
      EXPECT_EQ(back.Entries, s.list);
      // saved_at must be the time of this tick, not the time at which the list last changed.
      EXPECT_EQ(back.SavedAt, clock.Now());
    }
    // The orderly stop writes once more, and nothing after it.
    list = one;
    clock.Advance(1s);
    k.final();
    reclaimState back;
    ASSERT_TRUE((*store)->load("reclaim.json", back).ok());
    EXPECT_EQ(back.Entries, one);
    // A changed list and two minutes of age would each cause a write before the final one; now
    // neither may.
    list = two;
    clock.Advance(120s);
    EXPECT_FALSE(k.tick());
    ASSERT_TRUE((*store)->load("reclaim.json", back).ok());
    EXPECT_EQ(back.Entries, one);
  }
  // A keeper stopped without the orderly write (its owner dropped) writes
  // nothing more and asks its owner nothing.
  fs::path dir = StateTestDir();
  auto store = stateStore::New(dir.string(), {}, log::Logger(), nullptr);
  ASSERT_TRUE(store.ok());
  // Counts calls of the list callback, which must stay at zero once the keeper is stopped.
  int asked = 0;
  reclaimKeeper::Deps d;
  d.store = store->get();
  d.list = [&] {
    ++asked;
    return std::vector<cp>{};
  };
  d.now = [] { return Time::FromUnix(1700000000); };
  reclaimKeeper k(std::move(d));
  k.stop();
  EXPECT_FALSE(k.tick());
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(fs::exists(dir / "reclaim.json"));
}

}  // namespace
}  // namespace qv::node
