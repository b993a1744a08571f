// The bench servers' wait for SIGINT or SIGTERM. Construct it at the top of
// main, before any thread starts, so that every thread inherits the blocked
// signals and the one that sigwait takes is never delivered elsewhere (where
// it would end the process before the server's own clean-up).
#pragma once

#include <pthread.h>
#include <signal.h>

namespace qv::bench {

class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Blocks until one of the two arrives; returns it.
  int Wait() {
    int sig = 0;
    sigwait(&set_, &sig);
    return sig;
  }

 private:
  sigset_t set_;
};

}  // namespace qv::bench
