#pragma once

// One stripe index's decoding, on a thread of its own, so the sender keeps
// reading the socket while pictures decode (the agent ends the link when a
// write makes no progress for 250 ms) and the stripes of a frame decode side
// by side, as they were encoded.
//
//   DecodeWorker worker(assembler);
//   worker.push(std::move(job));   // in the stripe's message order
//   worker.finish();               // decodes what is queued, then joins
//
// Backlog: when decoding falls behind, jobs queue up to kMaxBacklogBytes of
// payload; beyond that push() waits for the worker, so memory stays bounded
// (and the agent will see a stalled sender, which is then the truth).
//
// Threads: push() and finish() are called by one owner thread; the worker
// thread decodes and reports to the assembler. `mutex_` guards the queue,
// the backlog figures and `finishing_`. finish() is called before
// destruction (the destructor calls it too).

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "peers/sender/frame_assembler.h"
#include "peers/sender/stripe_decoder.h"
#include "peers/sender/stripe_header.h"
#include "platform/core/value.h"

namespace pelio::peers {

constexpr size_t kMaxBacklogBytes = 256u << 20;

struct DecodeJob {
  uint32_t generation = 0;
  StripeHeader header;
  plat::Bytes body;  // the whole message body: the header, then the Annex B stripe
  bool assemble = true;
  bool keepPicture = false;   // this frame's picture goes into the PNG
  int64_t top = -1;           // first picture row of the stripe; -1 unknown
  bool readCode = false;      // this stripe holds the code row
  double scale = 1;
  int64_t width = 0;          // expected picture size; 0 unknown
  int64_t height = 0;
};

class DecodeWorker {
 public:
  explicit DecodeWorker(FrameAssembler& assembler);
  ~DecodeWorker();
  DecodeWorker(const DecodeWorker&) = delete;
  DecodeWorker& operator=(const DecodeWorker&) = delete;

  void push(DecodeJob job);
  void finish();
  // The largest payload backlog seen, in bytes.
  size_t maxBacklogBytes() const;

 private:
  void run();
  void decodeOne(DecodeJob& job);  // worker thread only

  FrameAssembler& assembler_;
  StripeDecoder decoder_;           // worker thread only
  uint32_t decoderGeneration_ = 0;  // worker thread only

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<DecodeJob> queue_;  // guarded by mutex_
  size_t backlog_ = 0;           // guarded by mutex_
  size_t maxBacklog_ = 0;        // guarded by mutex_
  bool finishing_ = false;       // guarded by mutex_
  std::thread thread_;
};

}  // namespace pelio::peers
