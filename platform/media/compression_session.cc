#include "platform/media/compression_session.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/core/knob.h"
#include "platform/media/block_buffer.h"
#include "platform/media/converter420.h"
#include "platform/media/encoder_backend.h"
#include "platform/media/encoder_properties.h"
#include "platform/media/encoder_rate.h"
#include "platform/media/encoder_threads.h"
#include "platform/media/knob_status.h"

namespace plat::media {
namespace {

std::atomic<int64_t> gNextSessionID{1};
constexpr size_t kMaxRecordedAcks = 4096;
constexpr size_t kMaxLoggedSets = 65536;

struct SetLog {
  std::mutex mutex;  // guards records and order
  std::vector<PropertySetRecord> records;
  int64_t order = 0;
};

// Process-wide and never destroyed: sessions may set properties from
// threads that outlive static destruction.
SetLog& setLog() {
  static SetLog* log = new SetLog;
  return *log;
}

void record(int64_t session, std::string_view key, const Value& value, Status status) {
  SetLog& log = setLog();
  std::lock_guard lock(log.mutex);
  log.records.push_back({session, std::string(key), value, status, ++log.order});
  // A long session changes its bitrate many times a second: keep the recent
  // history only.
  if (log.records.size() > kMaxLoggedSets) {
    log.records.erase(log.records.begin(), log.records.begin() + long(kMaxLoggedSets / 2));
  }
}

std::string codecKnobName(FourCC codec) {
  return codec == kCodecHEVC ? "media.enc.hevc" : "media.enc.h264";
}

const Value* option(const Dict& options, std::string_view key) {
  auto it = options.find(key);
  return it == options.end() ? nullptr : &it->second;
}

void sleepMs(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

struct FrameJob {
  PixelBufferRef image;
  clock::TimeValue pts;
  clock::TimeValue duration;
  bool forceKey = false;
  bool refresh = false;
  // Faults chosen at submission, so a knob's use count counts frames.
  Status outStatus = kStatusOK;
  bool dropped = false;
  bool noSample = false;
  bool emptyData = false;
  EncodeOutputHandler handler;
};

struct Output {
  Status status = kStatusOK;
  uint32_t flags = 0;
  SampleBufferRef sample;
};

}  // namespace

// Threads: mutex_ guards props_, propsGeneration_, queue_, pending_,
// invalid_, workerExited_, acks_ and observedFps_. backendMutex_ guards the
// library encoder and its frame state (backend_ down to converter_); the
// output thread holds it for each frame, prepare() to open. threads_ is
// written under backendMutex_ and read by copyProperty without it. The
// output thread is detached and keeps the Impl alive; invalidate() waits for
// it to leave its loop (unless called from it).
class CompressionSession::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(int32_t width, int32_t height, FourCC codec, EncoderSpecification spec, bool fake)
      : id_(gNextSessionID.fetch_add(1, std::memory_order_relaxed)),
        width_(width),
        height_(height),
        codec_(codec),
        spec_(spec),
        fake_(fake),
        props_(codec) {}

  void start() {
    std::thread worker([self = shared_from_this()] { self->run(); });
    workerID_.store(worker.get_id(), std::memory_order_release);
    worker.detach();
  }

  Status setProperty(std::string_view key, const Value& value) {
    Status status;
    std::string knobName = "media.enc.set." + std::string(key);
    if (auto fault = knobFailure(knobName, kErrParameter)) {
      status = *fault;
    } else {
      std::lock_guard lock(mutex_);
      if (invalid_) {
        status = kErrInvalidSession;
      } else {
        status = props_.set(key, value);
        if (status == kStatusOK) ++propsGeneration_;
      }
    }
    record(id_, key, value, status);
    return status;
  }

