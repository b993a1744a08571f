// The webhook dispatcher: queueing, the delivery loop, group jobs with their
// slots, one delivery with its retry rule, the signed request and Close.
#include "internal/server/integration/dispatcher.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "internal/names/names.h"
#include "internal/platform/errors/check.h"
#include "internal/platform/format/text.h"
#include "internal/platform/http/client.h"
#include "internal/platform/http/response.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/integration/events_internal.h"
#include "internal/server/integration/internal.h"
#include "internal/version/version.h"

namespace qv::integration {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Turns events into stored rows and sends them to one configured URL as signed POST requests.
// Emit, EmitSystem and NotifyUsage build a body and pass it to enqueue, which writes the row and
// then wakes the loop, so the store and not memory carries an event to its delivery. The loop runs
// one pass at a time: a pass reads due rows, groups them by external ID and starts jobs, at most
// kSlots running at once, that send a group's rows one after another. Loop, timer and jobs share a
// strand, and mu guards what Start and Close touch too. Close stops the loop before it waits for
// the jobs, so no job can start behind its back.
constexpr size_t kSlots = 4;
constexpr int64_t kPassRows = 100;
constexpr auto kStoreLimit = 10s;
constexpr auto kMaxDelay = 1h;
constexpr auto kGiveUpAfter = 24h;
constexpr auto kAnomalyWindow = 1h;
// A threshold for clearing out old entries, not a cap: the map may grow past it while its entries
// are still inside the window.
constexpr size_t kAnomalyPrune = 4096;

// A type or key for a log line: at most 64 bytes on a character boundary.
std::string logClip(std::string_view s) { return clip(s, 64); }

// The leading NUL byte keeps this group apart from a user whose external ID is the text "system".
// It is built with a count because a literal starting with "\0" would convert to an empty string.
const std::string kSystemGroup = std::string(1, '\0') + "system";

// Rows with the same key are sent one at a time, so all events without an external ID share a
// single queue.
std::string groupKey(const store::WebhookEvent& e) {
  return e.ExternalID.empty() ? kSystemGroup : e.ExternalID;
}

// Floor rounds towards the past for times before the epoch as well, where a plain cast would round
// towards zero.
Time wholeSeconds(Time t) {
  return Time(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()));
}

std::string monthOf(Time t) { return json::FormatTime(t).substr(0, 7); }

