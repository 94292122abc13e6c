/*
 * Runs one screen-capture stream: it checks and answers start, stop and update requests, owns the
 * frame producer, and passes the producer's samples on to the registered outputs. CaptureStream is
 * a thin owner; the work sits in a shared Core, which tasks waiting on queues can keep alive after
 * the owner has gone. A start opens a gate run and creates a producer for it; the producer calls
 * deliver(), which posts each sample to the output queues, where the gate decides whether the
 * handler still runs. Stopping goes the other way: the run is closed first, then the producer is
 * joined.
 */
#include "platform/capture/capture_stream.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/capture/capture_error.h"
#include "platform/capture/capture_knobs.h"
#include "platform/capture/delivery_gate.h"
#include "platform/capture/frame_producer.h"
#include "platform/capture/framework_queue.h"
#include "platform/capture/recorder.h"
#include "platform/core/knob.h"
#include "platform/desktop/displays.h"
#include "platform/desktop/permission.h"

namespace plat::cap {

const char* stateName(StreamState state) {
  switch (state) {
    case StreamState::created: return "created";
    case StreamState::starting: return "starting";
    case StreamState::running: return "running";
    case StreamState::stopping: return "stopping";
    case StreamState::stopped: return "stopped";
    case StreamState::failed: return "failed";
  }
  // Reached only by a value outside the enumerators above; a new state needs its own case.
  return "?";
}

namespace {

// Starts at 1, so 0 is never the ID of a stream.
std::atomic<uint64_t> gNextStreamID{1};

// Copied whenever the list is copied, so the handler and the counter are shared pointers: old and
// new lists, and samples already posted, refer to the same ones.
struct Output {
  OutputType type;
  std::shared_ptr<const SampleHandler> handler;
  rt::Queue queue;
  // Samples posted to the queue and not yet run: bounded by queueDepth.
  std::shared_ptr<std::atomic<int64_t>> waiting;
};
using Outputs = std::vector<Output>;

}  // namespace

// Threads: API calls come from any thread; the compose thread calls the
// FrameSink side; completions and delegate calls run on fw_; samples on the
// outputs' queues. mutex_ guards state_, config_, filter_, outputs_,
// producer_, run_, destroyed_ and startCompletion_. The gate has its own
// lock and is never waited on while mutex_ is held; producers are stopped
// (joined) outside mutex_, since their thread takes it. run_ is the gate run
// of producer_ (0 when none runs); each producer carries its own number, so
// what it delivers is judged by the run it belongs to, not by whatever run_
// says at the moment.
class CaptureStream::Core final : public FrameSink, public std::enable_shared_from_this<Core> {
 public:
  Core(ContentFilter filter, StreamConfiguration config, std::weak_ptr<StreamDelegate> delegate)
      : id_(gNextStreamID.fetch_add(1)),
        delegate_(std::move(delegate)),
        fw_(makeFrameworkQueue()),
        gate_(std::make_shared<DeliveryGate>()),
        counters_(std::make_shared<StreamCounters>()),
        config_(std::move(config)),
        filter_(std::move(filter)),
        outputs_(std::make_shared<const Outputs>()) {
    recorder().created(id_, filter_.displayID(), config_);
  }

  uint64_t id() const { return id_; }

  std::optional<Error> addOutput(OutputType type, SampleHandler handler, rt::Queue queue) {
    // The knob is asked first, so a call with an empty queue or handler spends a use as well.
    if (knobs::takeAddOutputRefused() || !queue || !handler) {
      recorder().call(id_, "addOutput failed");
      return makeError(kErrAddOutput, kTextAddOutputFailed);
    }
    recorder().call(id_, "addOutput");
    std::lock_guard lock(mutex_);
    // The list is replaced, not changed in place: deliver() may be walking the old one without
    // holding mutex_.
    auto next = std::make_shared<Outputs>(*outputs_);
    next->push_back({type, std::make_shared<const SampleHandler>(std::move(handler)), std::move(queue),
                     std::make_shared<std::atomic<int64_t>>(0)});
    outputs_ = std::move(next);
    return std::nullopt;
  }

