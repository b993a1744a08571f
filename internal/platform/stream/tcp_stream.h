// The Stream over a plain TCP socket (TCP_NODELAY set, as the data path wants).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/context/context.h"
#include "internal/platform/stream/stream.h"

namespace qv::platform {

StreamPtr NewTCPStream(boost::asio::ip::tcp::socket socket);

// A stream over a descriptor that accept4 has just returned non-blocking,
// from a listener with TCP_NODELAY set (which accepted sockets inherit): it
// is registered on ex's loop and makes no other system call. peer is the
// address accept4 reported; local the listener's own address when that names
// one host ("" for a wildcard listener: the stream then asks the socket the
// first time it is wanted). On failure the descriptor is closed.
Result<StreamPtr> AdoptAcceptedTCPSocket(boost::asio::any_io_executor ex, int fd,
                                         const boost::asio::ip::tcp::endpoint& peer,
                                         std::string local);

// Moves a connection to another loop once, for a connection whose whole later
// life belongs to a session there: the descriptor is released from the
// socket's own loop and assigned on target's, and the result is a Stream on
// target. No operation may be pending on the socket.
Result<StreamPtr> MoveTCPSocket(boost::asio::ip::tcp::socket socket,
                                boost::asio::any_io_executor target);
// The same for a stream made by NewTCPStream with nothing pending on it; it is
// unusable afterwards. Any other kind of stream is refused ("stream: only a
// TCP stream can move to another loop").
Result<StreamPtr> MoveTCPStream(const StreamPtr& stream, boost::asio::any_io_executor target);

// Writes what the socket of a stream made by NewTCPStream takes at once,
// without waiting: for a writer that makes several writes in a row (one per
// WebSocket frame) and would otherwise go through its loop once for each.
// Returns the bytes written; ec is would_block when the socket takes nothing
// now, operation_not_supported for any other kind of stream. Never while an
// asynchronous write is pending on the stream.
std::size_t TryWriteSome(Stream& stream, std::span<const boost::asio::const_buffer> bufs,
                         boost::system::error_code& ec);

// Whether stream is one made by NewTCPStream (or MoveTCPStream): its reads
// can be cancelled without losing input.
bool IsTCPStream(const Stream& stream);

// The socket under such a stream, in non-blocking mode (nullptr for any other
// stream, or one whose socket is not non-blocking): for code on the socket's
// loop that reads and writes it directly, so that each operation carries its
// own handler instead of a type-erased one (which allocates, and converts
// executors, on every call). Such code owns the stream's operations while it
// does: no other read, wait or write may be pending meanwhile.
boost::asio::ip::tcp::socket* TCPSocketOf(Stream& stream);

// Stream::AsyncWaitReadable of any stream: TCP streams (and the streams over
// them that override it, such as TLS) wait for the socket; others complete
// at once.
void AsyncWaitReadable(Stream& stream, Stream::DoneHandler handler);

// "ip:port", or "[v6]:port" for IPv6: the form streams and listeners report.
// An IPv4-mapped IPv6 address is reported as the IPv4 address it maps.
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& ep);

// The endpoint of an address given as such (an IPv4 or IPv6 literal, without
// brackets) and a port of digits, or none when either needs a look-up. A
// dial to such an address connects to it at once: the resolver hands even a
// literal to its own thread and back, which a dial per stream paid each time.
std::optional<boost::asio::ip::tcp::endpoint> LiteralEndpoint(std::string_view host,
                                                              std::string_view port);

// How ConnectTCP ended: err is empty once sock is connected; otherwise it is
// the resolver's or the connect's message, or, when the context ended the
// wait, ctx's own error (so ctx.Err() tells that case apart), and at_resolve
// tells which of the two steps failed. Callers wrap err in their own words.
struct ConnectTCPResult {
  Error err;
  bool at_resolve = false;
};

// Connects sock (not yet open) to host:port: an address given as such at
// once, a name through the resolver and then to the endpoints it gives, in
// turn. Both waits end when ctx does. host and port must outlive the call.
boost::asio::awaitable<ConnectTCPResult> ConnectTCP(const Context& ctx,
                                                    boost::asio::ip::tcp::socket& sock,
                                                    std::string_view host, std::string_view port);

// A connected pair of TCP streams over loopback, for tests.
std::pair<StreamPtr, StreamPtr> TCPStreamPair(boost::asio::any_io_executor ex);

}  // namespace qv::platform
