// Package-internal: TCP tunnels. The port choice and publication
// (tcp_alloc.cpp) and the accept loop, per-visitor forwarding and the two-way
// copy with half-close and linger (tcp_conn.cpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "internal/platform/http/server.h"
#include "internal/platform/stream/stream.h"
#include "internal/server/tunnel/registry_internal.h"

namespace qv::tunnel {

// "tcp://" + host + ":" + port, an IPv6 host in square brackets.
std::string tcpURL(std::string_view host, int port);

// Sets the tunnel's port, URL and listener, inserts it (replacing this
// user's tunnel of another session) and starts its accept loop. On a failed
// insert the listener is closed and the insert's error returned.
Error publishTCP(Registry::State& r, const TunnelPtr& t, const platform::http::ListenerPtr& ln,
                 int port, const std::string& host, const store::Plan& plan);

// Starts the accept loop on the session's loop, counted in the registry's
// wait group; false when the registry has shut down.
bool startTCPServing(Registry::State& r, const TunnelPtr& t, const platform::http::ListenerPtr& ln);

// The loop that serves a visitor of a tunnel whose session lives on
// session_ex: the runtime's loops in turn, skipping the session's own while
// there are others (that loop writes every frame of the tunnel); session_ex
// itself outside a runtime of several loops.
boost::asio::any_io_executor tcpVisitorLoop(const boost::asio::any_io_executor& session_ex);

// The wait after an accept failure that followed a wait of `prev` (zero for
// the first failure): 5 ms, doubling, at most 1 s.
std::chrono::nanoseconds tcpAcceptBackoff(std::chrono::nanoseconds prev);

// Copies both ways between a visitor's connection and its agent stream: an
// end of data on one side half-closes the other, and the direction still
// open then ends after `linger` without data. Closes both when done.
boost::asio::awaitable<void> pipe(platform::StreamPtr pub, platform::StreamPtr stream,
                                  std::chrono::nanoseconds linger);

}  // namespace qv::tunnel
