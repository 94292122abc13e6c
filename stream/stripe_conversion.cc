// The BGRA conversion of still-mode and 4:4:4 captures: one reusable
// destination buffer ('420v' BT.709 video range, or '444v'), filled stripe
// by stripe in parallel. Stripe 0 is converted on the calling thread (the
// pipeline's queue) while the row worker, made once with the destination,
// converts the other stripe; nothing is allocated per frame.

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/media/converter420.h"
#include "stream/stream_pipeline.h"

namespace pelio {

namespace {

// One job of the row worker.
struct RowJob {
  plat::media::BGRAView src{};
  plat::media::BiPlanarView dst{};
  bool is444 = false;
  size_t rowBegin = 0, rowEnd = 0;
};

void runRows(const RowJob& job) {
  if (job.is444)
    plat::media::convertBGRATo444Rows(job.src, job.dst, job.rowBegin, job.rowEnd);
  else
    plat::media::convertBGRATo420Rows(job.src, job.dst, plat::media::YCbCrRange::video, job.rowBegin, job.rowEnd);
}

// A thread that converts the rows it is given, one job at a time.
// `mutex_` guards job_, hasJob_, done_ and stop_.
class RowWorker {
 public:
  RowWorker() : thread_([this] { loop(); }) {}
  ~RowWorker() {
    {
      std::lock_guard g(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  RowWorker(const RowWorker&) = delete;
  RowWorker& operator=(const RowWorker&) = delete;

  void post(const RowJob& job) {
    {
      std::lock_guard g(mutex_);
      job_ = job;
      hasJob_ = true;
      done_ = false;
    }
    wake_.notify_all();
  }
  // Converting is pure CPU work on rows the worker owns; it always finishes.
  void wait() {
    std::unique_lock g(mutex_);
    finished_.wait(g, [this] { return done_; });
  }

 private:
  void loop() {
    for (;;) {
      RowJob job;
      {
        std::unique_lock g(mutex_);
        wake_.wait(g, [this] { return stop_ || hasJob_; });
        if (stop_) return;
        job = job_;
        hasJob_ = false;
      }
      runRows(job);
      {
        std::lock_guard g(mutex_);
        done_ = true;
      }
      finished_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  RowJob job_;
  bool hasJob_ = false;
  bool done_ = true;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

class StreamPipeline::Conversion {
 public:
  Conversion(bool is444, plat::media::PixelBufferRef dst, std::vector<StripeSpec> stripes)
      : is444_(is444), dst_(std::move(dst)), stripes_(std::move(stripes)) {
    if (stripes_.size() > 1) worker_ = std::make_unique<RowWorker>();
  }

  static std::shared_ptr<Conversion> make(bool is444, int64_t width,
                                                            const std::vector<StripeSpec>& stripes) {
    int64_t height = 0;
    for (const auto& s : stripes) height += s.h;
    if (width <= 0 || height <= 0) return nullptr;
    plat::Dict attributes;
    attributes["IOSurfaceProperties"] = plat::Dict{};
    auto made = plat::media::PixelBuffer::create(
        is444 ? plat::media::kPixelFormat444v : plat::media::kPixelFormat420v, static_cast<size_t>(width),
        static_cast<size_t>(height), attributes);
    if (!made) return nullptr;
    if (is444) made.buffer->setBT709Attachments();
    return std::make_shared<Conversion>(is444, std::move(made.buffer), stripes);
  }

  const plat::media::PixelBufferRef& destination() const { return dst_; }

  // Converts every stripe's rows of src into the destination, which the
  // caller has locked for writing. False when a plane has no memory.
  bool convert(const plat::media::PixelBuffer& src, int64_t width) {
    const uint8_t* base = src.baseAddress();
    plat::media::BiPlanarView dst{dst_->baseAddressOfPlane(0), dst_->bytesPerRowOfPlane(0),
                                  dst_->baseAddressOfPlane(1), dst_->bytesPerRowOfPlane(1)};
    if (!base || !dst.luma || !dst.chroma) return false;
    const plat::media::BGRAView view{base, src.bytesPerRow(), static_cast<size_t>(width), src.height()};
    auto job = [&](const StripeSpec& s) {
      return RowJob{view, dst, is444_, static_cast<size_t>(s.y), static_cast<size_t>(s.y + s.h)};
    };
    const bool parallel = stripes_.size() > 1 && worker_;
    if (parallel) worker_->post(job(stripes_[1]));
    runRows(job(stripes_[0]));
    for (size_t i = parallel ? 2 : 1; i < stripes_.size(); ++i) runRows(job(stripes_[i]));
    if (parallel) worker_->wait();
    return true;
  }

 private:
  const bool is444_;
  const plat::media::PixelBufferRef dst_;
  const std::vector<StripeSpec> stripes_;
  std::unique_ptr<RowWorker> worker_;
};

std::optional<StreamPipeline::FrameRef> StreamPipeline::convert(const FrameRef& frame) {
  assertOnQ();
  using plat::media::kLockReadOnly;
  using plat::media::kLockReadWrite;
  const bool is444 = chroma444();
  auto& slot = is444 ? transfer444_ : videoTransfer_;
  if (!slot) slot = Conversion::make(is444, width_, enc_->stripes());
  Conversion* c = slot->get();

  auto fail = [&](bool unlockSource) -> std::optional<FrameRef> {
    if (unlockSource) frame->pb->unlock(kLockReadOnly);
    submitErrors_.fetch_add(1, std::memory_order_relaxed);
    setStopError(std::string(is444 ? kTransferFailed444 : kTransferFailedNV12));
    return std::nullopt;
  };
  if (!c || !frame->pb->baseAddress()) return fail(true);
  const auto& dst = c->destination();
  if (dst->lock(kLockReadWrite) != plat::kStatusOK) return fail(true);
  const bool converted = c->convert(*frame->pb, width_);
  dst->unlock(kLockReadWrite);
  if (!converted) return fail(true);

  frame->pb->unlock(kLockReadOnly);
  // The source's lock is already given up here: a refused lock of the
  // destination must not unlock it a second time.
  if (dst->lock(kLockReadOnly) != plat::kStatusOK) return fail(false);
  auto out = std::make_shared<StreamFrame>(frame->row, dst, frame->counter, frame->tCommit, frame->tCapture);
  out->flags = frame->flags;
  return out;
}

}  // namespace pelio
