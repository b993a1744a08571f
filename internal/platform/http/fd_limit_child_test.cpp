// The server of the descriptor-limit test, run by it as a child process
// under `prlimit --nofile=256:256`: it prints its port and its log lines and
// ends on GET /quit (or after two minutes).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "internal/platform/http/test_util_test.h"

// The sanitizers' vptr check probes memory through a pipe it opens on the
// spot; this process runs out of descriptors on purpose, so the probe fails
// and the check would report every object as invalid. Only this process
// turns that one check off (address and other checks stay on).
extern "C" {
void __ubsan_handle_dynamic_type_cache_miss(void*, void*, void*) {}
void __ubsan_handle_dynamic_type_cache_miss_abort(void*, void*, void*) {}
}

int main() {
  using namespace std::chrono_literals;
  namespace http = qv::platform::http;
  std::atomic<bool> quit{false};
  http::ServerOptions o;
  o.body_progress_timeout = 3s;
  o.error_log = [](std::string_view line) {
    std::printf("log %.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stdout);
  };
  http::testing::TestServer s(
      http::Func([&](qv::Context, http::Request& r,
                     http::ResponseWriter& w) -> boost::asio::awaitable<void> {
        if (r.path == "/quit") quit = true;
        auto body = co_await http::ReadAll(*r.body, 1 << 20);
        (void)w.Write(body.ok() ? "ok" : "body failed");
      }),
      o);
  std::printf("port %d\n", s.port());
  std::fflush(stdout);
  for (int i = 0; i < 1200 && !quit; ++i) std::this_thread::sleep_for(100ms);
  return 0;
}