  PropertyValue copyProperty(std::string_view key) const {
    if (!EncoderProperties::isKnown(key)) return {kErrPropertyNotSupported, std::nullopt};
    PropertyValue answer;
    {
      std::lock_guard lock(mutex_);
      if (invalid_) return {kErrInvalidSession, std::nullopt};
      if (key == kPropUsingHardwareAcceleratedVideoEncoder) {
        answer.value = Value(true);
      } else if (key == kPropEncoderID) {
        answer.value = Value(encoderID());
      } else if (key == kPropNumberOfCores) {
        int threads = threads_.load(std::memory_order_relaxed);
        if (threads <= 0) {
          // Before the encoder opens: what it would get now.
          threads = fake_ ? 1 : encoderThreadsFor(machineCores(), LiveEncoder::count() + 1);
        }
        answer.value = Value(threads);
      } else {
        answer.value = props_.get(key);
      }
    }
    std::string knobName = "media.enc.copy." + std::string(key);
    if (auto fault = knob::take(knobName)) {
      if (*fault == "nil") {
        answer.value.reset();
      } else if (*fault == "wrongKind") {
        bool isText = answer.value && answer.value->isString();
        answer.value = isText ? Value(int64_t{1}) : Value("wrongKind");
      } else if (*fault != "0") {
        int32_t parsed = 0;
        bool numeric = std::sscanf(fault->c_str(), "%d", &parsed) == 1 && parsed != 0;
        return {numeric ? parsed : kErrPropertyNotSupported, std::nullopt};
      }
    }
    return answer;
  }

  Status prepare() {
    {
      std::lock_guard lock(mutex_);
      if (invalid_) return kErrInvalidSession;
    }
    if (auto fault = knobFailure("media.enc.prepare", kErrVideoEncoderMalfunction)) return *fault;
    std::lock_guard lock(backendMutex_);
    if (!opened_) return openLocked();
    return kStatusOK;
  }

  Status encode(PixelBufferRef image, clock::TimeValue pts, clock::TimeValue duration,
                const Dict& options, EncodeOutputHandler handler) {
    if (!image || !handler) return kErrParameter;
    if (auto fault = knobFailure("media.enc.submit", kErrVideoEncoderMalfunction)) return *fault;
    FrameJob job;
    job.image = std::move(image);
    job.pts = pts;
    job.duration = duration;
    job.handler = std::move(handler);
    if (const Value* v = option(options, kFrameOptionForceKeyFrame)) job.forceKey = v->asBool().value_or(false);
    if (const Value* v = option(options, kFrameOptionForceLTRRefresh)) job.refresh = v->asBool().value_or(false);
    job.outStatus = knobFailure("media.enc.outStatus", kErrVideoEncoderMalfunction).value_or(0);
    job.dropped = knob::enabled("media.enc.dropped");
    job.noSample = knob::enabled("media.enc.noSample");
    job.emptyData = knob::enabled("media.enc.emptyData");

    std::lock_guard lock(mutex_);
    if (invalid_) return kErrInvalidSession;
    if (Status s = checkPicture(*job.image); s != kStatusOK) return s;
    if (const Value* tokens = option(options, kFrameOptionAcknowledgedLTRTokens)) {
      if (const Array* list = tokens->asArray()) {
        for (const Value& t : *list) {
          if (auto n = t.asInt()) acks_.push_back(*n);
        }
        // Only recent acknowledgements are of interest; a session of hours
        // must not grow without bound.
        if (acks_.size() > kMaxRecordedAcks) {
          acks_.erase(acks_.begin(), acks_.end() - long(kMaxRecordedAcks));
        }
      }
    }
    if (observedFps_ == 0 && duration.valid && duration.value > 0 && duration.timescale > 0) {
      observedFps_ = static_cast<double>(duration.timescale) / static_cast<double>(duration.value);
    }
    queue_.push_back(std::move(job));
    ++pending_;
    workCv_.notify_one();
    return kStatusOK;
  }

  Status completeFrames() {
    {
      std::unique_lock lock(mutex_);
      if (invalid_) return kErrInvalidSession;
      // The output thread cannot wait for its own handler to return.
      if (onWorker()) return kErrParameter;
      // The output thread always answers: every queued frame leaves it, or
      // invalidate() empties the queue.
      doneCv_.wait(lock, [&] { return pending_ == 0 || invalid_; });
    }
    if (auto ms = knob::takeInt("media.enc.finishSlowMs")) sleepMs(*ms);
    return kStatusOK;
  }

  void invalidate() {
    std::deque<FrameJob> discarded;
    {
      std::unique_lock lock(mutex_);
      if (!invalid_) {
        invalid_ = true;
        discarded.swap(queue_);
        pending_ -= discarded.size();
        workCv_.notify_all();
        doneCv_.notify_all();
      }
      if (!onWorker()) doneCv_.wait(lock, [&] { return workerExited_; });
    }
    // Handlers of discarded frames may own their session's owners: release
    // them without the lock.
    discarded.clear();
  }

  bool isValid() const {
    std::lock_guard lock(mutex_);
    return !invalid_;
  }

  std::vector<int64_t> acknowledgedTokens() const {
    std::lock_guard lock(mutex_);
    return acks_;
  }