  void startCapture(CompletionHandler completion) {
    recorder().call(id_, "startCapture");
    // Declared before the lock, so it is destroyed after the lock on every return path. Destroying
    // it joins the producer's thread, which may itself be waiting for mutex_.
    std::unique_ptr<FrameProducer> finished;
    std::unique_lock lock(mutex_);
    if (state_ == StreamState::starting || state_ == StreamState::running ||
        state_ == StreamState::stopping) {
      lock.unlock();
      return answerStart(std::move(completion), makeError(kErrAttemptToStartStreamState, kTextAlreadyStarted));
    }
    // A producer that ended by itself (stop with error) is joined before a new run.
    finished = std::move(producer_);
    // A refusal here leaves state_ as it was, so the caller can fix the cause and start again; the
    // injected error below moves the stream to failed instead.
    if (auto error = startRefusal()) {
      lock.unlock();
      return answerStart(std::move(completion), std::move(error));
    }
    // Taken only once the start is otherwise allowed, so a refused start does not spend these
    // knobs.
    const knobs::StartFault fault = knobs::takeStartFault();
    const bool framesFirst = knobs::takeFramesFirst();
    if (fault.kind == knobs::StartFault::Kind::error) {
      setState(StreamState::failed);
      lock.unlock();
      return answerStart(std::move(completion), makeError(kErrFailedToStart, fault.text));
    }
    setState(StreamState::starting);
    switch (fault.kind) {
      // The completion is dropped and the state stays starting, which stopCapture still accepts.
      case knobs::StartFault::Kind::never:
        if (framesFirst) startProducer();
        break;
      case knobs::StartFault::Kind::late: {
        if (framesFirst) startProducer();
        auto self = shared_from_this();
        // The task holds a strong reference, so Core lives until the delay is over even if its
        // owner is released.
        fw_.asyncAfter(double(fault.ms) / 1000.0, [self, completion = std::move(completion)]() mutable {
          self->finishLateStart(std::move(completion));
        });
        break;
      }
      default:
        if (framesFirst) {
          // The completion is parked until sampleDelivered() sees the first sample handled. Both
          // it and the flag are set before the producer exists, so the first sample cannot miss
          // them.
          startCompletion_ = std::move(completion);
          awaitingFirstSample_.store(true);
          startProducer();
        } else {
          setState(StreamState::running);
          // answerStart() queues the completion before the producer exists, so it is ahead of
          // anything this producer posts to the framework queue.
          lock.unlock();
          answerStart(std::move(completion), std::nullopt);
          lock.lock();
          // A stop may have come in between.
          if (state_ == StreamState::running) startProducer();
        }
        break;
    }
  }

  void stopCapture(CompletionHandler completion) {
    recorder().call(id_, "stopCapture");
    // Taken before the state check, so stopping a stream that is not running spends a use too.
    const knobs::StopFault fault = knobs::takeStopFault();
    {
      std::lock_guard lock(mutex_);
      // Only a check: the state changes later, in finishStop(). Until then the stream goes on
      // delivering, and a second stopCapture() is accepted as well.
      if (state_ != StreamState::starting && state_ != StreamState::running) {
        Error e = makeError(kErrAttemptToStopStreamState, kTextNotRunning);
        recorder().call(id_, "stop failed: " + e.text);
        fw_.async([completion = std::move(completion), e] { completion(e); });
        return;
      }
    }
    auto self = shared_from_this();
    switch (fault.kind) {
      case knobs::StopFault::Kind::error: {
        Error e = makeError(kErrInternal, "injected stop failure");
        recorder().call(id_, "stop failed: " + e.text);
        fw_.async([completion = std::move(completion), e] { completion(e); });
        return;
      }
      case knobs::StopFault::Kind::never:
        // Neither the completion nor the state is touched, so the stream keeps running and can be
        // stopped by a later call.
        return;
      case knobs::StopFault::Kind::delay:
        fw_.asyncAfter(double(fault.ms) / 1000.0, [self, completion = std::move(completion)]() mutable {
          self->finishStop(std::move(completion));
        });
        return;
      case knobs::StopFault::Kind::ok:
        fw_.async([self, completion = std::move(completion)]() mutable { self->finishStop(std::move(completion)); });
        return;
    }
  }

  void updateConfiguration(const StreamConfiguration& config, CompletionHandler completion) {
    recorder().call(id_, "updateConfiguration");
    // An injected refusal wins over validation, and either one leaves the stored configuration and
    // the running producer untouched.
    std::optional<Error> refusal;
    if (knobs::takeUpdateRefused()) refusal = makeError(kErrInternal, kTextInjected);
    if (!refusal) refusal = validate(config);
    if (refusal) {
      recorder().call(id_, "updateConfiguration failed: " + refusal->text);
      fw_.async([completion = std::move(completion), e = *refusal] { completion(e); });
      return;
    }
    std::lock_guard lock(mutex_);
    // Stored even when nothing runs, because startProducer() reads config_ for the next run.
    config_ = config;
    recorder().configured(id_, config);
    // After a failure producer_ can still hold a producer that has ended, so the pointer alone
    // does not prove that one is there to take the update and answer the completion.
    if (producer_ && state_ != StreamState::failed) {
      producer_->update(config, std::move(completion));
    } else {
      fw_.async([completion = std::move(completion)] { completion(std::nullopt); });
    }
  }

