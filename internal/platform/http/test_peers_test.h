// Peers for the client's tests: openssl s_server and nginx from Debian, each
// started on a free loopback port in a directory of the test's own and
// stopped (killed and reaped) when the object goes, and the TLS settings of
// the platform's own server for a test certificate.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/http/test_certs_test.h"
#include "internal/platform/http/test_util_test.h"
#include "internal/platform/net/free_port_test.h"
#include "internal/platform/tls/tls.h"

namespace qv::platform::http::testing {

// A port that was free a moment ago (see FreeLoopbackPort).
inline int FreePort() { return net::testing::FreeLoopbackPort(); }

inline bool Accepts(int port) {
  int fd = Dial(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// The server side of TLS with leaf's certificate, offering protos by ALPN.
inline std::shared_ptr<tls::TLSConfig> ServerTLS(const KeyCert& leaf,
                                                 std::vector<std::string> protos = {"http/1.1"}) {
  auto cert = tls::Certificate::FromPEM(leaf.cert_pem, leaf.key_pem);
  if (!cert.ok()) std::abort();
  tls::TLSServerOptions so;
  so.certificate = *cert;
  so.next_protos = std::move(protos);
  auto cfg = tls::TLSConfig::New(so);
  if (!cfg.ok()) std::abort();
  return *cfg;
}

// A child process that serves on a loopback port; args[i] == "{port}" is
// replaced by the port. Tries a few ports, waits until the child itself
// listens on one (a port picked free may be taken by another process
// before the child binds it, and would then accept for that stranger).
class PeerProcess {
 public:
  PeerProcess(std::vector<std::string> args, const std::string& log_path) {
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
      port_ = FreePort();
      std::vector<std::string> a = args;
      for (auto& s : a) {
        auto at = s.find("{port}");
        if (at != std::string::npos) s.replace(at, 6, std::to_string(port_));
      }
      // Made before the fork: the child may only make async-signal-safe
      // calls until it execs (another thread may hold the allocator's lock).
      std::vector<char*> argv;
      for (auto& s : a) argv.push_back(s.data());
      argv.push_back(nullptr);
      // Each peer leads a process group of its own, so that stopping it
      // also ends the workers it forked (nginx's outlive a killed master).
      pid_ = ::fork();
      if (pid_ == 0) {
        ::setpgid(0, 0);
        int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
      }
      if (pid_ > 0) ::setpgid(pid_, pid_);
      bool up = false;
      for (int i = 0; i < 200 && !up; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) break;
        up = net::testing::HoldsPort(pid_, port_) && Accepts(port_);
      }
      if (!up) Stop();
    }
  }
  ~PeerProcess() { Stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool ok() const { return pid_ > 0; }
  int port() const { return port_; }

 private:
  void Stop() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  pid_t pid_ = -1;
  int port_ = 0;
};

// openssl s_server with a certificate and key file, answering every request
// with its status page (-www); extra holds protocol or cipher flags.
inline std::unique_ptr<PeerProcess> StartOpenSSLServer(const std::string& dir,
                                                       const std::string& cert_file,
                                                       const std::string& key_file,
                                                       std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:{port}",
                                   "-cert",   cert_file,  "-key",    key_file,
                                   "-www",    "-quiet"};
  args.insert(args.end(), extra.begin(), extra.end());
  return std::make_unique<PeerProcess>(args, dir + "/s_server.log");
}

// nginx in the foreground with the given server block body (its listen line
// is added: "listen 127.0.0.1:{port};").
inline std::unique_ptr<PeerProcess> StartNginx(const std::string& dir,
                                               const std::string& server_body) {
  std::string conf = dir + "/nginx.conf";
  std::ofstream(conf) << (::geteuid() == 0 ? "user root root;\n" : "") << "worker_processes 1;\n"
                      << "error_log " << dir << "/error.log;\n"
                      << "pid " << dir << "/nginx.pid;\n"
                      << "events {}\n"
                      << "http {\n  access_log off;\n"
                      << "  client_body_temp_path " << dir << "/body;\n"
                      << "  proxy_temp_path " << dir << "/proxy;\n"
                      << "  fastcgi_temp_path " << dir << "/fastcgi;\n"
                      << "  uwsgi_temp_path " << dir << "/uwsgi;\n"
                      << "  scgi_temp_path " << dir << "/scgi;\n"
                      << "  server {\n    listen 127.0.0.1:PORT;\n"
                      << server_body << "\n  }\n}\n";
  // The port is only known per attempt: a wrapper writes it into the file.
  std::string script = "sed -i \"s/listen 127.0.0.1:[0-9A-Z]*;/listen 127.0.0.1:$1;/\" '" + conf +
                       "' && exec nginx -p '" + dir + "' -c '" + conf + "' -g 'daemon off;'";
  return std::make_unique<PeerProcess>(
      std::vector<std::string>{"sh", "-c", script, "nginx-wrapper", "{port}"}, dir + "/nginx.log");
}

}  // namespace qv::platform::http::testing
