// A caller that can take a stream operation's completion inside the call
// that starts it (its state is consistent before the call and nothing of it
// is used after) says so around that one call; a stream that finishes the
// operation at once may then complete it there, through Dispatch and its
// bound on nesting, instead of posting it and costing the loop a round.
// Streams that do not know the permission ignore it.
#pragma once

namespace qv::platform {

namespace completion_internal {
inline thread_local bool inline_completion_allowed = false;
}  // namespace completion_internal

class AllowInlineCompletion {
 public:
  AllowInlineCompletion() : prev_(completion_internal::inline_completion_allowed) {
    completion_internal::inline_completion_allowed = true;
  }
  ~AllowInlineCompletion() { completion_internal::inline_completion_allowed = prev_; }
  AllowInlineCompletion(const AllowInlineCompletion&) = delete;
  AllowInlineCompletion& operator=(const AllowInlineCompletion&) = delete;

 private:
  bool prev_;
};

// Called first thing by an initiating call: whether its caller allowed an
// inline completion. The permission is used up, so that calls this one
// makes in turn do not inherit it.
inline bool TakeInlineCompletion() {
  bool allowed = completion_internal::inline_completion_allowed;
  completion_internal::inline_completion_allowed = false;
  return allowed;
}

}  // namespace qv::platform
