/*
 * Decodes queued stripes in order on one thread. push adds a job and its body size to the backlog,
 * run takes jobs out, and decodeOne turns each into a DecodedStripe for the assembler. One
 * condition variable serves both sides: it wakes run for work or the finish, and push when bytes
 * are released.
 */
#include "peers/sender/decode_worker.h"

#include <algorithm>

#include "peers/sender/big_code.h"

namespace pelio::peers {

DecodeWorker::DecodeWorker(FrameAssembler& assembler) : assembler_(assembler) {
  // Started in the body, once the mutex, queue and flags that run uses are built.
  thread_ = std::thread([this] { run(); });
}

DecodeWorker::~DecodeWorker() { finish(); }

void DecodeWorker::push(DecodeJob job) {
  std::unique_lock lock(mutex_);
  // The worker always makes progress, so this wait ends.
  changed_.wait(lock, [&] { return backlog_ == 0 || backlog_ + job.body.size() <= kMaxBacklogBytes; });
  backlog_ += job.body.size();
  maxBacklog_ = std::max(maxBacklog_, backlog_);
  queue_.push_back(std::move(job));
  changed_.notify_all();
}

void DecodeWorker::finish() {
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

size_t DecodeWorker::maxBacklogBytes() const {
  std::lock_guard lock(mutex_);
  return maxBacklog_;
}

void DecodeWorker::run() {
  for (;;) {
    DecodeJob job;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !queue_.empty() || finishing_; });
      // Tested after the wait, so finishing still drains the queue first.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    size_t bytes = job.body.size();
    decodeOne(job);
    std::lock_guard lock(mutex_);
    // Released only after decoding, so the backlog includes the job in hand.
    backlog_ -= bytes;
    changed_.notify_all();
  }
}

void DecodeWorker::decodeOne(DecodeJob& job) {
  if (job.generation != decoderGeneration_) {
    decoder_.reset();
    decoderGeneration_ = job.generation;
  }
  const StripeHeader& h = job.header;
  auto result = decoder_.decode((h.flags & kFlagKey) != 0, (h.flags & kFlagHEVC) != 0,
                                stripePayload(job.body));
  DecodedStripe d;
  d.generation = job.generation;
  d.frame = h.frame;
  d.stripe = h.stripe;
  d.assemble = job.assemble;
  d.fault = result.fault;
  d.top = job.top;
  if (result.picture) {
    const auto& pic = *result.picture;
    if ((job.width > 0 && int64_t(pic.width()) != job.width) ||
        (job.height > 0 && int64_t(pic.height()) != job.height)) {
      d.fault = kDecodeWrongSize;
    } else {
      if (job.readCode) {
        d.heldCodeRow = true;
        // An unknown top of -1 is read as row 0.
        d.code = readBigCode(pic, job.scale, std::max<int64_t>(job.top, 0));
      }
      // Moved last, because pic refers to this same picture.
      if (job.keepPicture) d.picture = std::move(result.picture);
    }
  }
  assembler_.stripeDecoded(std::move(d));
}

}  // namespace pelio::peers
