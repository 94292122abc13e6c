#pragma once

// The library side of a compression session: one backend per encoder
// library (x264_session.cc, x265_session.cc, fake_session.cc). The session
// (compression_session.cc) owns the property table, the frame FIFO, the key
// frame policy and the output rules; a backend only turns pictures into NAL
// units, at the quantiser the session's rate control (encoder_rate.h) gives
// each frame. Every backend call runs on the session's output thread.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/media/format_description.h"
#include "platform/media/pixel_buffer.h"

namespace plat::media {

// What a backend needs of the property table, read at open and whenever a
// property changed since the last frame.
struct EncoderSettings {
  int threads = 1;                // worker threads (encoder_threads.h); a backend
                                  // may use fewer where its picture is small
  int32_t width = 0;
  int32_t height = 0;
  bool lowLatency = false;
  bool realTime = false;
  bool speedOverQuality = false;
  bool main444 = false;           // HEVC Main 4:4:4 (input '444v')
  double averageBitRate = 0;      // bit/s; 0 = not set
  double dataRateLimitBps = 0;    // the tightest [bytes, seconds] pair in bit/s; 0 = none
  double dataRateWindowSeconds = 0;  // that pair's seconds
  double frameRate = 60;          // for rate control: expected, else observed
  int minQP = 0;                  // 0 = no floor
};

// One frame's instructions, decided by the session.
struct FrameRequest {
  enum class Type { automatic, idr, intra } type = Type::automatic;
  int qp = 30;          // every slice at this QP (1..51)
  int64_t index = 0;    // frames since the encoder opened
};

struct EncodedFrame {
  Bytes data;           // NAL units, each behind a 4-byte big-endian length
  bool idr = false;     // decodable on its own and a random-access point
};

class EncoderBackend {
 public:
  virtual ~EncoderBackend() = default;
  // Opens the library; afterwards format() describes the stream.
  virtual Status open(const EncoderSettings& settings) = 0;
  // One picture in, one access unit out (the encoders run without delay).
  virtual Status encode(const PixelBuffer& image, const FrameRequest& request,
                        EncodedFrame& out) = 0;
  virtual FormatDescriptionRef format() const = 0;
  // Worker threads the library runs with (the NumberOfCores read-back).
  virtual int threadCount() const = 0;
};

std::unique_ptr<EncoderBackend> makeX264Backend();
std::unique_ptr<EncoderBackend> makeX265Backend();
std::unique_ptr<EncoderBackend> makeFakeBackend(FourCC codec);

}  // namespace plat::media
