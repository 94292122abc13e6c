#pragma once

// The frame engine: the selected format, the latest live picture from the
// host, the card, the scaling of every picture into the selected format, the
// 30 Hz output, and the statistics the host can ask for. Its host side (the
// feed, the decoder and the handling of the host's messages) is in
// engine_messages.cc.
//
// A hostile host cannot grow memory or stall the output: frames other than
// JPEG wait at most kWaitingFrames / kWaitingBytes deep (past that, H.264 is
// dropped up to the next keyframe and one keyframe request goes out), runs
// of snapshot and statistics requests are answered by one encoding or one
// dictionary each, and snapshots are encoded and replies written on the
// replies queue, never on q_. Every message carries the feed's connection
// generation; work of a connection that has ended is dropped, and the hello
// and state are the first messages of every connection.
//
// Threads: `q_` owns every field below except those marked as guarded by
// `queueLock_` and the constants; `replies_` encodes snapshots and writes
// the request answers. start, stop, setFormat, clientsChanged
// and setOutput only post to q_; currentFormat and statistics wait on q_,
// so nothing running on q_ may wait on the camera framework's queue. The
// feed thread calls message() and the connect/disconnect callbacks, which
// post to q_.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camera/feed.h"
#include "camera/frame_decoder.h"
#include "camera/repeat_filter.h"
#include "camera/wire.h"
#include "platform/media/pixel_buffer.h"
#include "platform/media/pixel_buffer_pool.h"
#include "platform/media/pixel_transfer.h"
#include "platform/media/sample_buffer.h"
#include "platform/oslog/logger.h"
#include "platform/runtime/serial_queue.h"
#include "platform/runtime/timer_source.h"

namespace pelio::camera {

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  struct Format {
    int width;
    int height;
  };
  static constexpr std::array<Format, 2> formats{{{1280, 720}, {1920, 1080}}};
  static constexpr int32_t fps = 30;

  static constexpr const char* kQueueLabel = "org.pelio.camera-extension.engine";
  static constexpr int64_t kTickNs = 33'333'333;
  static constexpr int64_t kTickLeewayNs = 2'000'000;
  static constexpr double kLiveMs = 1500;         // a live picture counts this long
  static constexpr double kResendMs = 100;        // a held live picture is sent again after
  static constexpr double kImmediateGapMs = 25;   // shortest gap before an immediate send
  static constexpr int kJpegWaitingLimit = 5;     // admission count at which JPEG is dropped
  static constexpr double kSnapshotQuality = 0.9;
  static constexpr size_t kPoolMinimum = 4;
  static constexpr size_t kPoolThreshold = 12;
  // Frames other than JPEG allowed to wait for q_, by count and by bytes: a
  // few frames' worth, so a flood costs tens of MiB and one decode backlog
  // of a few frame times at most.
  static constexpr int kWaitingFrames = 12;
  static constexpr size_t kWaitingBytes = 32u << 20;
  // Answers waiting at once beyond which every request joins the newest.
  static constexpr int kWaitingAnswers = 16;
  static constexpr const char* kRepliesLabel = "org.pelio.camera-extension.replies";
  // The keyframe request's reason when frames had to be dropped.
  static constexpr const char* kTooManyWaiting = "too many frames waiting";

  struct Client {
    int32_t pid = 0;
    std::string app;
  };
  using Output = std::function<void(const plat::media::SampleBufferRef& sample, uint64_t hostNs)>;

  // One decoded and scaled host frame, for measurements (the benchmark).
  struct DecodeSample {
    FrameHeader header;
    double decodeMs = 0;
    double scaleMs = 0;
    const void* liveBuffer = nullptr;  // identity of the scaled picture
  };
  using DecodeObserver = std::function<void(const DecodeSample&)>;

  // Makes the engine and starts its host feed on `port` (the program uses
  // Wire::port; tests pick free ones).
  static std::shared_ptr<Engine> create(uint16_t port = Wire::port);
  // Only create() can make the key: an engine must live in a shared_ptr
  // before its feed starts, since the callbacks hold it weakly.
  class Key {
    friend class Engine;
    Key() = default;
  };
  explicit Engine(Key);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void setOutput(Output output);
  void start();
  void stop();
  void setFormat(int64_t index);
  void clientsChanged(std::vector<Client> clients);
  int64_t currentFormat();

