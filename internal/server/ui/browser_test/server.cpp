// A small server for the browser test: the style guide rendered through the
// page kit with the website's content-security policy, the static assets,
// the standalone pages and a form target that counts submissions. Prints
// "PORT <n>" once listening on loopback and serves until SIGTERM or SIGINT.

#include "internal/platform/http/server.h"

#include <signal.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdio>
#include <thread>

#include "internal/platform/http/router.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/ui/renderer.h"
#include "internal/server/ui/standalone.h"

namespace http = ::qv::platform::http;

// Sets up in a fixed order: signals, renderer, routes, listener, then the port line. A renderer or
// listener failure goes to stderr and exits with 1 before any PORT line is printed, so a parent
// process that sees the line knows the socket is bound.
int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // The signals are blocked before the runtime is created, because new threads inherit the mask. A
  // thread with them unblocked could take SIGTERM by its default action and end the process before
  // sigwait sees it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto renderer = qv::ui::NewRenderer(&qv::ui::EmbeddedFiles(), {"templates/styleguide.html"});
  if (!renderer.ok()) {
    std::fprintf(stderr, "renderer: %s\n", renderer.error().Message().c_str());
    return 1;
  }
  auto rd = *renderer;
  // Atomic because the handlers that add to it and read it may run on different threads.
  std::atomic<int> submissions{0};
  auto router = std::make_shared<http::Router>();
  const char* csp =
      "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src "
      "'self'; object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";
  (void)router->Handle("GET /static/", qv::ui::StaticHandler("/static/"));
  (void)router->HandleSyncFunc("GET /styleguide",
                               [rd, csp](http::ResponseWriter& w, const http::Request& r) {
                                 qv::ui::Page p;
                                 p.Title = "Style guide";
                                 p.Section = std::string(r.Query().Get("section"));
                                 p.Active = "docs";
                                 // "/styleguide?section=dashboard" is shown as a signed-in user
                                 // with a fixed CSRF token; for other sections the user and the
                                 // token stay unset.
                                 if (p.Section == "dashboard") {
                                   p.User = qv::ui::NavUser{"ada@example.com", "Ada", "Pro", true};
                                   p.CSRF = "csrf-token";
                                 }
                                 p.Flashes = {{"info", "Welcome to the style guide."}};
                                 // A success flash fades out on its own.
                                 if (r.Query().Get("flash") == "success")
                                   p.Flashes = {{"success", "Saved."}};
                                 // Set before Render, since headers have to be in place before the
                                 // body is written.
                                 w.Header().Set("Content-Security-Policy", csp);
                                 rd->Render(w, 0, "styleguide.html", p);
                               });
  (void)router->HandleSyncFunc("GET /error", [](http::ResponseWriter& w, const http::Request& r) {
    qv::ui::WriteErrorPage(w, 502, "QV-502", "", "The agent did not answer.", "demo.quorvane.test",
                           "http://" + r.host + "/");
  });
  (void)router->HandleSyncFunc(
      "GET /interstitial", [](http::ResponseWriter& w, const http::Request& r) {
        qv::ui::WriteInterstitial(w, "demo.quorvane.test", "/after", "/submit", "http://" + r.host);
      });
  (void)router->HandleSyncFunc("POST /submit",
                               [&submissions](http::ResponseWriter& w, const http::Request&) {
                                 // Holds the answer back for 300 ms, which leaves a page time to
                                 // show its submitting state or to send the form twice. The count
                                 // rises after the wait, so "/count" does not include a submission
                                 // that is still waiting.
                                 std::this_thread::sleep_for(std::chrono::milliseconds(300));
                                 submissions.fetch_add(1);
                                 w.Header().Set("Content-Type", "text/plain; charset=utf-8");
                                 (void)w.Write("ok\n");
                               });
  (void)router->HandleSyncFunc("GET /count",
                               [&submissions](http::ResponseWriter& w, const http::Request&) {
                                 w.Header().Set("Content-Type", "text/plain; charset=utf-8");
                                 (void)w.Write(std::to_string(submissions.load()));
                               });

  // Declared after the counter and the router, so it is destroyed before them, and the handlers'
  // reference to submissions stays valid while the runtime exists.
  qv::Runtime rt(2);
  // Port 0 lets the system choose a free port, so parallel runs do not collide; the number chosen
  // is read back from the listener below.
  auto ln = http::Listen(rt.executor(), "127.0.0.1:0");
  if (!ln.ok()) {
    std::fprintf(stderr, "listen: %s\n", ln.error().Message().c_str());
    return 1;
  }
  http::Server srv(rt.executor(), router);
  // Serving runs on the runtime's executor, which leaves the main thread free to wait for a
  // signal. The completion handler drops the result, so an error from Serve is not reported.
  boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), srv.Serve(*ln),
                        [](std::exception_ptr, qv::Error) {});
  std::printf("PORT %d\n", (*ln)->Port());
  // Standard output is normally fully buffered when it goes to a pipe, so without the flush a
  // waiting parent would not see the port.
  std::fflush(stdout);
  int sig = 0;
  // Takes a blocked signal synchronously, so the shutdown below is ordinary code on the main
  // thread and not a signal handler.
  sigwait(&set, &sig);
  (void)srv.Close();
  return 0;
}
