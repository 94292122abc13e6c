#pragma once

// Detached tasks on blocking threads (no coroutines): each task runs on the
// global pool, which grows when every thread is busy, so blocked tasks never
// starve it. Cancellation is cooperative: cancel() sets a flag that the task
// reads through Task::isCancelled() and that cuts Task::sleepFor short.
//
//   auto h = rt::Task::detach([] {
//     while (!rt::Task::isCancelled()) rt::Task::sleepFor(0.1);
//   });
//   h.cancel();
//   h.join(1.0);

#include <functional>
#include <memory>
#include <optional>

#include "platform/runtime/qos.h"

namespace plat::rt {

class TaskHandle {
 public:
  TaskHandle() = default;  // empty: cancel does nothing, join returns true

  void cancel() const;
  bool isCancelled() const;
  bool isFinished() const;
  // True when the task finished within the timeout.
  bool join(double timeoutSeconds) const;

  friend bool operator==(const TaskHandle& a, const TaskHandle& b) { return a.state_ == b.state_; }

  struct State;
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

class Task {
 public:
  // Starts fn at once on the global pool.
  static TaskHandle detach(std::function<void()> fn, Qos qos = Qos::unspecified);

  // The task the calling thread runs, if any.
  static std::optional<TaskHandle> current();

  // The current task's cancellation; false outside a task.
  static bool isCancelled();

  // Sleeps on CLOCK_MONOTONIC; inside a task it returns early, silently, when
  // the task is cancelled. False when cut short. Non-positive or NaN: no sleep.
  static bool sleepFor(double seconds);
};

}  // namespace plat::rt
