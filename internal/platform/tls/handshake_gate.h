// How many server handshakes of one event loop compute their first flight
// at once. A burst of connections brings thousands of ClientHellos in the
// same instant; with each one's key exchange and signature started as soon
// as its hello arrived, one turn of the loop ran all of them (about a
// third of a millisecond each) before it looked at its sockets again, so
// the listener was not drained for seconds, the kernel's accept queue
// overflowed and the refused clients waited for their SYN retries (1, 3,
// 7 s). Through the gate a turn runs a few of them and the rest wait in
// arrival order, each holding only its socket and its hello.
//
// A slot is taken once the whole ClientHello has arrived and given back as
// soon as the server's flight is out (the handshake then waits for its
// client) or the handshake ends: no slot is ever held while the server
// waits on a client, so slow or silent clients cannot take them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

namespace qv::platform::tls {

// Handshakes computing at once per event loop, unless set otherwise.
inline constexpr int kDefaultHandshakesPerLoop = 16;

// A held slot: released when the last copy goes.
using HandshakeSlot = std::shared_ptr<void>;

// Waits for a slot of ex's event loop (its execution context), first come
// first served; limit <= 0 means no bound (a slot is given at once). Slots
// freed by handshakes that end are handed to the waiter that came first.
boost::asio::awaitable<HandshakeSlot> AcquireHandshakeSlot(boost::asio::any_io_executor ex,
                                                           int limit);

// The slots held and the waiters of ex's loop (tests).
struct HandshakeGateState {
  int held = 0;
  int waiting = 0;
};
HandshakeGateState HandshakeGateOf(const boost::asio::any_io_executor& ex);

}  // namespace qv::platform::tls
