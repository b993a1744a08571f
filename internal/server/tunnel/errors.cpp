/*
 * Defines the package's sentinel errors once for the whole program; the header's extern
 * declarations must come first, because a namespace-scope const without them would be local to
 * this file and other files would fail to link.
 */
#include "internal/server/tunnel/errors.h"

namespace qv::tunnel {

const Error ErrTicketInvalid = Error::New("tunnel: ticket invalid or expired");
const Error ErrNotAccepting = Error::New("tunnel: server not accepting sessions");
const Error ErrAuthorityUnavailable = Error::New("tunnel: authority unavailable");
const Error ErrAuthorityTimeout = Error::New("tunnel: authority timed out");
const Error ErrSessionSuspended = Error::New("tunnel: account suspended");
const Error ErrAuthUnavailable = Error::New("tunnel: authentication temporarily unavailable");
const Error ErrTooManyConns = Error::New("tunnel: too many concurrent connections");
const Error ErrSessionClosed = Error::New("tunnel: agent session closed");
// Has no "tunnel: " prefix, unlike the others; SentinelTest compares the exact text.
const Error ErrTunnelNotFound = Error::New("tunnel not found");

}  // namespace qv::tunnel