  void updateContentFilter(const ContentFilter& filter, CompletionHandler completion) {
    recorder().call(id_, "updateContentFilter");
    std::optional<Error> refusal;
    if (knobs::takeRefilterRefused()) refusal = makeError(kErrInternal, kTextInjected);
    // Only the display is checked; permission is looked at when a stream starts.
    if (!refusal && !desk::isOnline(filter.displayID())) refusal = makeError(kErrNoDisplay, kTextNoDisplay);
    if (refusal) {
      recorder().call(id_, "updateContentFilter failed: " + refusal->text);
      fw_.async([completion = std::move(completion), e = *refusal] { completion(e); });
      return;
    }
    std::lock_guard lock(mutex_);
    // As with the configuration, a filter set while nothing runs is used by the next start.
    filter_ = filter;
    recorder().refiltered(id_, filter.displayID());
    if (producer_ && state_ != StreamState::failed) {
      producer_->refilter(filter.displayID(), std::move(completion));
    } else {
      fw_.async([completion = std::move(completion)] { completion(std::nullopt); });
    }
  }

  StreamConfiguration configuration() const {
    std::lock_guard lock(mutex_);
    return config_;
  }
  ContentFilter contentFilter() const {
    std::lock_guard lock(mutex_);
    return filter_;
  }
  StreamState state() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  // The counters are shared with the producer and read without mutex_.
  StreamStats stats() const { return counters_->snapshot(); }
  std::vector<uint32_t> takeWork() { return counters_->takeWork(); }

  // The owner is going away: stop without a word, and let nothing more through.
  void shutdown() {
    std::unique_ptr<FrameProducer> producer;
    bool wasRunning = false;
    {
      std::lock_guard lock(mutex_);
      // Tells a late start still waiting on the framework queue not to create a producer for a
      // stream without an owner.
      destroyed_ = true;
      wasRunning = state_ == StreamState::starting || state_ == StreamState::running;
      producer = std::move(producer_);
      if (wasRunning) setState(StreamState::stopped);
      // A start still waiting for its first sample is dropped unanswered.
      startCompletion_ = nullptr;
    }
    recorder().call(id_, wasRunning ? "released while running" : "released");
    recorder().released(id_);
    // Joined outside the lock, because deliver() on the producer's thread takes mutex_. It also
    // has to end here: the producer works on a reference to this Core, not on a share of it.
    producer.reset();
    gate_->kill();
  }

  // FrameSink, on the compose thread.
  bool deliver(uint64_t run, const media::SampleBufferRef& sample, OutputType type, int64_t queueDepth) override {
    std::shared_ptr<const Outputs> outputs;
    {
      std::lock_guard lock(mutex_);
      // Taking the pointer is enough: a published list is never modified, so the loop can run
      // unlocked and handlers may add outputs meanwhile.
      outputs = outputs_;
    }
    bool posted = false;
    for (const Output& o : *outputs) {
      if (type == OutputType::screen && o.type != OutputType::screen) continue;
      // A slow output loses samples without holding up the others. With a depth of 3 and three
      // samples outstanding, the fourth is skipped for this output only.
      if (o.waiting->load(std::memory_order_acquire) >= queueDepth) continue;
      o.waiting->fetch_add(1, std::memory_order_acq_rel);
      // Weak, so samples left in a client's queue do not keep Core alive; the gate is held
      // strongly because it must still be there to judge them.
      std::weak_ptr<Core> weak = weak_from_this();
      o.queue.async([gate = gate_, run, id = id_, handler = o.handler, sample, type, waiting = o.waiting, weak] {
        // Outside the gate: a stop must not wait for a queue a test wedged.
        if (auto hang = knobs::peekDeliveryHang()) knob::hangIfAsked("cap.deliver", *hang);
        const bool passed = gate->passSample(run, [&] { (*handler)(id, sample, type); });
        // The slot is given back after the handler returns, so a sample being handled counts
        // towards the depth, and one refused by the gate frees its slot too.
        waiting->fetch_sub(1, std::memory_order_acq_rel);
        if (passed) {
          if (auto core = weak.lock()) core->sampleDelivered();
        }
      });
      posted = true;
    }
    // False when there was no output to take the sample or each one was skipped.
    return posted;
  }

  void post(std::function<void()> fn) override { fw_.async(std::move(fn)); }

