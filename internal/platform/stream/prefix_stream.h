// A stream that first replays bytes already read from another stream (past
// an HTTP request head, or a peeked TLS hello), then reads from it; every
// other call goes straight to the wrapped stream.
#pragma once

#include <string>

#include "internal/platform/stream/stream.h"

namespace qv::platform {

// s itself when prefix is empty.
StreamPtr NewPrefixStream(StreamPtr s, std::string prefix);

}  // namespace qv::platform
