// One SSH connection of an install job over libssh: our own TCP dial, the
// host-key decision before any credential leaves, password,
// keyboard-interactive or key login, a keep-alive, and commands run one at a
// time with their output split into lines for the job log.
//
// A libssh session is not thread-safe: every libssh call of a connection
// holds mu_. A command reads both streams in one non-blocking loop on the
// job's thread; the keep-alive's blocking call runs on the transfer pool; a
// close from any other task only shuts the socket down (libssh then fails
// its next call), and the job's thread frees the session.
//
// libssh closes the socket it was handed when it meets a socket error (a
// peer that resets or ends the stream during the handshake) and leaves it
// open otherwise. So it gets a duplicate of the dialled socket: the
// connection's own copy is closed by us alone, and is the one that other
// tasks shut down and poll; libssh's copy is closed after the session only
// while its number still names this socket.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "internal/server/provision/internal.h"

struct ssh_session_struct;
struct ssh_key_struct;
struct ssh_counter_struct;

namespace qv::provision {

using ssh_key = ssh_key_struct*;

// The key, or null when it does not import (the caller frees it).
ssh_key importPrivateKey(std::string_view key, std::string_view passphrase);

// A job that was interrupted (cancellation) or ran out of time.
qv::Error ctxError(const Context& ctx, const qv::Error& cause);

// A plain TCP dial within 15 s and the context.
qv::Result<int> plainDial(const Context& ctx, const netguard::Addr& addr, int port);

struct execOpts {
  // Fills the buffer and gives the number of bytes; 0 at the end.
  std::function<qv::Result<size_t>(char* buf, size_t n)> stdin{};
  std::chrono::nanoseconds timeout{};
  std::string what{};
  std::function<void(std::string_view)> onStdout{};
  bool quiet = false;
};

struct execResult {
  int status = -1;
  qv::Error err;
};

class sshConn {
 public:
  sshConn(jobLog& log, const Target& t, const types::SSHCredentials& creds, DialFunc dial,
          HostKeyRecorder* rec, Result& res);
  ~sshConn();

  bool usesPassword() const;
  qv::Error checkPolicy() const;
  qv::Error connect(const Context& ctx);
  execResult exec(const Context& ctx, const std::string& cmd, execOpts o);
  void closeConn();
  bool connected() const { return session_ != nullptr; }
  // The connection was closed under the job (keep-alive, cancellation).
  bool lost() const { return lost_; }

  std::chrono::nanoseconds keepaliveEvery = std::chrono::seconds(15);

 private:
  qv::Error decideHostKey(bool pinned_in_use, ssh_key pinned);
  qv::Error authenticate(const Context& hs, bool& auth_denied);
  void shutdownFd();
  void keepalive();
  bool keepaliveOnce();

  jobLog& log_;
  const Target& t_;
  const types::SSHCredentials& creds_;
  DialFunc dial_;
  HostKeyRecorder* rec_;
  Result& res_;

  std::mutex mu_;  // every libssh call
  ssh_session_struct* session_ = nullptr;
  std::unique_ptr<ssh_counter_struct> rcounter_;
  std::mutex fdmu_;  // fd_ against a close from another task
  int fd_ = -1;      // our copy of the socket; closed only by closeConn
  int libFd_ = -1;   // the duplicate that libssh holds (mu_)
  uint64_t sockDev_ = 0, sockIno_ = 0;  // the socket's identity (mu_)
  std::atomic<bool> lost_{false};
  Registration watch_;
  std::mutex kamu_;
  std::condition_variable kacv_;
  bool kaStop_ = false;
  std::thread ka_;
  qv::Error refusal_;
};

}  // namespace qv::provision
