// The thread's current lane batch.
#include "internal/platform/tasks/lane_batch.h"

namespace qv {

namespace {
thread_local LaneBatch* current_batch = nullptr;
}  // namespace

LaneBatch* LaneBatch::Current() { return current_batch; }

LaneBatch::LaneBatch() : prev_(current_batch) { current_batch = this; }

LaneBatch::~LaneBatch() {
  current_batch = prev_;
  // Ended outside the batch: what an end does (a statement, a pool's
  // bookkeeping) finds no batch to join.
  for (int i = n_ - 1; i >= 0; --i) kept_[i].end(kept_[i].value);
}

}  // namespace qv