  const int64_t id_;
  const int32_t width_;
  const int32_t height_;
  const FourCC codec_;

 private:
  std::string encoderID() const {
    if (fake_) return std::string(kEncoderIDFake);
    return std::string(codec_ == kCodecHEVC ? kEncoderIDx265 : kEncoderIDx264);
  }

  bool onWorker() const {
    return std::this_thread::get_id() == workerID_.load(std::memory_order_acquire);
  }

  // mutex_ held.
  Status checkPicture(const PixelBuffer& image) const {
    if (image.width() != static_cast<size_t>(width_) ||
        image.height() != static_cast<size_t>(height_)) {
      return kErrParameter;
    }
    FourCC format = image.pixelFormat();
    if (format == kPixelFormatBGRA) return kStatusOK;  // converted on the output thread
    if (props_.main444()) return format == kPixelFormat444v ? kStatusOK : kErrParameter;
    return (format == kPixelFormat420v || format == kPixelFormat420f) ? kStatusOK : kErrParameter;
  }

  EncoderSettings currentSettings(uint64_t* generation) const {
    std::lock_guard lock(mutex_);
    *generation = propsGeneration_;
    return props_.settings(width_, height_, spec_.lowLatency, observedFps_);
  }

  // backendMutex_ held. The thread rule's answer for this session now: a
  // real-time session with an open encoder is counted already, any other
  // shares the machine all the same.
  int threadRule() const {
    if (fake_) return 1;
    return encoderThreadsFor(machineCores(), LiveEncoder::count() + (live_ ? 0 : 1));
  }

  // backendMutex_ held. (Re)opens the library encoder; the rate controller
  // keeps its history, so the stream's rate carries on.
  Status openLocked() {
    uint64_t generation = 0;
    EncoderSettings settings = currentSettings(&generation);
    backend_.reset();
    converter_.reset();
    opened_ = false;
    // Counted before the thread choice, so that of two stripes opening at
    // once each sees the other; a reopening session stays counted
    // throughout, so the others never see it gone.
    if (!fake_ && settings.realTime) {
      if (!live_) live_.emplace();
    } else {
      live_.reset();
    }
    ruleThreads_ = threadRule();
    settings.threads = ruleThreads_;
    backend_ = fake_ ? makeFakeBackend(codec_)
                     : (codec_ == kCodecHEVC ? makeX265Backend() : makeX264Backend());
    Status status = backend_->open(settings);
    if (status != kStatusOK) {
      closeLocked();
      return status;
    }
    opened_ = true;
    threads_.store(backend_->threadCount(), std::memory_order_relaxed);
    applied_ = settings;
    appliedGeneration_ = generation;
    frameIndex_ = 0;
    framesSinceKey_ = 0;
    return kStatusOK;
  }

  // backendMutex_ held.
  void closeLocked() {
    backend_.reset();
    live_.reset();
    converter_.reset();
    opened_ = false;
  }

  // backendMutex_ held. Brings the encoder in line with the property table;
  // rates and QP limits are the rate controller's, read at every frame.
  Status syncSettings() {
    if (!opened_) return openLocked();
    uint64_t generation = 0;
    EncoderSettings settings = currentSettings(&generation);
    if (generation == appliedGeneration_) return kStatusOK;
    if (settings.main444 != applied_.main444) return openLocked();
    settings.threads = applied_.threads;
    applied_ = settings;
    appliedGeneration_ = generation;
    return kStatusOK;
  }

  // The media time a frame stands for; 0 when its duration says nothing.
  static double secondsOf(clock::TimeValue duration) {
    if (!duration.valid || duration.value <= 0 || duration.timescale <= 0) return 0;
    return static_cast<double>(duration.value) / static_cast<double>(duration.timescale);
  }

