// An incoming HTTP request as handlers see it: our own record, so that no
// package outside platform/http and platform/websocket needs Beast. The body
// streams through a BodyReader for async handlers; synchronous handlers get
// the whole body read for them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/http/headers.h"
#include "internal/platform/stream/stream.h"

namespace qv::platform::http {

struct Form;

// "http: request body too large"
extern const Error ErrBodyTooLarge;

class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to buf.size() bytes of the decoded body (chunked framing
  // removed). 0 means the body has ended. The first read of a request that
  // asked for "Expect: 100-continue" sends the interim 100 answer.
  virtual boost::asio::awaitable<Result<std::size_t>> Read(std::span<char> buf) = 0;
  // When the whole rest of the body is already in memory, is at most limit
  // bytes and no interim answer is due for it: appends it to out, ends the
  // body (further reads give 0) and answers true. Otherwise nothing changes
  // and the body is to be read. Lets a forwarder send a small request's
  // head and body in one write.
  virtual bool TakeBuffered(std::string& out, std::size_t limit) {
    (void)out;
    (void)limit;
    return false;
  }
};

// Reads the rest of the body; ErrBodyTooLarge once more than limit bytes come.
boost::asio::awaitable<Result<std::string>> ReadAll(BodyReader& body, std::size_t limit);

// Decoded form or query values ("a=1&b=x+y"), in order, multi-valued.
class QueryValues {
 public:
  std::string_view Get(std::string_view key) const;
  std::vector<std::string_view> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }
  void Add(std::string key, std::string value) {
    pairs_.emplace_back(std::move(key), std::move(value));
  }
  // Encodes as a query string, keys sorted (stable for equal keys).
  std::string Encode() const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Parses a query string; pairs with broken escapes are skipped.
QueryValues ParseQuery(std::string_view raw_query);
// Percent-decoding; '+' becomes a space only when plus_is_space.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space);
// Escapes a text as one query component (space as "+").
std::string QueryEscape(std::string_view s);
// Escapes a path for a Location header or a link.
std::string EscapePath(std::string_view path);
// Go's path.Clean for URL paths, keeping a trailing slash: "/a//b/../c/" -> "/a/c/".
std::string CleanPath(std::string_view path);
// CleanPath(path) == path, decided without building the clean path: rooted,
// and no empty, "." or ".." segment (a final slash aside).
bool IsCleanPath(std::string_view path);

struct Request {
  std::string method;     // "GET"
  std::string target;     // the request-target as received ("/a%20b?x=1")
  std::string path;       // the decoded path ("/a b"); empty for CONNECT and "*"
  std::string raw_path;   // the path as received, still escaped ("/a%20b")
  std::string raw_query;  // after '?', without it
  std::string host;       // the Host header (or the authority of an absolute target), with port
  std::string proto = "HTTP/1.1";
  int proto_major = 1;
  int proto_minor = 1;
  // Every field except Host, canonical keys, as received.
  Headers header;
  // -1 when unknown ahead (chunked); 0 when there is no body.
  int64_t content_length = 0;
  bool chunked = false;
  // The client asked to close after this exchange (or spoke HTTP/1.0
  // without keep-alive).
  bool close = false;
  std::string remote_addr;  // "ip:port", "[v6]:port"
  std::string local_addr;
  // TLS facts of the connection; nullptr over plain TCP. Owned by the
  // connection's stream, valid while the request is being served.
  const TLSInfo* tls = nullptr;
  // Ends when the server closes (not at a graceful shutdown, which lets
  // requests finish).
  Context ctx;
  // Async handlers read the body here (never null while served).
  BodyReader* body = nullptr;
  // Synchronous handlers (behind Sync): the whole body, read before the call.
  std::string buffered_body;
  // The body was longer than the synchronous adapter's limit (its
  // over_limit_to_handler mode): buffered_body is empty, BodyForm fails with
  // ErrBodyTooLarge and the connection closes after the answer.
  bool body_over_limit = false;

  // Values the router matched for {name} and {name...} wildcards.
  std::string_view PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);
  QueryValues Query() const { return ParseQuery(raw_query); }
  bool IsTLS() const { return tls != nullptr; }
  bool ProtoAtLeast(int major, int minor) const {
    return proto_major > major || (proto_major == major && proto_minor >= minor);
  }

  std::vector<std::pair<std::string, std::string>> path_values;

  // The buffered body as a form (form.h), parsed on first use and kept with
  // the request, so that middleware and handler share one parse.
  Result<std::shared_ptr<const Form>> BodyForm() const;
  mutable std::shared_ptr<const Form> parsed_form;
};

}  // namespace qv::platform::http
