// quorvane-testnode: one edge node's channel to a control server. It dials
// with the three headers and a fresh nonce, authenticates with its key
// (checking the challenge with the control key), says hello, heartbeats and
// prints one JSON object per line for each event until the duration ends, a
// signal comes or the control server closes the channel.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "internal/platform/context/await.h"
#include "internal/platform/json/json.h"
#include "internal/platform/tasks/runtime.h"
#include "tools/testnode/node.h"
#include "tools/testnode/requests.h"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using namespace qv;

namespace {

std::mutex out_mu;
void Print(const testnode::Event& e) {
  // The text is built before the lock is taken, so the lock covers only the writing. An event that
  // does not marshal still gives a line, {}, which keeps the output at one object per event.
  std::string line = json::Marshal(e).value_or("{}");
  // The text, its newline and the flush go out as one unit, so events printed from two threads
  // cannot mix within a line.
  std::lock_guard lk(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Output to a pipe is block-buffered, so without a flush per line a test waiting for an event
  // would not see it until the buffer filled or the program ended.
  std::fflush(stdout);
}

// Reads the whole file into memory. A file that cannot be opened is an error naming its path; an
// empty one gives an empty string, and judging the content is left to the caller's parser.
Result<std::string> Slurp(const std::string& path) {
  std::ifstream f(path);
  if (!f) return Errorf("testnode: read {}", path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The requests given on the command line, sent in this order once the
// channel is up; each reply is printed as a "reply" event.
struct Requests {
  // A JSON array of "snapshot" bodies: sent first, numbered from 1, then
  // "snapshot_done" with their count; its reply is printed.
  std::string snapshot_file;
  // Tunnel reports (type and body), one-way, sent after the snapshot.
  std::vector<std::pair<std::string, json::RawJSON>> reports;
  std::vector<std::string> tunnel_admit;  // TunnelAdmit records as JSON
  std::vector<int64_t> plan_get;          // user IDs
  std::vector<std::string> ticket_redeem;  // TicketRedeem records as JSON
  std::vector<std::string> resume_redeem;  // ResumeRedeem records as JSON
  std::vector<std::string> usage_report;   // UsageReport records as JSON
  std::vector<std::string> usage_skip;     // UsageSkip records as JSON
};

// An error reply from SendEach or the loops in SendRequests passes through here like a record:
// ReplyBody has already put it into the body as {"error":...}. Reason stays empty.
void PrintReply(std::string type, json::RawJSON body) {
  testnode::Event e;
  e.Event = "reply";
  e.Type = std::move(type);
  e.Body = std::move(body);
  Print(e);
}

// False stops SendRequests: the file did not read as an array, a chunk was not an object, or a
// chunk could not be sent. A failed "snapshot_done" still gives true, so the later requests go
// out. Chunks are checked as they are sent, so a bad third chunk is found after the first two have
// gone.
asio::awaitable<bool> SendSnapshot(Context ctx, const clusterproto::ConnPtr& conn,
                                   const std::string& file) {
  auto text = Slurp(file);
  std::vector<json::RawJSON> chunks;
  // An empty array is accepted: no chunk goes out and "snapshot_done" carries {"chunks":0}.
  Error e = text.ok() ? json::Unmarshal(*text, chunks) : text.error();
  if (e) {
    std::fprintf(stderr, "quorvane-testnode: --snapshot: %s\n", e.Message().c_str());
    co_return false;
  }
  for (size_t i = 0; i < chunks.size(); i++) {
    // The number goes first into the chunk's object.
    std::string_view body = chunks[i].bytes;
    // The shortest object is {}, two characters, so past this test at least the closing brace is
    // left once the opening one is cut off.
    if (body.size() < 2 || body.front() != '{') {
      std::fprintf(stderr, "quorvane-testnode: --snapshot: chunk %zu is not an object\n", i + 1);
      co_return false;
    }
    body.remove_prefix(1);
    // The chunk is spliced as text, not parsed again. For the first chunk, {"a":1} becomes
    // {"seq":1,"a":1}. An empty object leaves just the closing brace, and the comma is dropped to
    // give {"seq":1}.
    json::RawJSON raw{fmt::format(R"({{"seq":{}{}{})", i + 1, body == "}" ? "" : ",", body)};
    if (Error err = conn->Send("snapshot", raw)) {
      std::fprintf(stderr, "quorvane-testnode: snapshot: %s\n", err.Message().c_str());
      co_return false;
    }
  }
  json::RawJSON done{fmt::format(R"({{"chunks":{}}})", chunks.size())};
  json::RawJSON reply;
  // The chunks are one-way, so this request is the only step of the snapshot that waits for the
  // control server.
  Error err = co_await conn->Request(ctx, "snapshot_done", done, &reply);
  if (err) {
    // The failure goes to stdout as a "reply" event, with its text in Reason and no body, unlike
    // the error replies of the other requests.
    testnode::Event ev;
    ev.Event = "reply";
    ev.Type = "snapshot_done";
    ev.Reason = err.Message();
    Print(ev);
    co_return true;
  }
  PrintReply("snapshot_done", std::move(reply));
  co_return true;
}

// Reads each JSON body into its record and sends it; false when one does not read.
template <class Rec, class Fn>
asio::awaitable<bool> SendEach(Context ctx, const clusterproto::ConnPtr& conn,
                               const std::vector<std::string>& bodies, const char* type, Fn fn) {
  // One request at a time: each reply is awaited and printed before the next body is read. Replies
  // therefore come out in command-line order, and a body that does not parse is found only after
  // those before it were sent.
  for (const std::string& text : bodies) {
    Rec req;
    if (Error e = json::Unmarshal(text, req)) {
      std::fprintf(stderr, "quorvane-testnode: --%s: %s\n", type, e.Message().c_str());
      co_return false;
    }
    // An error reply does not end the loop; it is printed as a body and the next request follows.
    auto r = co_await fn(ctx, conn, req);
    PrintReply(type, testnode::ReplyBody(r));
  }
  co_return true;
}

// Needs Node::Run going at the same time, since that is what reads the replies. The steps run
// strictly one after another and the first false skips the rest, which Main turns into exit code
// 2.
asio::awaitable<bool> SendRequests(Context ctx, const std::shared_ptr<testnode::Node>& node,
                                   const Requests& reqs) {
  const clusterproto::ConnPtr& conn = node->conn();
  if (!reqs.snapshot_file.empty() && !co_await SendSnapshot(ctx, conn, reqs.snapshot_file)) {
    co_return false;
  }
  for (const auto& [type, body] : reqs.reports) {
    // Reports get no reply, so nothing is printed for one that goes out. A type that Report
    // refuses is found here, not while the flags are read, so the snapshot has been sent by then.
    if (Error e = node->Report(type, body)) {
      std::fprintf(stderr, "quorvane-testnode: --report %s: %s\n", type.c_str(),
                   e.Message().c_str());
      co_return false;
    }
  }
  // The redemptions first: a node asks for tunnels of sessions it redeemed.
  if (!co_await SendEach<clusterproto::TicketRedeem>(ctx, conn, reqs.ticket_redeem,
                                                     "ticket_redeem", testnode::TicketRedeem)) {
    co_return false;
  }
  if (!co_await SendEach<clusterproto::ResumeRedeem>(ctx, conn, reqs.resume_redeem,
                                                     "resume_redeem", testnode::ResumeRedeem)) {
    co_return false;
  }
  for (const std::string& text : reqs.tunnel_admit) {
    clusterproto::TunnelAdmit req;
    if (Error e = json::Unmarshal(text, req)) {
      std::fprintf(stderr, "quorvane-testnode: --tunnel-admit: %s\n", e.Message().c_str());
      co_return false;
    }
    auto r = co_await testnode::TunnelAdmit(ctx, conn, req);
    PrintReply("tunnel_admit", testnode::ReplyBody(r));
  }
  // The IDs were already parsed as integers with the flags, so this loop has no body that could
  // fail to read.
  for (int64_t id : reqs.plan_get) {
    auto r = co_await testnode::PlanGet(ctx, conn, id);
    PrintReply("plan_get", testnode::ReplyBody(r));
  }
  if (!co_await SendEach<clusterproto::UsageReport>(ctx, conn, reqs.usage_report, "usage_report",
                                                    testnode::UsageReport)) {
    co_return false;
  }
  if (!co_await SendEach<clusterproto::UsageSkip>(ctx, conn, reqs.usage_skip, "usage_skip",
                                                  testnode::UsageSkip)) {
    co_return false;
  }
  co_return true;
}

// Gives the exit code: 1 when connecting fails, 2 when the requests had to stop early, else 0,
// even if the control server closed the channel after the last one. The parameters are held by
// value in the coroutine's frame, so the references that the request coroutine takes to them stay
// valid.
asio::awaitable<int> Main(testnode::Options opts, double duration, Requests reqs) {
  Context ctx;
  CancelFunc cancel;
  // The contexts nest: ctx ends on a signal, run also when the duration is over, and chan below
  // also when a request cannot be sent. Ending an outer one ends those inside it.
  std::tie(ctx, cancel) = WithCancel(Context::Background());
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  signals.async_wait([cancel](const boost::system::error_code& ec, int) {
    // An error code here means that the wait was withdrawn by signals.cancel(), not that a signal
    // came.
    if (!ec) cancel();
  });
  Context run = ctx;
  CancelFunc run_cancel;
  // The time counts from before the dial, so connecting uses part of it. A duration of 1.5 gives
  // 1500 milliseconds; zero or less leaves run the same as ctx, without a limit.
  if (duration > 0) {
    std::tie(run, run_cancel) =
        WithTimeout(ctx, std::chrono::milliseconds(static_cast<int64_t>(duration * 1000)));
  }
  auto node = co_await testnode::Node::Connect(run, opts, Print);
  if (!node.ok()) {
    signals.cancel();
    std::fprintf(stderr, "quorvane-testnode: %s\n", node.error().Message().c_str());
    co_return 1;
  }
  // The channel runs (it reads the replies) while the requests go out; a
  // request that cannot be sent ends the run.
  auto [chan, stop] = WithCancel(run);
  // Kept as a named local because the coroutine reaches its captures through the lambda object,
  // which has to outlive it.
  auto send = [&]() -> asio::awaitable<bool> {
    bool ok = co_await SendRequests(chan, *node, reqs);
    // Without this, Run would hold the channel until the duration or a signal ended it, although
    // the requests had already failed.
    if (!ok) stop();
    co_return ok;
  };
  // Waits for both sides, so after the last reply the channel stays up and heartbeats until its
  // context ends or the control server closes it. The error is dropped because Run has already
  // reported it in the "closed" event.
  auto [err, sent] = co_await ((*node)->Run(chan) && send());
  (void)err;
  signals.cancel();
  co_return sent ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"quorvane-testnode: an edge node's channel to a control server, for tests"};
  testnode::Options opts;
  std::string key_file, control_key, ca_file;
  std::vector<std::string> hello, answers, unanswered, reports;
  double duration = 0;
  app.add_option("--url", opts.url, "node endpoint, ws://HOST:PORT/_quorvane/node or wss://...")
      ->required();
  app.add_option("--node-id", opts.node_id, "the node's server ID")->required();
  app.add_option("--key-file", key_file, "the node's key (as `node keygen` writes it)")->required();
  app.add_option("--control-key", control_key,
                 "the control server's public key text; the challenge is verified with it")
      ->required();
  app.add_option("--ca-file", ca_file, "wss: PEM file of trusted roots");
  app.add_option("--server-name", opts.server_name, "wss: TLS server name to send and verify");
  app.add_option("--capability", opts.capabilities,
                 "a message type the node accepts (repeatable; none by default)");
  app.add_option("--hello", hello,
                 "name=value: a member of the hello, the value read as JSON when it parses, else "
                 "as text (repeatable)");
  Requests reqs;
  app.add_option("--snapshot", reqs.snapshot_file,
                 "a JSON array of snapshot chunks, sent first once connected, then "
                 "\"snapshot_done\"; its reply is printed");
  app.add_option("--tunnel-admit", reqs.tunnel_admit,
                 "a \"tunnel_admit\" request's body as JSON, sent once connected; the reply is "
                 "printed (repeatable)");
  app.add_option("--plan-get", reqs.plan_get,
                 "a user ID: \"plan_get\" sent once connected; the reply is printed (repeatable)");
  app.add_option("--answer", answers,
                 "type=json: the answer to a request of that type (repeatable; default: a reply "
                 "without body)");
  app.add_option("--no-answer", unanswered, "a request type left unanswered (repeatable)");
  app.add_option("--report", reports,
                 "type=json: a tunnel report (tunnel_started, tunnel_ended, tunnel_stats, "
                 "session_closed) sent once connected, in the order given, before the requests "
                 "(repeatable)");
  app.add_option("--ticket-redeem", reqs.ticket_redeem,
                 "a \"ticket_redeem\" request's body as JSON, sent once connected (after the "
                 "reports, before tunnel_admit and plan_get); the reply is printed (repeatable, "
                 "in order)");
  app.add_option("--resume-redeem", reqs.resume_redeem,
                 "a \"resume_redeem\" request's body as JSON, sent after those; the reply is "
                 "printed (repeatable, in order)");
  app.add_option("--usage-report", reqs.usage_report,
                 "a \"usage_report\" request's body as JSON, sent after plan_get; the reply is "
                 "printed (repeatable, in order)");
  app.add_option("--usage-skip", reqs.usage_skip,
                 "a \"usage_skip\" request's body as JSON, sent after the usage reports; the "
                 "reply is printed (repeatable, in order)");
  app.add_option("--duration", duration, "seconds to hold the channel (0: until a signal)");
  // Leaves main at once on a missing or malformed flag and on --help, with CLI11's own exit code.
  // Past this line the required flags are set.
  CLI11_PARSE(app, argc, argv);

  auto pem = Slurp(key_file);
  if (!pem.ok()) {
    std::fprintf(stderr, "quorvane-testnode: %s\n", pem.error().Message().c_str());
    return 2;
  }
  auto key = clusterproto::ParsePrivateKey(*pem);
  if (!key.ok()) {
    std::fprintf(stderr, "quorvane-testnode: %s\n", key.error().Message().c_str());
    return 2;
  }
  opts.key = *key;
  // This flag carries the key text itself, while --key-file names a file, so nothing is read from
  // disk here.
  auto pub = clusterproto::ParsePublicKey(control_key);
  if (!pub.ok()) {
    std::fprintf(stderr, "quorvane-testnode: --control-key: %s\n", pub.error().Message().c_str());
    return 2;
  }
  opts.control_key = *pub;
  if (!ca_file.empty()) {
    auto ca = Slurp(ca_file);
    if (!ca.ok()) {
      std::fprintf(stderr, "quorvane-testnode: %s\n", ca.error().Message().c_str());
      return 2;
    }
    opts.ca_pem = *ca;
  }
  // "name=value" pairs of a repeatable flag; false after printing the fault.
  using Pairs = std::vector<std::pair<std::string, json::RawJSON>>;
  auto pairs = [](const char* flag, const std::vector<std::string>& list, Pairs& out) {
    for (const std::string& h : list) {
      // Splits at the first equals sign, so the value may hold more of them: a=b=c gives the name
      // a and the value b=c. A text like =x, with an empty name, is refused.
      size_t eq = h.find('=');
      if (eq == std::string::npos || eq == 0) {
        std::fprintf(stderr, "quorvane-testnode: %s %s is not name=value\n", flag, h.c_str());
        return false;
      }
      out.emplace_back(h.substr(0, eq), testnode::ValueOf(h.substr(eq + 1)));
    }
    return true;
  };
  Pairs answer_list;
  if (!pairs("--hello", hello, opts.hello) || !pairs("--answer", answers, answer_list) ||
      !pairs("--report", reports, reqs.reports)) {
    return 2;
  }
  // Collected in a map, so for a repeated type the last answer wins. The reports stay a list,
  // because their order and repeats matter.
  for (auto& [type, body] : answer_list) opts.answers[type] = std::move(body);
  opts.unanswered.insert(unanswered.begin(), unanswered.end());
  Runtime rt(1);
  // Main runs the channel and the requests as two concurrent coroutines; the strand keeps them
  // from executing on two threads at the same moment.
  auto fut = asio::co_spawn(asio::make_strand(rt.executor()), Main(std::move(opts), duration, std::move(reqs)),
                            asio::use_future);
  // Blocks until Main has finished, which keeps rt alive for as long as the coroutine needs it. An
  // exception that escapes Main is thrown again here.
  return fut.get();
}
