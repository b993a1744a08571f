// An edge node for tests, written from the cluster protocol alone: it dials
// the control server's node channel with the three headers and a fresh
// nonce, checks the challenge with the pinned control key, answers it with
// its own key, says hello, heartbeats, answers every request with an empty
// reply and reports what happens as events (the refusal before the upgrade,
// "auth_ok", the hello's answer, each message and request, the close).
// Knobs let tests misbehave on purpose (silence, a wrong key ID, a bad
// signature, another node ID, no hello). Callers pass options as named
// variables: g++ 12 moves class temporaries of a co_await expression
// bitwise.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/json/json.h"
#include "internal/server/clusterproto/auth.h"
#include "internal/server/clusterproto/conn.h"
#include "internal/server/clusterproto/messages.h"

namespace qv::testnode {

struct Options {
  std::string url;  // ws://host:port/_quorvane/node or wss://...
  std::string node_id;
  clusterproto::PrivateKey key{};
  // The control server's public key; the challenge is verified with it.
  clusterproto::PublicKey control_key{};
  std::string ca_pem;       // wss: trusted roots; empty: the system's
  std::string server_name;  // wss: SNI and the name to verify
  // Demand the TLS binding when dialling over TLS.
  bool require_binding = true;
  std::vector<std::string> capabilities;
  // Members of the hello, each raw JSON, replacing or adding to the defaults.
  std::vector<std::pair<std::string, json::RawJSON>> hello;
  std::string version_header = "1-1";
  std::chrono::milliseconds heartbeat{10'000};
  // The answer of a request type, raw JSON (absent: a reply without body).
  std::map<std::string, json::RawJSON> answers;
  // Request types left unanswered: the control server's request times out.
  std::set<std::string> unanswered;
  std::chrono::milliseconds timeout{10'000};

  // Misbehaviour.
  bool silent = false;         // never answers the challenge
  bool no_hello = false;       // authenticates, then says nothing
  bool bad_signature = false;  // flips a bit of the signature
  std::string kid;             // the key ID sent (empty: the key's own)
  std::string auth_node_id;    // the node ID in "auth" (empty: node_id)
  bool hello_as_message = false;  // the hello without a request number
  // Runs between "auth_ok" and the hello.
  std::function<boost::asio::awaitable<void>()> before_hello;
};

// What happened, as the command prints it: "refused" (status, headers,
// body), "auth_ok", "hello_ack" (body), "message" and "request" (type, body),
// "closed" (code, reason).
struct Event {
  std::string Event;
  int Status = 0;
  std::map<std::string, std::string> Headers;
  std::string Type;
  json::RawJSON Body;
  int Code = 0;
  std::string Reason;
};
QV_JSON_FIELDS(Event, QV_FIELD(Event, "event"), QV_FIELD_OMITEMPTY(Status, "status"),
               QV_FIELD_OMITEMPTY(Headers, "headers"), QV_FIELD_OMITEMPTY(Type, "type"),
               QV_FIELD_OMITEMPTY(Body, "body"), QV_FIELD_OMITEMPTY(Code, "code"),
               QV_FIELD_OMITEMPTY(Reason, "reason"))

using Sink = std::function<void(const Event&)>;

// Reads a value given on a command line as JSON when it parses, else as text.
json::RawJSON ValueOf(std::string_view text);

class Node {
 public:
  // Dials, authenticates and says hello within opts.timeout; each step
  // reports its event to sink. The error of the first step that failed
  // (after its "refused" or "closed" event).
  static boost::asio::awaitable<Result<std::shared_ptr<Node>>> Connect(Context ctx, Options opts,
                                                                       Sink sink);
  // Runs the connection (heartbeats included) until ctx ends or the channel
  // closes; reports "closed" with the control server's code and reason.
  boost::asio::awaitable<Error> Run(Context ctx);

  // The node's tunnel reports, one-way: "tunnel_started", "tunnel_ended",
  // "tunnel_stats" and "session_closed".
  Error TunnelStarted(const clusterproto::TunnelRecord& r);
  Error TunnelEnded(const clusterproto::TunnelEnd& e);
  Error TunnelStats(const clusterproto::TunnelStats& s);
  Error SessionClosed(const clusterproto::SessionClosed& s);
  // One of the four by its type, the body as raw JSON (the command's
  // --report); another type is refused.
  Error Report(std::string_view type, const json::RawJSON& body);

  // The connection, for requests and messages of a test's own.
  const clusterproto::ConnPtr& conn() const { return conn_; }
  const clusterproto::HelloAck& ack() const { return ack_; }

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  clusterproto::ConnPtr conn_;
  clusterproto::HelloAck ack_;
};

}  // namespace qv::testnode