// Counts running jobs; waits for them with a limit.
class waitGroup {
 public:
  // Must run before the job it counts is spawned; otherwise a waiter could see zero while a job is
  // about to begin.
  void add() {
    std::lock_guard lk(mu_);
    ++n_;
  }
  void done() {
    std::lock_guard lk(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  // True when the count reached zero before the deadline.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(mu_);
    // The predicate is tested before any waiting, so a deadline already in the past still gives
    // true when nothing is running.
    return cv_.wait_until(lk, deadline, [&] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// A one-shot signal that a blocking caller can wait for.
class doneSignal {
 public:
  void set() {
    std::lock_guard lk(mu_);
    // The flag stays set, so a caller that starts to wait after the signal returns at once.
    done_ = true;
    cv_.notify_all();
  }
  bool waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, deadline, [&] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

std::chrono::steady_clock::time_point deadlineOf(const Context& ctx) {
  if (auto d = ctx.Deadline()) return *d;
  // A context without a deadline means waiting with no limit.
  return std::chrono::steady_clock::time_point::max();
}

// An empty err means the delivery was accepted. Status stays 0 when no HTTP answer arrived at all.
struct sendResult {
  int status = 0;
  qv::Error err;
};

}  // namespace

// Coroutines and posted handlers hold a shared pointer to this object, so it can outlive the
// Dispatcher that owns it until the last of them ends.
struct Dispatcher::Impl : std::enable_shared_from_this<Dispatcher::Impl> {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<UsageSource> usage;
  log::Logger logger;
  const Clock* clock = &SystemClock();
  Time now() const { return clock->Now(); }
  platform::http::Client client;
  std::string url;
  std::string secret;
  std::string agent;
  asio::strand<asio::any_io_executor> strand;
  std::chrono::nanoseconds tick{5s};
  std::chrono::nanoseconds grace{15s};

  // On the strand: the loop's timer and whether a wake came.
  std::unique_ptr<asio::steady_timer> timer;
  // Remembers a wake that arrives while a pass is running, when no timer wait is pending and
  // cancelling the timer would have no effect.
  bool woken = false;

  std::mutex mu;  // guards the fields from started to backlog
  bool started = false;
  bool closed = false;
  // Two separate cancels let Close stop the reading of new rows while requests in flight keep
  // running for the grace period.
  CancelFunc stopLoop;
  CancelFunc stopDeliveries;
  std::shared_ptr<doneSignal> loopDone;
  // A key is present while a job for that group runs; the value itself is not read.
  std::map<std::string, bool> busy;
  size_t freeSlots = kSlots;
  // Set when a pass leaves a group behind because it is busy or no slot is free. The next job to
  // end takes the flag and wakes the loop, so the group need not wait for the tick.
  bool backlog = false;
  // Passes are numbered; a group whose job ended while a pass was reading
  // the queue is skipped by that pass, whose copy of its rows may predate
  // the job's last writes (it would send a rescheduled row again).
  uint64_t passSeq = 0;
  // Maps a group to the number of the latest pass begun when its job ended.
  std::map<std::string, uint64_t> finishedIn;
  waitGroup jobs;

  std::mutex anomalyMu;  // guards anomalySent
  std::map<std::string, Time> anomalySent;

  Impl(platform::http::ClientOptions opts, asio::any_io_executor ex)
      : client(std::move(opts)), strand(asio::make_strand(std::move(ex))) {}

  bool enabled() const { return !url.empty(); }

  // ---- Queueing ----

  void wake() {
    // Callers may be on any thread, while timer and woken belong to the strand, so the change is
    // posted there. The timer is null before the loop starts and after it ends.
    asio::post(strand, [self = shared_from_this()] {
      self->woken = true;
      if (self->timer) self->timer->cancel();
    });
  }

  qv::Error enqueue(std::string_view id, std::string_view type, std::string_view external_id,
                    const std::map<std::string, boost::json::value>& data) {
    // The body and the row get the same creation time, cut to whole seconds. The 24-hour retry
    // limit is later counted from it.
    Time created = wholeSeconds(now());
    auto body = webhookBody(id, type, created, data);
    if (!body.ok()) return body.error();
    store::WebhookEvent e;
    e.ID = std::string(id);
    e.Type = std::string(type);
    e.ExternalID = std::string(external_id);
    e.Payload = std::move(*body);
    e.CreatedAt = created;
    // The write has its own time limit, separate from any caller's context, and blocks the calling
    // thread for up to that long.
    auto [ctx, cancel] = WithTimeout(Context::Background(), kStoreLimit);
    qv::Error err = store->EnqueueWebhook(ctx, e);
    cancel();
    if (err) return err;
    logger.Info("integration: webhook queued",
                {{"id", e.ID}, {"type", e.Type}, {"external_id", e.ExternalID}});
    // The wake comes after the write, so the pass it triggers can find the new row.
    wake();
    return {};
  }

  // Reserves the right to send one notice per key and hour, and returns the time as a token for
  // releaseAnomalySlot. With an entry at 10:00 a call at 10:59 gets nothing and one at 11:00
  // succeeds. An entry later than now, left by a clock set back, does not suppress.
  std::optional<Time> takeAnomalySlot(const std::string& key) {
    std::lock_guard lk(anomalyMu);
    Time t = now();
    if (auto it = anomalySent.find(key); it != anomalySent.end()) {
      if (it->second <= t && t < it->second + kAnomalyWindow) return std::nullopt;
    }
    if (anomalySent.size() >= kAnomalyPrune) {
      std::erase_if(anomalySent, [&](const auto& kv) {
        return kv.second <= t - kAnomalyWindow || kv.second > t;
      });
    }
    anomalySent[key] = t;
    return t;
  }

  void releaseAnomalySlot(const std::string& key, Time at) {
    std::lock_guard lk(anomalyMu);
    // The time must match, so that a late release cannot remove a newer reservation made under the
    // same key.
    if (auto it = anomalySent.find(key); it != anomalySent.end() && it->second == at)
      anomalySent.erase(it);
  }

  // ---- The loop ----

  asio::awaitable<void> loop(Context loop_ctx, Context deliveries,
                             std::shared_ptr<doneSignal> done) {
    auto self = shared_from_this();
    timer = std::make_unique<asio::steady_timer>(strand);
    // The callback may run on the thread that cancels, so it only posts to the strand. Without it
    // a stopped loop would sleep until the tick ran out.
    auto reg = loop_ctx.OnDone([self] {
      asio::post(self->strand, [self] {
        if (self->timer) self->timer->cancel();
      });
    });
    // The first pass does not wait for a tick, so rows left from an earlier run are picked up at
    // start.
    co_await pass(loop_ctx, deliveries);
    while (!loop_ctx.Done()) {
      // A wake posted during the pass has already set the flag, so the wait is skipped. Nothing
      // else runs on the strand between this test and the wait, so a wake cannot slip in between.
      if (!woken) {
        timer->expires_after(tick);
        // as_tuple returns the cancel error as a value; otherwise each wake would throw out of the
        // loop.
        co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (loop_ctx.Done()) break;
      // Cleared before the pass, not after it: a row queued while the pass reads would otherwise
      // lose its wake.
      woken = false;
      co_await pass(loop_ctx, deliveries);
    }
    // Runs before the signal, so handlers posted later find a null timer and leave it alone.
    timer.reset();
    done->set();
  }

  asio::awaitable<void> pass(Context loop_ctx, Context deliveries) {
    if (loop_ctx.Done()) co_return;
    auto self = shared_from_this();
    uint64_t seq = 0;
    {
      std::lock_guard lk(mu);
      // The number is taken before the queue is read. A job ending from here on records at least
      // this number, which is how the pass knows that its rows may be old.
      seq = ++passSeq;
    }
    Time at = now();
    auto load = [self, at, loop_ctx] {
      auto [ctx, cancel] = WithTimeout(loop_ctx, kStoreLimit);
      auto rows = self->store->DueWebhooks(ctx, at, kPassRows);
      cancel();
      return rows;
    };
    // The read leaves the strand free, so jobs can end and wakes can arrive while it runs.
    Result<std::vector<store::WebhookEvent>> rows = co_await qv::Blocking(load);
    // A failed read ends this pass only; the loop tries again at the next tick or wake. An error
    // caused by stopping the loop is not logged.
    if (!rows.ok()) {
      if (!loop_ctx.Done())
        logger.Error("integration: load due webhooks", {{"err", rows.error()}});
      co_return;
    }
    std::vector<store::WebhookEvent> due = std::move(*rows);
    // Oldest first, with the ID settling equal times. Groups are then formed in the order of their
    // oldest row, so that group gets a free slot first.
    std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
      if (a.CreatedAt != b.CreatedAt) return a.CreatedAt < b.CreatedAt;
      return a.ID < b.ID;
    });
    std::vector<std::pair<std::string, std::vector<store::WebhookEvent>>> groups;
    for (auto& e : due) {
      std::string key = groupKey(e);
      auto it = std::find_if(groups.begin(), groups.end(),
                             [&](const auto& g) { return g.first == key; });
      if (it == groups.end()) {
        groups.emplace_back(key, std::vector<store::WebhookEvent>{});
        it = groups.end() - 1;
      }
      it->second.push_back(std::move(e));
    }
    // The jobs start after the lock is released: a job may run at once on
    // this strand and take the lock itself when it ends.
    std::vector<std::pair<std::string, std::vector<store::WebhookEvent>>> start;
    bool stale = false;
    {
      std::lock_guard lk(mu);
      for (auto& [key, list] : groups) {
        // A busy group is passed over whole, since a second job would send its events side by side
        // with the first.
        if (busy.contains(key)) {
          backlog = true;
          continue;
        }
        // If pass 7 is reading when a job ends, the job records 7 and the group is skipped here. A
        // job that ended before pass 7 began recorded 6 at most, so its group may start.
        if (auto f = finishedIn.find(key); f != finishedIn.end() && f->second >= seq) {
          stale = true;
          continue;
        }
        if (freeSlots == 0) {
          backlog = true;
          // The groups not reached are only dropped from memory. Their rows are still in the store
          // for a later pass.
          break;
        }
        --freeSlots;
        busy[key] = true;
        // Counted under the lock and before the spawn, so Close, which waits for the loop first,
        // sees every job that was started.
        jobs.add();
        start.emplace_back(key, std::move(list));
      }
      // Later passes have higher numbers, so entries below this one can no longer cause a skip.
      // This keeps the map small.
      std::erase_if(finishedIn, [&](const auto& kv) { return kv.second < seq; });
    }
    // The skipped group has no job left to wake the loop, so the pass asks for a fresh read
    // itself.
    if (stale) wake();
    for (auto& [key, list] : start) {
      asio::co_spawn(strand, job(deliveries, key, std::move(list)), asio::detached);
    }
  }

  asio::awaitable<void> job(Context deliveries, std::string key,
                            std::vector<store::WebhookEvent> rows) {
    // The coroutine holds the object alive by itself. Key and rows are taken by value because it
    // outlives the pass that started it.
    auto self = shared_from_this();
    for (const auto& row : rows) {
      // Checked between rows: once deliveries are cancelled, the rest stay in the store untouched,
      // with no attempt counted. A failed row, on the other hand, does not hold back the later
      // rows of its group.
      if (deliveries.Done()) break;
      co_await deliver(deliveries, row);
    }
    bool again = false;
    {
      // The group, its end number and the slot change under one lock, so a pass sees either a
      // running job or a fully ended one.
      std::lock_guard lk(mu);
      busy.erase(key);
      finishedIn[key] = passSeq;
      ++freeSlots;
      again = backlog;
      backlog = false;
    }
    if (again) wake();
    // Comes last, because Close may return as soon as the count reaches zero.
    jobs.done();
  }

  asio::awaitable<void> deliver(Context deliveries, const store::WebhookEvent& row) {
    auto self = shared_from_this();
    // Counts the attempt about to be made, so a row that was never sent gives 1.
    int attempts = row.Attempts + 1;
    sendResult res = co_await send(deliveries, row);
    // Read after the request, so the retry delay starts from the end of the attempt and not from
    // its beginning.
    Time at = now();
    // Result writes use a context of their own: when shutdown has cancelled the deliveries, the
    // outcome must still reach the store.
    auto writeCtx = [] { return WithTimeout(WithoutCancel(Context::Background()), kStoreLimit); };
    if (!res.err) {
      std::string id = row.ID;
      auto mark = [self, id, at, writeCtx] {
        auto [ctx, cancel] = writeCtx();
        qv::Error e = self->store->MarkWebhookDelivered(ctx, id, at);
        cancel();
        return e;
      };
      // Store writes block, so they run off the strand. If this one fails it is logged and not
      // repeated here.
      qv::Error err = co_await qv::Blocking(mark);
      if (err) {
        logger.Error("integration: mark webhook delivered", {{"id", row.ID}, {"err", err}});
      } else {
        logger.Info("integration: webhook delivered", {{"id", row.ID},
                                                       {"type", row.Type},
                                                       {"external_id", row.ExternalID},
                                                       {"attempts", attempts},
                                                       {"status", res.status}});
      }
      co_return;
    }
    std::string text = res.err.Message();
    Time next{};
    bool give_up = false;
    // Tested before the age limit, so an interrupted row is never given up here, however old it
    // is. It becomes due at once, though the attempt is still counted.
    if (deliveries.Done()) {
      text = "delivery interrupted by shutdown: " + text;
      next = at;
    } else if (at < row.CreatedAt + kGiveUpAfter) {
      auto delay = std::chrono::nanoseconds(30s);
      // Doubles from 30 seconds: attempt 1 waits 30 s, attempt 3 waits 120 s, and attempt 8
      // reaches 3840 s and is cut to one hour. The loop stops at the limit, so a high attempt
      // count cannot overflow the delay.
      for (int i = 1; i < attempts && delay < kMaxDelay; ++i) delay *= 2;
      if (delay > kMaxDelay) delay = kMaxDelay;
      next = at + std::chrono::duration_cast<Time::duration>(delay);
      // Places a last try at the 24-hour mark. A row failing 23.5 hours after its creation with a
      // one-hour delay is tried again at 24 hours, and if that fails too it is given up.
      if (next > row.CreatedAt + kGiveUpAfter) next = row.CreatedAt + kGiveUpAfter;
    } else {
      give_up = true;
    }
    std::string id = row.ID;
    auto mark = [self, id, attempts, next, text, give_up, writeCtx] {
      auto [ctx, cancel] = writeCtx();
      qv::Error e = self->store->MarkWebhookFailed(ctx, id, attempts, next, text, give_up);
      cancel();
      return e;
    };
    qv::Error err = co_await qv::Blocking(mark);
    if (err) logger.Error("integration: record failed webhook delivery", {{"id", row.ID}, {"err", err}});
    if (give_up) {
      logger.Warn("integration: webhook given up", {{"id", row.ID},
                                                    {"type", row.Type},
                                                    {"external_id", row.ExternalID},
                                                    {"attempts", attempts},
                                                    {"err", text}});
    } else {
      logger.Warn("integration: webhook delivery failed; will retry",
                  {{"id", row.ID},
                   {"type", row.Type},
                   {"external_id", row.ExternalID},
                   {"attempts", attempts},
                   {"next_attempt", json::FormatTime(wholeSeconds(next))},
                   {"err", text}});
    }
  }

  // The client's error without the URL, which may carry credentials.
  qv::Error transportError(const qv::Error& err) const {
    std::string msg = err.Message();
    // When the message starts with the expected prefix, only the part after it is kept. Otherwise
    // each occurrence of the URL in the text is replaced.
    std::string prefix = "http client: POST " + url + ": ";
    std::string inner;
    if (msg.starts_with(prefix)) {
      inner = msg.substr(prefix.size());
    } else {
      inner = msg;
      for (size_t at = inner.find(url); !url.empty() && at != std::string::npos;
           at = inner.find(url, at)) {
        inner.replace(at, url.size(), "the webhook URL");
      }
    }
    // A timeout is recognised by the error's kind or by its text, so that either form gives the
    // same wording in the stored error and the log.
    bool timeout = Is(err, ErrDeadlineExceeded) || inner.find("timed out") != std::string::npos;
    return qv::Error::New((timeout ? "request timed out: " : "request failed: ") + inner);
  }

  asio::awaitable<sendResult> send(Context ctx, const store::WebhookEvent& row) {
    auto self = shared_from_this();
    // Taken anew for each attempt, so a retry carries a new timestamp and signature while its body
    // and delivery ID stay the same.
    int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    std::string stamp = std::to_string(ts);
    platform::http::ClientRequest req;
    req.method = "POST";
    req.url = url;
    req.body = row.Payload;
    req.header.Set("Content-Type", "application/json");
    req.header.Set("User-Agent", agent);
    req.header.Set("X-Quorvane-Event", row.Type);
    req.header.Set("X-Quorvane-Delivery", row.ID);
    req.header.Set("X-Quorvane-Timestamp", stamp);
    // The signature covers the same stamp text and payload bytes that are sent. Formatting either
    // one again for the request could make them differ.
    req.header.Set("X-Quorvane-Signature", Sign(secret, stamp, row.Payload));
    Result<platform::http::ClientResponse> resp = co_await client.Do(ctx, std::move(req));
    // Failures without an HTTP answer carry status 0 and have the URL removed from their text.
    if (!resp.ok()) co_return sendResult{0, transportError(resp.error())};
    int status = resp->status;
    if (status >= 200 && status <= 299) co_return sendResult{status, {}};
    // Redirects arrive here as plain answers because NewDispatcher turns off following them; they
    // count as failed attempts.
    if (status >= 300 && status <= 399) {
      co_return sendResult{
          status, Errorf("unexpected redirect: HTTP {} {} (redirects are not followed)", status,
                         platform::http::StatusText(status))};
    }
    co_return sendResult{
        status, Errorf("unexpected response: HTTP {} {}", status, platform::http::StatusText(status))};
  }
};

Dispatcher::~Dispatcher() = default;

bool Dispatcher::Enabled() const { return impl_->enabled(); }

// The context is not used: the store write has its own limit and runs on the calling thread. A
// user without an external ID produces no event, and a failure is logged, not returned.
void Dispatcher::Emit(const Context&, const store::User& user, std::string_view event_type,
                      const std::map<std::string, std::string>& data) {
  Impl& d = *impl_;
  if (!d.enabled() || user.ExternalID.empty() || event_type.empty()) return;
  std::map<std::string, boost::json::value> body;
  for (const auto& [k, v] : data) body[k] = boost::json::value(v);
  // Set after the copy, so it replaces any external_id the caller put into data.
  body["external_id"] = boost::json::value(user.ExternalID);
  if (qv::Error err = d.enqueue(names::RandomID("evt_"), event_type, user.ExternalID, body)) {
    d.logger.Error("integration: queue webhook", {{"type", logClip(event_type)},
                                                 {"user", user.ID},
                                                 {"external_id", user.ExternalID},
                                                 {"err", err}});
  }
}

void Dispatcher::EmitSystem(const Context&, std::string_view event_type, const EventData& data) {
  Impl& d = *impl_;
  if (!d.enabled()) return;
  const auto& table = systemEventKeys();
  auto row = table.find(event_type);
  if (row == table.end()) {
    d.logger.Error("integration: refusing an unknown system webhook type",
                   {{"type", logClip(event_type)}});
    return;
  }
  std::map<std::string, boost::json::value> body;
  // The table row decides the shape of the body: each listed key is present, and one missing from
  // data goes through systemValue with a null pointer.
  for (const std::string& key : row->second) {
    auto it = data.find(key);
    body[key] = systemValue(key, it == data.end() ? nullptr : &it->second);
  }
  for (const auto& [key, value] : data) {
    if (std::find(row->second.begin(), row->second.end(), key) == row->second.end()) {
      d.logger.Debug("integration: undocumented system webhook data key dropped",
                     {{"type", std::string(event_type)}, {"key", logClip(key)}});
    }
  }
  // Gives an empty string for a value that is not a string, so the comparisons below need no type
  // checks.
  auto text = [&](const char* key) -> std::string {
    const auto& v = body[key];
    return v.is_string() ? std::string(v.as_string()) : std::string();
  };
  std::string id;
  std::optional<std::pair<std::string, Time>> slot;
  if (event_type == "server.anomaly") {
    // The NUL between the parts keeps pairs apart: without it, "a" with "bc" and "ab" with "c"
    // would share one slot.
    std::string key = text("server_id") + std::string(1, '\0') + text("code");
    // The slot is taken before queueing, so of two calls at the same moment only one goes on.
    auto at = d.takeAnomalySlot(key);
    if (!at) {
      d.logger.Debug("integration: server.anomaly suppressed (sent within the last hour)",
                     {{"server", text("server_id")}, {"code", text("code")}});
      return;
    }
    slot.emplace(key, *at);
  }
  if ((event_type == "server.install_failed" || event_type == "server.install_succeeded") &&
      !text("job_id").empty()) {
    // An ID built from the type and the job makes a repeated report of the same result collide in
    // the store, which is handled below as a duplicate. Without a job ID a random one is used.
    id = SystemEventID(event_type, text("job_id"));
  } else {
    id = names::RandomID("evt_");
  }
  qv::Error err = d.enqueue(id, event_type, "", body);
  if (!err) return;
  if (Is(err, store::ErrWebhookExists)) {
    d.logger.Debug("integration: system webhook already queued",
                   {{"id", id}, {"type", std::string(event_type)}});
    return;
  }
  // Nothing was queued, so the reservation is undone; otherwise the next report would be held back
  // for an hour.
  if (slot) d.releaseAnomalySlot(slot->first, slot->second);
  d.logger.Error("integration: queue system webhook",
                 {{"type", std::string(event_type)}, {"err", err}});
}

namespace {

// What a usage notice needs from the database before the month's total.
struct usageTarget {
  std::string externalID;
  int64_t quota = 0;
};

}  // namespace

asio::awaitable<void> Dispatcher::NotifyUsage(int64_t user_id, proto::Notice notice) {
  // Holds the implementation across the awaits, even if the Dispatcher goes away. The lambdas can
  // use the raw pointer because each is awaited while this frame lives.
  std::shared_ptr<Impl> keep = impl_;
  Impl* dp = keep.get();
  if (!dp->enabled()) co_return;
  std::string type;
  if (notice.Code == "bandwidth_80") {
    type = "usage.warning";
  } else if (notice.Code == "bandwidth_exceeded") {
    type = "usage.exceeded";
  } else {
    co_return;
  }
  auto timed = WithTimeout(Context::Background(), 10s);
  Context ctx = timed.first;
  CancelFunc cancel = timed.second;
  // Cancels the context on each way out, the early returns included.
  struct canceller {
    CancelFunc& f;
    ~canceller() { f(); }
  } guard{cancel};
  std::string code = notice.Code;

  // The user and the plan: database reads, on the blocking pool.
  auto load = [dp, ctx, user_id, code]() -> std::optional<usageTarget> {
    Impl& d = *dp;
    auto user = d.store->GetUser(ctx, user_id);
    if (!user.ok()) {
      if (Is(user.error(), store::ErrNotFound)) {
        d.logger.Debug("integration: usage notice for an unknown user",
                       {{"user", user_id}, {"code", code}});
      } else {
        d.logger.Error("integration: usage notice: load user",
                       {{"user", user_id}, {"err", user.error()}});
      }
      return std::nullopt;
    }
    if (user->ExternalID.empty()) return std::nullopt;
    auto plan = d.store->GetPlan(ctx, user->PlanID);
    if (!plan.ok()) {
      d.logger.Error("integration: usage notice: load plan",
                     {{"user", user_id}, {"plan", user->PlanID}, {"err", plan.error()}});
      return std::nullopt;
    }
    // Also guarantees a quota above zero for the division further down.
    if (plan->BandwidthMonthlyBytes <= 0) {
      d.logger.Debug("integration: usage notice for an unlimited plan dropped",
                     {{"user", user_id}, {"code", code}});
      return std::nullopt;
    }
    return usageTarget{user->ExternalID, plan->BandwidthMonthlyBytes};
  };
  std::optional<usageTarget> target = co_await Blocking(std::move(load));
  if (!target) co_return;

  // The month's total: the usage source is awaited (it may load from the
  // database itself), the store's total is read on the blocking pool.
  Time at = dp->now();
  // The month in the event and the store's total come from the same moment, so they agree even if
  // the month turns while this runs.
  std::string month = monthOf(at);
  int64_t total = 0;
  if (dp->usage) {
    std::pair<int64_t, int64_t> inout = co_await dp->usage->MonthUsage(user_id);
    total = inout.first + inout.second;
  } else {
    auto read = [dp, ctx, user_id, at]() { return dp->store->MonthUsage(ctx, user_id, at); };
    Result<store::UsageTotals> u = co_await Blocking(std::move(read));
    if (!u.ok()) {
      dp->logger.Error("integration: usage notice: month usage",
                       {{"user", user_id}, {"err", u.error()}});
      co_return;
    }
    total = u->BytesIn + u->BytesOut;
  }

  // The event, queued on the blocking pool.
  usageTarget tg = *target;
  auto queue = [dp, user_id, type, month, total, tg]() {
    Impl& d = *dp;
    double percent = 0;
    if (total > 0) {
      // For a quota of 1000 bytes, a total of 850 gives 85 and a total of 1200 is held at 100. The
      // body still carries the real total of 1200.
      percent = static_cast<double>(total) / static_cast<double>(tg.quota) * 100;
      if (percent > 100) percent = 100;
      percent = roundPercent(percent);
    }
    std::map<std::string, boost::json::value> body{
        {"external_id", boost::json::value(tg.externalID)},
        {"month", boost::json::value(month)},
        {"total", boost::json::value(total)},
        {"quota", boost::json::value(tg.quota)},
        {"percent", boost::json::value(percent)},
    };
    // Built from type, external ID and month, so a repeated notice in one month meets the existing
    // row and is dropped. The warning and the exceeded event have different IDs.
    std::string id = UsageEventID(type, tg.externalID, month);
    qv::Error err = d.enqueue(id, type, tg.externalID, body);
    if (!err) return;
    if (Is(err, store::ErrWebhookExists)) {
      d.logger.Debug("integration: usage webhook already queued this month",
                     {{"type", type}, {"external_id", tg.externalID}, {"month", month}});
      return;
    }
    d.logger.Error("integration: queue usage webhook", {{"type", type},
                                                        {"user", user_id},
                                                        {"external_id", tg.externalID},
                                                        {"err", err}});
  };
  co_await Blocking(std::move(queue));
}

// Takes effect once: a second call, or one after Close, does nothing. The lock makes that decision
// and the storing of the cancels one step.
void Dispatcher::Start(const Context& ctx) {
  Impl& d = *impl_;
  std::lock_guard lk(d.mu);
  if (d.started || d.closed) return;
  d.started = true;
  if (!d.enabled()) {
    d.logger.Debug("integration: webhooks disabled (no webhook_url)");
    return;
  }
  auto [loop_ctx, stop_loop] = WithCancel(ctx);
  // Deliveries are cut off from the caller's cancel, so ending ctx stops the loop but not requests
  // in flight. Close is what cancels those.
  auto [deliveries, stop_deliveries] = WithCancel(WithoutCancel(ctx));
  d.stopLoop = stop_loop;
  d.stopDeliveries = stop_deliveries;
  d.loopDone = std::make_shared<doneSignal>();
  asio::co_spawn(d.strand, d.loop(loop_ctx, deliveries, d.loopDone), asio::detached);
}

// Blocks the calling thread, so it must not run on the strand, where the loop and the jobs it
// waits for need to make progress.
void Dispatcher::Close(const Context& ctx) {
  Impl& d = *impl_;
  CancelFunc stop_loop, stop_deliveries;
  std::shared_ptr<doneSignal> loop_done;
  std::chrono::nanoseconds grace;
  {
    std::lock_guard lk(d.mu);
    // Set even if nothing was started, so a later Start has no effect.
    d.closed = true;
    // The handles are moved out, so a second Close finds no loop signal and returns at once
    // without waiting.
    stop_loop = std::move(d.stopLoop);
    stop_deliveries = std::move(d.stopDeliveries);
    loop_done = std::move(d.loopDone);
    grace = d.grace;
  }
  if (!loop_done) return;
  auto end = deadlineOf(ctx);
  stop_loop();
  // Once the loop has ended no pass can add jobs, so the count waited on below can only fall.
  loop_done->waitUntil(end);
  // Running deliveries get the grace, or half of what is left of ctx.
  auto nowSteady = std::chrono::steady_clock::now();
  if (end != std::chrono::steady_clock::time_point::max()) {
    auto half = (end - nowSteady) / 2;
    // With 20 s left the grace becomes 10 s instead of 15 s, leaving the other half for cancelled
    // jobs to record their results. A deadline already passed gives a negative half, which is
    // raised to zero.
    if (half < grace) grace = half;
    if (grace < std::chrono::nanoseconds(0)) grace = std::chrono::nanoseconds(0);
  }
  if (!d.jobs.waitUntil(nowSteady + grace)) {
    d.logger.Warn("integration: webhook deliveries still running at shutdown; cancelling them");
    stop_deliveries();
    // Cancelled jobs still write their interrupted rows. Without a deadline on ctx this wait has
    // no limit.
    d.jobs.waitUntil(end);
  }
  // When the jobs ended within the grace, this is the call that ends the deliveries context.
  stop_deliveries();
}

// A store or configuration given directly wins over the one from Svc; having neither fails the
// checks below.
std::shared_ptr<Dispatcher> NewDispatcher(Deps deps, DispatcherTiming timing) {
  std::shared_ptr<store::Store> st = deps.Store ? deps.Store
                                     : deps.Svc ? deps.Svc->store()
                                                : nullptr;
  std::shared_ptr<const config::Config> cfg = deps.Cfg   ? deps.Cfg
                                              : deps.Svc ? deps.Svc->config()
                                                         : nullptr;
  QV_CHECK(st, "integration: Deps.Store is required");
  QV_CHECK(cfg, "integration: Deps.Cfg is required");

  platform::http::ClientOptions opts = deps.HTTPClient.value_or(platform::http::ClientOptions{});
  opts.follow_redirects = false;
  // A zero, negative or longer timeout becomes 10 s, so one slow receiver cannot hold a slot for
  // longer per request.
  if (opts.timeout <= std::chrono::nanoseconds(0) || opts.timeout > 10s) opts.timeout = 10s;
  // The answer's body is read up to 64 KiB and ignored: a longer one does
  // not turn an acknowledgement into a failed attempt.
  opts.max_response_bytes = 64 * 1024;
  opts.cut_response_body = true;
  std::string agent = "quorvane-webhooks/" + std::string(version::Version);
  opts.user_agent = agent;
  asio::any_io_executor ex =
      deps.Executor ? deps.Executor : asio::any_io_executor(BlockingPool().get_executor());
  auto impl = std::make_shared<Dispatcher::Impl>(std::move(opts), std::move(ex));
  impl->store = std::move(st);
  impl->usage = deps.Usage;
  impl->logger = deps.Logger ? *deps.Logger : log::Logger::Default();
  // Only the pointer is kept, so the clock must live as long as the implementation does.
  if (deps.Now) impl->clock = deps.Now;
  impl->agent = agent;
  // Zero or negative timings leave the defaults of 5 s and 15 s in place.
  if (timing.Tick > std::chrono::nanoseconds(0)) impl->tick = timing.Tick;
  if (timing.Grace > std::chrono::nanoseconds(0)) impl->grace = timing.Grace;
  std::string url = std::string(qv::TrimASCIISpace(cfg->Integration.WebhookURL));
  if (!url.empty()) {
    // A secret made only of blanks counts as missing. The URL then stays empty, which is what
    // enabled() tests, so events are dropped instead of being sent with a meaningless signature.
    if (std::string(qv::TrimASCIISpace(cfg->Integration.WebhookSecret)).empty()) {
      impl->logger.Error(
          "integration: webhook_url is set without webhook_secret; webhooks are disabled");
    } else {
      impl->url = url;
      // Kept exactly as configured, without the trimming used for the test; the receiver must use
      // the same bytes to check a signature.
      impl->secret = cfg->Integration.WebhookSecret;
    }
  }
  return std::make_shared<Dispatcher>(std::move(impl));
}

}  // namespace qv::integration