  Output produce(const FrameJob& job) {
    Output out;
    if (job.outStatus != kStatusOK) {
      out.status = job.outStatus;
      return out;
    }
    if (job.dropped) {
      out.flags |= kEncodeInfoFrameDropped;
      return out;
    }
    if (job.noSample) return out;

    std::lock_guard lock(backendMutex_);
    if (Status s = syncSettings(); s != kStatusOK) {
      out.status = s;
      return out;
    }
    int64_t keyInterval = 0;
    int maxQP = 0;
    bool ltr = false;
    {
      std::lock_guard propsLock(mutex_);
      keyInterval = props_.maxKeyInterval();
      maxQP = props_.maxQP();
      ltr = props_.ltrEnabled();
    }
    FrameRequest request;
    request.index = frameIndex_;
    bool keyDue = keyInterval > 0 && framesSinceKey_ >= keyInterval;
    if (frameIndex_ == 0 || job.forceKey || keyDue) {
      request.type = FrameRequest::Type::idr;
      // An IDR depends on nothing before it, so the encoder can be opened
      // anew there without the decoder noticing: the moment to follow a
      // change in the number of live sessions (the first frame of the first
      // stripe, opened before the second stripe existed, is the usual case).
      if (threadRule() != ruleThreads_) {
        if (Status s = openLocked(); s != kStatusOK) {
          out.status = s;
          return out;
        }
      }
      request.index = frameIndex_;
    } else if (job.refresh) {
      request.type = FrameRequest::Type::intra;
    }
    bool intra = request.type != FrameRequest::Type::automatic;
    request.qp = rate_.nextQP(applied_, intra, secondsOf(job.duration), maxQP);

    const PixelBuffer* picture = job.image.get();
    if (picture->pixelFormat() == kPixelFormatBGRA) {
      picture = converted(*picture);
      if (!picture) {
        out.status = kErrPixelTransferNotSupported;
        return out;
      }
    }
    EncodedFrame frame;
    if (Status s = backend_->encode(*picture, request, frame); s != kStatusOK) {
      out.status = s;
      return out;
    }
    ++frameIndex_;
    framesSinceKey_ = frame.idr ? 1 : framesSinceKey_ + 1;
    rate_.frameDone(intra, request.qp, frame.data.size());
    if (job.emptyData) frame.data.clear();

    auto block = BlockBuffer::fromBytes(std::move(frame.data));
    if (!block) {
      out.status = block.status;
      return out;
    }
    SampleTiming timing{job.duration, job.pts, job.pts};
    auto sample = SampleBuffer::createReadyWithDataBuffer(block.buffer, backend_->format(), timing);
    if (!sample) {
      out.status = sample.status;
      return out;
    }
    if (!frame.idr || ltr) {
      std::vector<Dict>* attachments = sample.sample->sampleAttachments(true);
      if (attachments && !attachments->empty()) {
        Dict& first = attachments->front();
        if (!frame.idr) first[std::string(kSampleAttachmentNotSync)] = Value(true);
        if (ltr) {
          first[std::string(kSampleAttachmentRequireLTRAcknowledgementToken)] =
              Value(nextToken_++);
        }
      }
    }
    out.sample = std::move(sample.sample);
    return out;
  }

  // backendMutex_ held. A BGRA picture in the encoder's own format (BT.709
  // video range), in a buffer reused from frame to frame. The converter
  // runs on as many threads as the encoder: the two take turns on the
  // output thread, so a session never keeps more threads busy than its
  // share of the machine, and its stripe converts alongside the others.
  const PixelBuffer* converted(const PixelBuffer& bgra) {
    bool main444 = applied_.main444;
    FourCC format = main444 ? kPixelFormat444v : kPixelFormat420v;
    if (!scratch_ || scratch_->pixelFormat() != format) {
      scratch_ = PixelBuffer::create(format, size_t(width_), size_t(height_)).buffer;
      if (!scratch_) return nullptr;
    }
    if (!converter_) {
      converter_ = Converter420::create(static_cast<unsigned>(std::max(1, backend_->threadCount())));
      if (!converter_) return nullptr;
    }
    if (converter_->convert(bgra, *scratch_) != kStatusOK) return nullptr;
    return scratch_.get();
  }