  void stoppedWithError(uint64_t run, const Error& error) override {
    CompletionHandler pendingStart;
    {
      std::lock_guard lock(mutex_);
      // Drops reports that come too late: if run 4 was stopped and run 5 is now open, an error
      // from run 4 must not fail run 5. A stop in progress also wins over the error.
      if (destroyed_ || run != run_ || (state_ != StreamState::starting && state_ != StreamState::running))
        return;
      // producer_ is left in place, since this runs on that producer's own thread and joining it
      // here would wait for itself. The next startCapture() or shutdown() takes it away.
      setState(StreamState::failed);
      pendingStart = std::move(startCompletion_);
      // Cleared explicitly, as a moved-from handler is not guaranteed to be empty and others test
      // it to see whether a start is pending.
      startCompletion_ = nullptr;
      run_ = 0;
    }
    recorder().call(id_, "stopped with error: " + error.text);
    // With frames first, a stream can fail before its start was answered; the start then reports
    // this error, ahead of the delegate call queued below.
    if (pendingStart) answerStart(std::move(pendingStart), error);
    // The gate is closed and waited for on the framework queue, not here: a
    // handler that drops the stream would otherwise wait for this thread.
    fw_.async([gate = gate_, delegate = delegate_, id = id_, run, error] {
      // Closed before the delegate is told, so that no sample of this run reaches a handler after
      // the client has heard of the end.
      gate->closeRun(run);
      gate->passCall([&] {
        if (auto d = delegate.lock()) d->didStopWithError(id, error);
      });
    });
  }

 private:
  // Under mutex_.
  void setState(StreamState s) {
    state_ = s;
    // Recorded under the lock so the log shows the changes in their real order; the recorder must
    // therefore not call back into this Core.
    recorder().state(id_, s);
  }

  // Under mutex_: why this stream cannot start now.
  std::optional<Error> startRefusal() {
    // The first reason found is the one reported. The depth knob comes last because asking it
    // spends a use, which a start refused for another reason should not do.
    if (auto e = validate(config_)) return e;
    if (!desk::capturePermitted()) return makeError(kErrUserDeclined, kTextNotPermitted);
    if (!desk::isOnline(filter_.displayID())) return makeError(kErrNoDisplay, kTextNoDisplay);
    if (knobs::depthRefused(config_.queueDepth)) {
      return makeError(kErrFailedToStart, "the stream could not start with a queue depth of " +
                                              std::to_string(config_.queueDepth));
    }
    return std::nullopt;
  }

  // Under mutex_.
  void startProducer() {
    // Each producer gets a new run, so samples still queued from an earlier one keep their old
    // number and are judged by it.
    run_ = gate_->openRun();
    FrameProducer::Settings settings;
    settings.streamID = id_;
    settings.run = run_;
    settings.config = config_;
    settings.displayID = filter_.displayID();
    settings.firstFrameNone = knobs::takeFirstFrameNone();
    if (auto text = knobs::takeScript()) {
      std::string error;
      settings.script = loadFrameScript(*text, &error);
      if (!settings.script) {
        recorder().call(id_, "script error: " + error);
        // A script that does not load is replaced by an empty one and noted in the record, rather
        // than failing the start or leaving the setting without a script.
        settings.script = FrameScript{};
      }
    }
    // Created under mutex_, so the new thread's first deliver() waits until the caller has
    // finished its state change and released the lock.
    producer_ = std::make_unique<FrameProducer>(std::move(settings), *this, counters_);
  }

  // Queued rather than called, so the completion does not run inside startCapture() and may itself
  // call into the stream.
  void answerStart(CompletionHandler completion, std::optional<Error> error) {
    recorder().call(id_, error ? "start failed: " + error->text : std::string("start completed"));
    fw_.async([completion = std::move(completion), error = std::move(error)] { completion(error); });
  }

  // On fw_: the delayed completion of cap.start=late.
  void finishLateStart(CompletionHandler completion) {
    {
      std::lock_guard lock(mutex_);
      // A stop, a failure or the owner's release during the delay has moved the state on, and the
      // stream must not be revived.
      if (state_ == StreamState::starting && !destroyed_) {
        setState(StreamState::running);
        // With frames first the producer is already running, and a second one would replace it.
        if (!producer_) startProducer();
      }
    }
    recorder().call(id_, "start completed");
    completion(std::nullopt);
  }

