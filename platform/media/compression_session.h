#pragma once

// Compression sessions: real-time H.264 (libx264) and HEVC (libx265)
// encoding of pixel buffers into length-prefixed samples, with the property,
// per-frame option and output-handler behaviour of the original platform's
// hardware sessions. The software encoders stand in for the hardware one:
// "UsingHardwareAcceleratedVideoEncoder" reads back true.
//
// Output handler rule: encode() returning 0 means the handler runs exactly
// once for that frame (dropped frames included), on the session's own output
// thread, in submission order. A non-zero return means it never runs.
// completeFrames() returns after every accepted frame's handler has run.
// invalidate() discards frames not yet encoded, waits for a running handler
// (unless called from one) and guarantees that no handler runs after it; it is
// idempotent, and every later call answers kErrInvalidSession.
//
// Samples: a format description with [SPS, PPS] or [VPS, SPS, PPS]; the data
// is NAL units behind 4-byte big-endian lengths, never parameter sets in band.
// Key frames carry no "NotSync" attachment; every other frame has NotSync true.
// With EnableLTR on, every sample carries "RequireLTRAcknowledgementToken"
// (rising from 1). Long-term references are emulated: ForceLTRRefresh makes
// an intra frame that is not an IDR (NotSync stays true), so it depends on no
// earlier frame at all; acknowledgements are recorded.
//
// Rates are the session's own (encoder_rate.h), the same for both
// libraries, which encode every frame at the QP it is given.
// AverageBitRate is the average the output tracks whenever the content can
// use that much (easy content stays below it: no frame goes under QP 16, or
// MinAllowedFrameQP); DataRateLimits [bytes, seconds] caps bursts: a leaky
// bucket holding what the tightest pair allows above the average within its
// window (without limits, one second of the average) sizes every frame so
// that no window goes beyond it. MaxAllowedFrameQP, while set, is a cap: no
// frame gets a QP above it (it wins over the data-rate limit). All of these
// apply from the next frame the output thread starts, and a new rate from
// there on: the bucket and what the stream owes keep their proportions.
// The frame rate frames are sized for is ExpectedFrameRate, else
// MaximumRealTimeFrameRate, else the first frame's duration, else 60; the
// accounting follows each frame's duration. x264 takes QPs from 11 to 51.
// MaxKeyFrameInterval is the session's own count, so it may change at any
// time. Real-time x264 sessions run ultrafast with CABAC,
// PrioritizeEncodingSpeedOverQuality ultrafast as the library has it, other
// x264 sessions superfast; x265 runs ultrafast without deblocking.
//
// Threads of the libraries (the NumberOfCores read-back): the process-wide
// number of open real-time sessions decides (encoder_threads.h), taken when
// the encoder opens and again at every IDR, where the encoder is opened anew
// if the answer changed (a caller that prepares one stripe's session before
// it creates the next has the first stripe take its two-stripe share at its
// first frame). A 'BGRA' picture is converted on the session's output thread, on
// as many threads as the encoder has, into a buffer reused from frame to
// frame (the converter's knobs, media.conv.*, apply to it).
//
// Knobs (read at create / prepare / encode; those marked * at each frame's
// submission, so a use count counts frames):
//   media.enc.h264=unavailable, media.enc.hevc=unavailable  create gives -12908
//   media.enc.create=<status>|nullSession, media.enc.createLowLatency=<status>
//   media.enc.prepare=<status>
//   media.enc.set.<Key>=<status>           that setProperty answers the status
//   media.enc.copy.<Key>=fail|nil|wrongKind|<status>
//   media.enc.submit=<status>*             encode() fails, no handler
//   media.enc.outStatus=<status>*          the output carries it, no sample
//   media.enc.dropped*                     the output is flagged dropped, no sample
//   media.enc.noSample*, media.enc.emptyData*
//   media.enc.latencyMs=N                  every output waits N ms first
//   media.enc.stall                        no outputs while set
//   media.enc.finishSlowMs=N               completeFrames() waits N ms more
//   media.enc.fake=1 (at create)           a deterministic fake encoder: no
//                                          library, sizes from the picture
//                                          size, keys only where asked or due
//
// Threads: every public call may come from any thread; a session serialises
// them internally (property store behind a mutex, frames through a FIFO to
// its one output thread, which also runs the library). invalidate() and the
// destructor wait for a running handler, so a handler must not wait for the
// thread that invalidates its session.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock/time_value.h"
#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/media/codec_status.h"
#include "platform/media/format_description.h"
#include "platform/media/pixel_buffer.h"
#include "platform/media/sample_buffer.h"

