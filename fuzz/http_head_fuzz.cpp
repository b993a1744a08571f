// libFuzzer target: the HTTP server's request head parser and its framing
// checks, fed the input as one connection's bytes (keep-alive, so several
// requests in one input are served in turn).
#include <cstddef>
#include <cstdint>

#include "fuzz/http_serve.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::ServeInput(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
