#pragma once

// The capture framework's own threads. Every stream has one serial queue
// "capture.fw" for its completions and delegate calls (so they keep their
// order), and every content request gets one of its own (so a hung request
// blocks only itself). A serial queue holds a thread only while it has work.

#include "platform/runtime/serial_queue.h"

namespace plat::cap {

inline constexpr const char* kFrameworkQueueLabel = "capture.fw";

inline rt::Queue makeFrameworkQueue() {
  return rt::SerialQueue(kFrameworkQueueLabel, rt::Qos::userInitiated);
}

}  // namespace plat::cap
