#pragma once

// Waits, with a deadline, for the one call of a completion handler that
// reports an optional error (a capture stream's start or stop).
//
//   CompletionWait started;
//   stream.startCapture(started.handler());
//   if (std::string e = started.wait(10); !e.empty()) fail("start: " + e);
//
// Threads: the handler may run on any thread, before or after wait()
// begins; the state is shared with it, so a handler that comes after the
// waiter gave up touches nothing freed.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/core/error.h"

namespace pelio::bench {

class CompletionWait {
 public:
  std::function<void(std::optional<plat::Error>)> handler();
  // The error text, "" on success, "timed out" without an answer within
  // `seconds`.
  std::string wait(double seconds);

 private:
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;                 // guarded by lock
    std::optional<plat::Error> error;  // guarded by lock
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace pelio::bench
