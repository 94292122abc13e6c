#pragma once

// The diagnostic encoder: one real-time compression session (H.264, or HEVC
// for the codec text "hevc" exactly) for the measurement commands and the
// encoder self-test. Every output is reported with its arrival time, size
// and key-frame mark; optionally the encoded frames are written as an
// Annex B elementary stream into a whole-stream file and a clip file that
// keeps only the first clipFrames outputs with bytes. The report says how
// the session was made and configured, and after finish() its counters.
//
//   auto enc = Encoder::create({.codec = "h264", .width = 3024, .height = 1890, .fps = 120,
//                               .bitrate = 40e6, .lowLatency = true, .streamPath = dir / "s.h264"});
//   if (!enc) return fail("encoder creation failed");
//   enc->setOnOutput([](int64_t i, uint64_t ticks, int32_t status, int64_t bytes, bool key) { ... });
//   enc->encode(picture, pts, row);   // any number of times
//   enc->finish();                    // once; then report() holds "dropped", "failed", "emptyOutputs"
//
// Threads: encode() from the caller's thread (one at a time); the output
// hook runs on the session's own output thread, one output at a time, and
// must only touch what is safe from there. The files are written on the
// serial queue "annexb", so the output thread never waits for the disk.
// `sessionLock_` guards `session_`; `reportLock_` guards `report_`; the
// counters are atomics; the open files belong to the write queue alone.
//
// Destruction: the session's output handler holds the encoder weakly, so
// outputs after the encoder is gone are ignored. Dropping an encoder
// without finish() releases (invalidates) its session; writes already
// queued own their files and close them when the last one has run, so no
// write ever lands in a descriptor that was closed or reused.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock/time_value.h"
#include "platform/core/value.h"
#include "platform/media/compression_session.h"
#include "platform/media/pixel_buffer.h"
#include "platform/media/sample_buffer.h"
#include "platform/runtime/serial_queue.h"

namespace pelio {

// The log text of a failed creation, followed by the status in decimal.
inline constexpr std::string_view kEncoderCreateFailed = "VTCompressionSessionCreate failed ";

// The queue label of the file writes.
inline constexpr std::string_view kEncoderWriteQueue = "annexb";

// The session's key-frame interval: in effect, key frames only where the
// session must place one.
inline constexpr int64_t kEncoderMaxKeyFrameInterval = 100'000;

class Encoder : public std::enable_shared_from_this<Encoder> {
 public:
  struct Settings {
    std::string codec;         // "hevc" selects HEVC, any other text H.264
    int64_t width = 0;         // pixels of the pictures to come
    int64_t height = 0;
    double fps = 0;            // expected frame rate; 0 or less: unknown
    double bitrate = 0;        // average bit/s
    bool lowLatency = false;   // ask for low-latency rate control
    std::optional<std::filesystem::path> streamPath;  // the whole stream
    std::optional<std::filesystem::path> clipPath;    // the first clipFrames outputs
    int64_t clipFrames = 0;    // 0 or less: no clip file at all
  };

  // index (from encode), ticks (now() as the output arrived), status of the
  // output, bytes of the encoded sample as the session gave it (0 when it
  // carries none or failed), key (false when none or failed).
  using OutputHook = std::function<void(int64_t index, uint64_t ticks, int32_t status, int64_t bytes, bool key)>;

  // nullptr when no session could be made (after the low-latency fallback),
  // after the log line kEncoderCreateFailed + status; a width or height
  // outside the signed 32-bit range is refused the same way, with the
  // status of a bad parameter. A file that cannot be made or opened (a
  // symlink or anything but a regular file at its path included) is simply
  // not written.
  static std::shared_ptr<Encoder> create(const Settings& settings);

  // Set once, before the first encode() (checked in debug builds).
  void setOnOutput(OutputHook hook);

  // Submits one picture; its index comes back in the hook. 0 when accepted
  // (the hook then runs exactly once for it), the submission's status when
  // refused, -1 without a session (creation never gives one without; after
  // finish() there is none).
  int32_t encode(const plat::media::PixelBufferRef& picture, plat::clock::TimeValue pts, int64_t index);

  // Copies the counters into the report, completes every pending frame,
  // invalidates the session and closes the files once every write queued
  // before has landed. A second call does nothing.
  void finish();

  // {"createStatus", "lowLatencyRequested", ["fallbackCreateStatus"],
  // "lowLatencyActive", "setProperty", "prepare", "usingHardware",
  // "encoderID"}, and after finish() "dropped", "failed", "emptyOutputs".
  plat::Dict report() const;

  // Outputs flagged as dropped, outputs with a non-zero status, outputs
  // without a sample or with an empty one: live counts.
  int64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  int64_t failed() const { return failed_.load(std::memory_order_relaxed); }
  int64_t noBuffer() const { return noBuffer_.load(std::memory_order_relaxed); }

  const std::string& codec() const { return codec_; }
  bool hevc() const { return hevc_; }

  // A sample is a key frame unless its first attachment dictionary holds
  // "NotSync" as the Boolean true; no attachments, or a missing or
  // non-Boolean mark, count as key.
  static bool isKeyframe(const plat::media::SampleBuffer& sample);

  // Only create() can make the key.
  struct Key {
   private:
    Key() = default;
    friend class Encoder;
  };
  Encoder(Key, const Settings& settings);
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

 private:
  struct Files;

  void output(int64_t index, uint64_t ticks, plat::Status status, uint32_t infoFlags,
              const plat::media::SampleBufferRef& sample);

  const plat::rt::SerialQueue writeQ_;  // made first: nothing else of the encoder needs it earlier
  const std::string codec_;
  const bool hevc_;
  // Shared with the queued writes; its fields are touched on writeQ_ only.
  const std::shared_ptr<Files> files_;
  bool writing_ = false;  // a file is open; fixed once create() returns

  mutable std::mutex sessionLock_;
  plat::media::CompressionSessionRef session_;  // guarded by sessionLock_

  mutable std::mutex reportLock_;
  plat::Dict report_;  // guarded by reportLock_

  OutputHook onOutput_;  // set before the first encode, then only read
  std::atomic<bool> submitted_{false};
  std::atomic<bool> finished_{false};

  std::atomic<int64_t> dropped_{0};
  std::atomic<int64_t> failed_{0};
  std::atomic<int64_t> noBuffer_{0};
};

}  // namespace pelio