  // False when the session was invalidated while outputs were held back.
  bool waitWhileStalled() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (invalid_) return false;
      }
      auto stall = knob::peek("media.enc.stall");
      if (!stall || *stall == "0") return true;
      sleepMs(2);
    }
  }

  void run() {
    pthread_setname_np(pthread_self(), "media.encoder");
    for (;;) {
      FrameJob job;
      {
        std::unique_lock lock(mutex_);
        workCv_.wait(lock, [&] { return invalid_ || !queue_.empty(); });
        if (invalid_) break;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      if (!waitWhileStalled()) break;
      Output out = produce(job);
      if (auto ms = knob::takeInt("media.enc.latencyMs")) sleepMs(*ms);
      bool deliver = false;
      {
        std::lock_guard lock(mutex_);
        deliver = !invalid_;
      }
      if (deliver) job.handler(out.status, out.flags, std::move(out.sample));
      job = FrameJob{};
      {
        std::lock_guard lock(mutex_);
        if (pending_ > 0) --pending_;
      }
      doneCv_.notify_all();
    }
    {
      std::lock_guard lock(backendMutex_);
      closeLocked();
    }
    std::lock_guard lock(mutex_);
    pending_ = 0;
    workerExited_ = true;
    doneCv_.notify_all();
  }

  const EncoderSpecification spec_;
  const bool fake_;
  std::atomic<std::thread::id> workerID_{};
  std::atomic<int> threads_{0};

  mutable std::mutex mutex_;
  std::condition_variable workCv_;
  std::condition_variable doneCv_;
  EncoderProperties props_;
  uint64_t propsGeneration_ = 1;
  std::deque<FrameJob> queue_;
  size_t pending_ = 0;
  bool invalid_ = false;
  bool workerExited_ = false;
  std::vector<int64_t> acks_;
  double observedFps_ = 0;

  std::mutex backendMutex_;
  std::unique_ptr<EncoderBackend> backend_;
  bool opened_ = false;
  std::optional<LiveEncoder> live_;  // while a real-time library encoder is open
  int ruleThreads_ = 0;              // the thread rule's answer when it opened
  EncoderSettings applied_;
  uint64_t appliedGeneration_ = 0;
  FrameQPController rate_;
  int64_t frameIndex_ = 0;
  int64_t framesSinceKey_ = 0;
  int64_t nextToken_ = 1;
  PixelBufferRef scratch_;
  std::unique_ptr<Converter420> converter_;
};

CompressionSessionResult CompressionSession::create(int32_t width, int32_t height, FourCC codec,
                                                    const EncoderSpecification& spec) {
  if (codec != kCodecH264 && codec != kCodecHEVC) return {kErrCouldNotFindVideoEncoder, nullptr};
  if (auto v = knob::take(codecKnobName(codec)); v && *v == "unavailable") {
    return {kErrCouldNotFindVideoEncoder, nullptr};
  }
  if (auto v = knob::peek("media.enc.create"); v && *v == "nullSession") {
    knob::take("media.enc.create");
    return {kStatusOK, nullptr};
  }
  if (auto fault = knobFailure("media.enc.create", kErrCouldNotCreateInstance)) {
    return {*fault, nullptr};
  }
  if (spec.lowLatency) {
    if (auto fault = knobFailure("media.enc.createLowLatency", kErrCouldNotFindVideoEncoder)) {
      return {*fault, nullptr};
    }
  }
  if (width < 2 || height < 2 || width > kMaxVideoDimension || height > kMaxVideoDimension ||
      width % 2 != 0 || height % 2 != 0) {
    return {kErrParameter, nullptr};
  }
  auto fake = knob::peek("media.enc.fake");
  bool useFake = fake && *fake != "0";
  auto impl = std::make_shared<Impl>(width, height, codec, spec, useFake);
  impl->start();
  return {kStatusOK, std::make_shared<CompressionSession>(std::move(impl))};
}

CompressionSession::CompressionSession(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

CompressionSession::~CompressionSession() { impl_->invalidate(); }

Status CompressionSession::setProperty(std::string_view key, const Value& value) {
  return impl_->setProperty(key, value);
}

PropertyValue CompressionSession::copyProperty(std::string_view key) const {
  return impl_->copyProperty(key);
}

Status CompressionSession::prepare() { return impl_->prepare(); }

Status CompressionSession::encode(PixelBufferRef image, clock::TimeValue pts,
                                  clock::TimeValue duration, const Dict& options,
                                  EncodeOutputHandler handler) {
  return impl_->encode(std::move(image), pts, duration, options, std::move(handler));
}

Status CompressionSession::completeFrames(clock::TimeValue) { return impl_->completeFrames(); }

void CompressionSession::invalidate() { impl_->invalidate(); }

bool CompressionSession::isValid() const { return impl_->isValid(); }

FourCC CompressionSession::codec() const { return impl_->codec_; }
int32_t CompressionSession::width() const { return impl_->width_; }
int32_t CompressionSession::height() const { return impl_->height_; }
int64_t CompressionSession::id() const { return impl_->id_; }

std::vector<int64_t> CompressionSession::acknowledgedTokens() const {
  return impl_->acknowledgedTokens();
}

std::vector<PropertySetRecord> propertySetLog() {
  SetLog& log = setLog();
  std::lock_guard lock(log.mutex);
  return log.records;
}

void clearPropertySetLog() {
  SetLog& log = setLog();
  std::lock_guard lock(log.mutex);
  log.records.clear();
}

}  // namespace plat::media
