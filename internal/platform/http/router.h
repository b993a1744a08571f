// The request router: method-and-path patterns with optional host
// ("GET example.com/items/{id}", "/static/", "POST /api/{rest...}",
// "/{$}"), most specific pattern wins, HEAD served by GET, 405 with Allow,
// redirects of a subtree's root without its slash and of unclean paths.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/handler.h"

namespace qv::platform::http {

class Router : public Handler {
 public:
  Router();
  ~Router() override;

  // Registers a pattern: "[METHOD ][HOST]/PATH". A path segment is a literal,
  // {name} (one segment), {name...} (the rest, last only) or {$} (end, last
  // only); a final "/" matches the whole subtree. An invalid pattern or one
  // already registered is refused.
  Error Handle(std::string_view pattern, HandlerPtr h);
  Error HandleFunc(std::string_view pattern, HandlerFunc fn);
  // Shorthand for Handle(pattern, Sync(h)).
  Error HandleSync(std::string_view pattern, std::shared_ptr<SyncHandler> h);
  Error HandleSyncFunc(std::string_view pattern, SyncHandlerFunc fn);

  // The handler and the pattern a request would go to, with path values
  // set on req; a redirect, 404 or 405 answer comes as a handler too.
  HandlerPtr Match(Request& req, std::string* pattern = nullptr) const;

  boost::asio::awaitable<void> Serve(Context ctx, Request& req, ResponseWriter& w) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::platform::http
