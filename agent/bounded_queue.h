#pragma once

// Reading state owned by another queue without waiting past a deadline.

#include <functional>
#include <memory>
#include <optional>

#include "platform/runtime/promise.h"
#include "platform/runtime/queue.h"

namespace pelio {

inline constexpr double kBoundedQueueDefaultSeconds = 0.2;

// Runs body on `queue` asynchronously and waits at most `seconds` for its
// value; nullopt when the deadline came first. A late body still runs to its
// end and its value is dropped. Called from a block of `queue` itself, the
// body cannot start before the caller returns: nullopt after the full wait.
template <class T>
std::optional<T> boundedQueue(const plat::rt::Queue& queue, double seconds, std::function<T()> body) {
  plat::rt::Promise<T> box;
  queue.async([box, body = std::move(body)] { box.fulfill(body()); });
  return box.wait(seconds);
}

template <class T>
std::optional<T> boundedQueue(const plat::rt::Queue& queue, std::function<T()> body) {
  return boundedQueue<T>(queue, kBoundedQueueDefaultSeconds, std::move(body));
}

}  // namespace pelio
