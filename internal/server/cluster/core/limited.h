// A context with a time limit that ends with the scope holding it, for the
// cluster's synchronous store and hub calls that take a context.
#pragma once

#include <chrono>
#include <tuple>

#include "internal/platform/context/context.h"

namespace qv::cluster {

struct limited {
  Context ctx;
  CancelFunc cancel;
  limited(const Context& parent, std::chrono::nanoseconds d) {
    std::tie(ctx, cancel) = WithTimeout(parent, d);
  }
  ~limited() { cancel(); }
  limited(const limited&) = delete;
  limited& operator=(const limited&) = delete;
};

}  // namespace qv::cluster
