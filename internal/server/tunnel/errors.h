// The tunnel package's sentinel errors. Other subsystems (admission, the
// node's authority, the edge, the directory) return or test them through
// wrapped chains with Is; their texts are fixed because logs and agents see
// them.
#pragma once

#include "internal/platform/errors/errors.h"

namespace qv::tunnel {

// "tunnel: ticket invalid or expired": a bad, used or foreign ticket.
extern const Error ErrTicketInvalid;
// "tunnel: server not accepting sessions": admission cannot take the agent now.
extern const Error ErrNotAccepting;
// "tunnel: authority unavailable": the source of truth cannot be asked.
extern const Error ErrAuthorityUnavailable;
// "tunnel: authority timed out": the source of truth did not answer in time.
extern const Error ErrAuthorityTimeout;
// "tunnel: account suspended".
extern const Error ErrSessionSuspended;
// "tunnel: authentication temporarily unavailable".
extern const Error ErrAuthUnavailable;
// "tunnel: too many concurrent connections": every connection slot is busy.
extern const Error ErrTooManyConns;
// "tunnel: agent session closed": the agent's connection is gone.
extern const Error ErrSessionClosed;
// "tunnel not found": closing a tunnel that is not live.
extern const Error ErrTunnelNotFound;

// Typed payloads that an authenticator's or admission function's error may
// carry (Error::Typed) so that the handshake answers "account_suspended" or
// the retryable "internal" without knowing the error's type.
struct Suspended {
  bool Value = true;
};
struct Temporary {
  bool Value = true;
};

}  // namespace qv::tunnel