  // Called by the feed for every received message (feed thread).
  void message(uint8_t type, plat::Bytes body);

  // The statistics message's dictionary, read on q_ (tests).
  plat::Dict statistics();
  void setDecodeObserver(DecodeObserver observer);
  const plat::rt::Queue& queue() const { return q_; }
  // Frame messages the feed thread has admitted or dropped so far (tests).
  int64_t arrivals();

 private:
  // A run of identical requests answered together (statistics or snapshot).
  struct Batch {
    uint64_t generation = 0;
    int64_t count = 1;  // guarded by queueLock_
  };
  enum class Posted { other, frame, end, stats, snapshot };

  void startHostSide(uint16_t port);
  void admitFrame(uint64_t generation, plat::Bytes body);
  // Joins the newest open batch of its kind or posts a new one (feed thread).
  void request(uint64_t generation, Posted kind);
  void post(Posted kind, std::function<void()> work);
  bool isCurrent(uint64_t generation) const;

  // On q_.
  void tick();
  plat::media::PixelBufferRef scaled(plat::media::PixelBuffer& picture);
  void send(const plat::media::PixelBufferRef& buffer, bool live);
  plat::media::PixelBufferRef cardBuffer();
  double ageMs(uint64_t since, uint64_t now) const;
  bool hasYoungLive(uint64_t now) const;
  void sendState();
  void sendHello();
  void handleFrame(uint64_t generation, const plat::Bytes& body);
  void answerSnapshot(const std::shared_ptr<Batch>& batch);
  void answerStats(const std::shared_ptr<Batch>& batch);
  // Replies queue: the batch's count, taken once its answer is ready.
  int64_t take(const std::shared_ptr<Batch>& batch);
  // Replies queue: the batch's answers are all written (or dropped).
  void answered();
  plat::Dict statsDict() const;
  void dropLive();

  const plat::oslog::Logger log_;
  plat::rt::SerialQueue q_;
  Output output_;
  int64_t formatIndex_ = 0;
  bool streaming_ = false;
  std::vector<Client> clients_;
  plat::rt::TimerSource timer_;
  std::unique_ptr<Feed> feed_;  // set once by create(), before any other thread runs
  FrameDecoder decoder_;
  std::unique_ptr<plat::media::PixelTransfer> transfer_;
  plat::media::PixelBufferPoolRef pool_;
  std::pair<int, int> poolSize_{0, 0};
  plat::media::PixelBufferRef live_;
  uint64_t liveAt_ = 0;
  bool pending_ = false;
  uint64_t lastSentAt_ = 0;
  plat::media::PixelBufferRef card_;
  std::string cardKey_;
  mutable std::mutex queueLock_;
  int queued_ = 0;  // guarded by queueLock_
  int heldFrames_ = 0;                // guarded by queueLock_: frames other than JPEG waiting
  size_t heldBytes_ = 0;              // guarded by queueLock_: their bodies' bytes
  bool dropUntilKeyframe_ = false;    // guarded by queueLock_
  int64_t droppedOnArrival_ = 0;      // guarded by queueLock_
  int64_t arrivals_ = 0;              // guarded by queueLock_
  Posted lastPosted_ = Posted::other; // guarded by queueLock_
  std::shared_ptr<Batch> openStats_;     // guarded by queueLock_: newest batch not yet taken
  std::shared_ptr<Batch> openSnapshot_;  // guarded by queueLock_
  int openAnswers_ = 0;               // guarded by queueLock_: batches not yet answered
  RepeatFilter unknownType_;
  uint64_t generation_ = 0;  // the connection whose hello went out; 0 when none
  bool askedForKeyframe_ = false;
  int64_t received_ = 0;
  int64_t decoded_ = 0;
  int64_t decodeErrors_ = 0;
  int64_t dropped_ = 0;
  int64_t sentLive_ = 0;
  int64_t sentCard_ = 0;
  std::string lastError_;
  double lastDecodeMs_ = 0;
  const double ticks_;  // host ticks per millisecond
  DecodeObserver observer_;
  plat::rt::SerialQueue replies_;
};

}  // namespace pelio::camera
