// libFuzzer target: the chunked request body decoder (chunk sizes,
// extensions, trailers, what follows the last chunk), behind a fixed head.
#include <cstddef>
#include <cstdint>

#include "fuzz/http_serve.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input =
      "POST /upload HTTP/1.1\r\nHost: example.com\r\nTransfer-Encoding: chunked\r\n\r\n";
  input.append(reinterpret_cast<const char*>(data), size);
  qv::fuzz::ServeInput(std::move(input));
  return 0;
}
