// Test helpers of the page kit: a recording response writer and a loopback
// HTTP server from the platform layer.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "internal/platform/http/handler.h"
#include "internal/platform/http/response.h"
#include "internal/platform/http/server.h"
#include "internal/platform/tasks/runtime.h"

namespace qv::ui::testing {

class Recorder final : public platform::http::ResponseWriter {
 public:
  platform::http::Headers& Header() override { return h; }
  void WriteHeader(int s) override {
    if (!status) status = s;
  }
  Error Write(std::string_view d) override {
    if (!status) status = 200;
    body.append(d);
    return {};
  }
  void Flush() override {}
  int StatusCode() const override { return status; }

  platform::http::Headers h;
  int status = 0;
  std::string body;
};

class LoopbackServer {
 public:
  explicit LoopbackServer(platform::http::HandlerPtr h) : rt_(2) {
    auto ln = platform::http::Listen(rt_.executor(), "127.0.0.1:0");
    if (!ln.ok()) std::abort();
    ln_ = *ln;
    srv_ = std::make_unique<platform::http::Server>(rt_.executor(), std::move(h));
    auto p = std::make_shared<std::promise<Error>>();
    served_ = p->get_future();
    boost::asio::co_spawn(boost::asio::make_strand(rt_.executor()), srv_->Serve(ln_),
                          [p](std::exception_ptr, Error e) { p->set_value(e); });
  }
  ~LoopbackServer() {
    srv_->Close();
    if (served_.valid()) served_.wait_for(std::chrono::seconds(5));
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(ln_->Port()) + std::string(path);
  }

 private:
  Runtime rt_;
  platform::http::ListenerPtr ln_;
  std::unique_ptr<platform::http::Server> srv_;
  std::future<Error> served_;
};

// Runs a shell command and returns its standard output.
inline std::string Run(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

}  // namespace qv::ui::testing