namespace plat::media {

// Property keys: the bare names, as they appear in the system's reports.
inline constexpr std::string_view kPropRealTime = "RealTime";
inline constexpr std::string_view kPropAllowFrameReordering = "AllowFrameReordering";
inline constexpr std::string_view kPropEnableLTR = "EnableLTR";
inline constexpr std::string_view kPropPrioritizeEncodingSpeedOverQuality =
    "PrioritizeEncodingSpeedOverQuality";
inline constexpr std::string_view kPropAverageBitRate = "AverageBitRate";
inline constexpr std::string_view kPropExpectedFrameRate = "ExpectedFrameRate";
inline constexpr std::string_view kPropMaximumRealTimeFrameRate = "MaximumRealTimeFrameRate";
inline constexpr std::string_view kPropDataRateLimits = "DataRateLimits";  // [bytes, seconds, ...]
inline constexpr std::string_view kPropMaxKeyFrameInterval = "MaxKeyFrameInterval";
inline constexpr std::string_view kPropProfileLevel = "ProfileLevel";
inline constexpr std::string_view kPropColorPrimaries = "ColorPrimaries";
inline constexpr std::string_view kPropTransferFunction = "TransferFunction";
inline constexpr std::string_view kPropYCbCrMatrix = "YCbCrMatrix";
inline constexpr std::string_view kPropMaxAllowedFrameQP = "MaxAllowedFrameQP";
inline constexpr std::string_view kPropMinAllowedFrameQP = "MinAllowedFrameQP";
inline constexpr std::string_view kPropQuality = "Quality";
// Read-only.
inline constexpr std::string_view kPropUsingHardwareAcceleratedVideoEncoder =
    "UsingHardwareAcceleratedVideoEncoder";
inline constexpr std::string_view kPropEncoderID = "EncoderID";
inline constexpr std::string_view kPropNumberOfCores = "NumberOfCores";

// Values of ProfileLevel. H.264 sessions take only the first; HEVC sessions
// only the two HEVC ones (anything else: kErrParameter).
inline constexpr std::string_view kProfileH264HighAutoLevel = "H264_High_AutoLevel";
inline constexpr std::string_view kProfileHEVCMainAutoLevel = "HEVC_Main_AutoLevel";
inline constexpr std::string_view kProfileHEVCMain444AutoLevel = "HEVC_Main444_AutoLevel";

// The colour value the colour properties take.
inline constexpr std::string_view kColorBT709 = "ITU_R_709_2";

// Read-back values of EncoderID.
inline constexpr std::string_view kEncoderIDx264 = "platform.x264";
inline constexpr std::string_view kEncoderIDx265 = "platform.x265";
inline constexpr std::string_view kEncoderIDFake = "platform.fake";

// Per-frame option keys.
inline constexpr std::string_view kFrameOptionForceKeyFrame = "ForceKeyFrame";
inline constexpr std::string_view kFrameOptionAcknowledgedLTRTokens = "AcknowledgedLTRTokens";
inline constexpr std::string_view kFrameOptionForceLTRRefresh = "ForceLTRRefresh";

// Output information flags.
constexpr uint32_t kEncodeInfoAsynchronous = 1u << 0;
constexpr uint32_t kEncodeInfoFrameDropped = 1u << 1;

struct EncoderSpecification {
  bool requireHardware = false;  // always satisfied: the software encoders count
  bool lowLatency = false;       // low-latency rate control
};

// sample is null for failed or dropped frames.
using EncodeOutputHandler =
    std::function<void(Status status, uint32_t infoFlags, SampleBufferRef sample)>;

class CompressionSession;
using CompressionSessionRef = std::shared_ptr<CompressionSession>;

struct CompressionSessionResult {
  Status status = kStatusOK;
  CompressionSessionRef session;  // may be null with status 0 (knob nullSession)
  explicit operator bool() const { return status == kStatusOK && session != nullptr; }
};

// copyProperty's answer: status 0 with no value is the "nil" read-back.
struct PropertyValue {
  Status status = kStatusOK;
  std::optional<Value> value;
};

class CompressionSession {
 public:
  // codec 'avc1' (x264) or 'hvc1' (x265); other codecs give
  // kErrCouldNotFindVideoEncoder. Sizes must be even, 2..16384, else
  // kErrParameter.
  static CompressionSessionResult create(int32_t width, int32_t height, FourCC codec,
                                         const EncoderSpecification& spec = {});

  // Invalidates.
  ~CompressionSession();
  CompressionSession(const CompressionSession&) = delete;
  CompressionSession& operator=(const CompressionSession&) = delete;

  // Property table (the keys above). Numbers accept integers and doubles;
  // a null value clears the property (read-back nil). MaxAllowedFrameQP and
  // MinAllowedFrameQP take 1..51, -1 clears; other values give kErrParameter
  // and keep the old value. Unknown keys kErrPropertyNotSupported, read-only
  // keys kErrPropertyReadOnly. Rate, QP and key-interval changes apply from
  // the next frame the output thread starts.
  Status setProperty(std::string_view key, const Value& value);
  PropertyValue copyProperty(std::string_view key) const;

  // Opens the library encoder with the properties set so far. encode() does
  // it on first use when nobody called prepare().
  Status prepare();

  // Queues one picture ('420v', '420f'; '444v' only for an HEVC Main444
  // session; 'BGRA', converted to BT.709 video range first) of the
  // session's size. duration may be invalid. Options: the
  // per-frame option keys above (bools; tokens an array of integers).
  Status encode(PixelBufferRef image, clock::TimeValue pts, clock::TimeValue duration,
                const Dict& options, EncodeOutputHandler handler);

  // Waits until every frame submitted so far has been output (its handler
  // returned). `until` is accepted for the callers' sake; all frames are
  // completed whatever it says.
  Status completeFrames(clock::TimeValue until = clock::kInvalidTime);

  void invalidate();
  bool isValid() const;

  FourCC codec() const;
  int32_t width() const;
  int32_t height() const;
  // Process-unique number of this session (for the set-property log).
  int64_t id() const;
  // Acknowledged LTR tokens received with frame options, in arrival order
  // (the latest 4096).
  std::vector<int64_t> acknowledgedTokens() const;

  class Impl;
  explicit CompressionSession(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// Every setProperty call of the process, in order, so tests can check which
// settings the system made (and in which order). Only the latest calls are
// kept (between 32768 and 65536 of them); `order` keeps counting.
struct PropertySetRecord {
  int64_t session = 0;
  std::string key;
  Value value;
  Status status = kStatusOK;
  int64_t order = 0;  // process-wide sequence number from 1
};
std::vector<PropertySetRecord> propertySetLog();
void clearPropertySetLog();

}  // namespace plat::media
