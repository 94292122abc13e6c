#include <cstdint>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "agent/ensure_dir.h"
#include "agent/four_cc.h"
#include "agent/json_output.h"
#include "agent/time_base.h"
#include "diagnostics/encoder.h"
#include "diagnostics/pct.h"
#include "platform/media/pixel_buffer_pool.h"
#include "platform/runtime/task.h"
#include "selftest/encoder_ledger.h"
#include "selftest/encoder_test_args.h"
#include "selftest/locked_pixels.h"
#include "selftest/self_test_end.h"
#include "selftest/self_tests.h"

namespace pelio {

namespace {

namespace media = plat::media;

constexpr double kBitrate = 40'000'000;
// The bar is this many bytes of every row and moves 16 bytes per picture.
constexpr size_t kBarBytes = 80;
constexpr size_t kBarStep = 16;
constexpr uint8_t kField = 128;
constexpr uint8_t kBarLuma = 235;
constexpr uint8_t kBarOther = 60;
constexpr double kPaceCheckSeconds = 0.0002;

[[noreturn]] void refuse(const std::string& reason) {
  sayErrorLine("encoder selftest: " + reason);
  failSelfTest(kEncoderTestUsage);
}

struct Plane {
  uint8_t* base = nullptr;
  size_t bytesPerRow = 0;
  size_t rows = 0;
};

// Every plane of a planar picture, the one plane of another.
std::vector<Plane> planesOf(const media::PixelBuffer& pb) {
  if (!pb.isPlanar()) return {{pb.baseAddress(), pb.bytesPerRow(), pb.height()}};
  std::vector<Plane> planes;
  for (size_t i = 0; i < pb.planeCount(); ++i)
    planes.push_back({pb.baseAddressOfPlane(i), pb.bytesPerRowOfPlane(i), pb.heightOfPlane(i)});
  return planes;
}

// The bar wraps at bytesPerRow − 80, so every row must be longer than the
// bar; checked once on a picture of the pool, before anything is encoded.
void requireRoomForBar(media::PixelBufferPool& pool) {
  media::PixelBufferResult probe = pool.createBuffer();
  if (!probe) refuse("the pool makes no picture (status " + std::to_string(probe.status) + ")");
  for (const Plane& plane : planesOf(*probe.buffer))
    if (plane.bytesPerRow <= kBarBytes) refuse("picture rows must be longer than 80 bytes");
}

// A mid-grey field with the bar of picture i.
void paint(media::PixelBuffer& pb, int64_t i) {
  LockedPixels locked(pb, media::kLockReadWrite);
  require(static_cast<bool>(locked), "encoder selftest: picture lock failed");
  std::vector<Plane> planes = planesOf(pb);
  for (size_t p = 0; p < planes.size(); ++p) {
    const Plane& plane = planes[p];
    require(plane.base != nullptr, "encoder selftest: picture has no memory");
    std::memset(plane.base, kField, plane.bytesPerRow * plane.rows);
    const size_t wrap = plane.bytesPerRow - kBarBytes;
    const size_t at = (kBarStep * (static_cast<uint64_t>(i) % wrap)) % wrap;
    for (size_t r = 0; r < plane.rows; ++r)
      std::memset(plane.base + r * plane.bytesPerRow + at, p == 0 ? kBarLuma : kBarOther, kBarBytes);
  }
}

std::shared_ptr<Encoder> makeEncoder(const EncoderTestArgs& a) {
  return Encoder::create({.codec = a.codec,
                          .width = a.width,
                          .height = a.height,
                          .fps = a.fps,
                          .bitrate = kBitrate,
                          .lowLatency = a.lowLatency,
                          .streamPath = a.outputFile(),
                          .clipFrames = 0});
}

// Paced from t0, not from the previous picture, so one slow picture does
// not shift the later ones; the picture is painted before the wait so the
// submission lands as close to its due time as the checks allow.
void encodeAll(const EncoderTestArgs& a, media::PixelBufferPool& pool, Encoder& encoder, EncoderLedger& ledger) {
  const auto timescale = static_cast<int32_t>(a.fps);
  const uint64_t t0 = now();
  for (int64_t i = 0; i < a.frames; ++i) {
    media::PixelBufferResult picture = pool.createBuffer();
    require(static_cast<bool>(picture), "encoder selftest: the pool gave no picture (status " +
                                            std::to_string(picture.status) + ")");
    paint(*picture.buffer, i);
    const uint64_t due = t0 + secondsToTicks(static_cast<double>(i) / a.fps);
    while (now() < due) plat::rt::Task::sleepFor(kPaceCheckSeconds);
    ledger.submitted(now());
    encoder.encode(picture.buffer, plat::clock::TimeValue::make(i, timescale), i);
  }
}

plat::Dict result(const EncoderTestArgs& a, const EncoderLedger::Summary& s, const Encoder& encoder) {
  return {{"codec", a.codec},
          {"fmt", a.fmt},
          {"fps", a.fps},
          {"ll", a.lowLatency},
          {"size", std::to_string(a.width) + "x" + std::to_string(a.height)},
          {"frames", a.frames},
          {"outputs", s.outputs},
          {"encodeMs", pct(s.latencyMs)},
          {"meanBytes", s.meanBytes},
          {"report", encoder.report()}};
}

}  // namespace

void selfTestEncoder(const std::vector<std::string>& arguments) {
  auto parsed = parseEncoderTestArgs(arguments);
  if (auto* refused = std::get_if<EncoderTestRefusal>(&parsed)) refuse(refused->reason);
  const EncoderTestArgs& a = std::get<EncoderTestArgs>(parsed);
  ensureDir(a.outDir);

  media::PixelBufferPoolResult pool = media::PixelBufferPool::create(
      fourCC(a.fmt), static_cast<size_t>(a.width), static_cast<size_t>(a.height));
  if (!pool) refuse("no picture pool makes " + a.fmt + " pictures of this size");

  // Made before any picture, so a size no session takes never allocates one.
  std::shared_ptr<Encoder> encoder = makeEncoder(a);
  if (!encoder) {
    sayLine(kEncoderTestCreateFailed);
    endSelfTest(1);
  }
  requireRoomForBar(*pool.pool);

  EncoderLedger ledger;
  encoder->setOnOutput([&ledger](int64_t index, uint64_t ticks, int32_t, int64_t bytes, bool) {
    ledger.output(index, ticks, bytes);
  });
  encodeAll(a, *pool.pool, *encoder, ledger);
  encoder->finish();
  sayLine(jsonString(result(a, ledger.summary(), *encoder)));
  endSelfTest(0);
}

}  // namespace pelio