  // On the sample queue, after a sample reached the client.
  void sampleDelivered() {
    // Runs for every delivered sample, so the usual case is settled by one atomic read without the
    // mutex.
    if (!awaitingFirstSample_.load(std::memory_order_acquire)) return;
    CompletionHandler completion;
    {
      std::lock_guard lock(mutex_);
      awaitingFirstSample_.store(false, std::memory_order_release);
      completion = std::move(startCompletion_);
      startCompletion_ = nullptr;
      // Empty when another sample, a stop or a failure took the completion first; whoever moves it
      // out under the lock is the one to answer it, so it is answered once.
      if (!completion) return;
      if (state_ == StreamState::starting) setState(StreamState::running);
    }
    answerStart(std::move(completion), std::nullopt);
  }

  // On fw_.
  void finishStop(CompletionHandler completion) {
    std::unique_ptr<FrameProducer> producer;
    CompletionHandler pendingStart;
    uint64_t run;
    {
      std::lock_guard lock(mutex_);
      // Left alone when the stream has meanwhile failed or been released: that state stays, while
      // the completion below still reports success.
      if (state_ == StreamState::starting || state_ == StreamState::running) setState(StreamState::stopping);
      producer = std::move(producer_);
      pendingStart = std::move(startCompletion_);
      startCompletion_ = nullptr;
      // Zeroing run_ makes stoppedWithError() ignore whatever the ending producer still reports.
      run = std::exchange(run_, 0);
    }
    // The run is closed before the producer is joined: the frame it may be
    // in the middle of is then refused at the gate, however long its sample
    // waits on the sample queue.
    gate_->closeRun(run);
    // Must happen without mutex_: the producer's thread may be waiting for it in deliver().
    producer.reset();
    {
      std::lock_guard lock(mutex_);
      // Checked again because the lock was free during the join and shutdown() may have run.
      if (state_ == StreamState::stopping) setState(StreamState::stopped);
    }
    recorder().call(id_, "stopped");
    // The unanswered start hears its failure before the stop hears its success. Both are called
    // directly, as this already runs on the framework queue.
    if (pendingStart) pendingStart(makeError(kErrFailedToStart, "the stream was stopped before it started"));
    completion(std::nullopt);
  }

  const uint64_t id_;
  // Weak, so the stream does not keep its delegate alive; a delegate that has gone is skipped.
  const std::weak_ptr<StreamDelegate> delegate_;
  const rt::Queue fw_;
  const std::shared_ptr<DeliveryGate> gate_;
  const std::shared_ptr<StreamCounters> counters_;
  // Atomic so that the sample queues can read it without mutex_; it only hints that a start may be
  // waiting, and startCompletion_ decides.
  std::atomic<bool> awaitingFirstSample_{false};

  mutable std::mutex mutex_;
  StreamState state_ = StreamState::created;
  StreamConfiguration config_;
  ContentFilter filter_;
  std::shared_ptr<const Outputs> outputs_;
  std::unique_ptr<FrameProducer> producer_;
  // Zero between runs, which is also how a report from an ended run is told apart from a current
  // one.
  uint64_t run_ = 0;
  bool destroyed_ = false;
  CompletionHandler startCompletion_;
};

CaptureStream::CaptureStream(ContentFilter filter, StreamConfiguration config,
                             std::weak_ptr<StreamDelegate> delegate)
    : core_(std::make_shared<Core>(std::move(filter), std::move(config), std::move(delegate))) {}

// Tasks already queued may keep Core alive beyond this point, so shutdown() has to silence it
// explicitly instead of relying on its destructor.
CaptureStream::~CaptureStream() { core_->shutdown(); }

uint64_t CaptureStream::id() const { return core_->id(); }

std::optional<Error> CaptureStream::addOutput(OutputType type, SampleHandler handler, rt::Queue sampleQueue) {
  return core_->addOutput(type, std::move(handler), std::move(sampleQueue));
}

void CaptureStream::startCapture(CompletionHandler completion) { core_->startCapture(std::move(completion)); }
void CaptureStream::stopCapture(CompletionHandler completion) { core_->stopCapture(std::move(completion)); }

void CaptureStream::updateConfiguration(const StreamConfiguration& config, CompletionHandler completion) {
  core_->updateConfiguration(config, std::move(completion));
}

void CaptureStream::updateContentFilter(const ContentFilter& filter, CompletionHandler completion) {
  core_->updateContentFilter(filter, std::move(completion));
}

StreamConfiguration CaptureStream::configuration() const { return core_->configuration(); }
ContentFilter CaptureStream::contentFilter() const { return core_->contentFilter(); }
StreamState CaptureStream::state() const { return core_->state(); }
StreamStats CaptureStream::stats() const { return core_->stats(); }
std::vector<uint32_t> CaptureStream::takeFrameWorkTimes() { return core_->takeWork(); }

}  // namespace plat::cap
