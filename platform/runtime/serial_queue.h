#pragma once

// A labelled serial queue: strict FIFO, at most one block at a time. A queue
// holds one worker thread only while it has work, so a block parked on a
// latch wedges this queue alone. Dropping the last handle does not discard
// anything: pending blocks still run, then the worker ends.
//
//   rt::SerialQueue q("log", rt::Qos::utility);
//   q.async([] { ... });
//
// The worker thread is named after the label (first 15 characters, the
// kernel's limit); label() keeps the full text.

#include <string>

#include "platform/runtime/queue.h"

namespace plat::rt {

class SerialQueue : public Queue {
 public:
  explicit SerialQueue(std::string label, Qos qos = Qos::unspecified);
};

}  // namespace plat::rt
