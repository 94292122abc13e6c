/*
 * Turns a completion callback into a blocking wait through a state both sides share.
 */
#include "bench/support/completion_wait.h"

#include <chrono>

namespace pelio::bench {

std::function<void(std::optional<plat::Error>)> CompletionWait::handler() {
  return [state = state_](std::optional<plat::Error> e) {
    std::lock_guard g(state->lock);
    state->done = true;
    state->error = std::move(e);
    state->changed.notify_all();
  };
}

std::string CompletionWait::wait(double seconds) {
  std::unique_lock g(state_->lock);
  // The predicate catches a handler that ran before the wait, whose notification is lost, and
  // ignores spurious wake-ups.
  if (!state_->changed.wait_for(g, std::chrono::duration<double>(seconds), [&] { return state_->done; }))
    return "timed out";
  return state_->error ? state_->error->description() : "";
}

}  // namespace pelio::bench
