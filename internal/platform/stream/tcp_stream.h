// The Stream over a plain TCP socket (TCP_NODELAY set, as the data path wants).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "internal/platform/stream/stream.h"

namespace qv::platform {

StreamPtr NewTCPStream(boost::asio::ip::tcp::socket socket);

// "ip:port", or "[v6]:port" for IPv6: the form streams and listeners report.
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& ep);

// A connected pair of TCP streams over loopback, for tests.
std::pair<StreamPtr, StreamPtr> TCPStreamPair(boost::asio::any_io_executor ex);

}  // namespace qv::platform
