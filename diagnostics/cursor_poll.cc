/*
 * Samples the system cursor and keeps the timings and change counts that the shape phase reports.
 * Each poll compares the counter and the fingerprint with the values remembered from earlier
 * polls, so calls must follow one another on the main thread.
 */
#include "diagnostics/cursor_poll.h"

#include <cassert>

#include "agent/time_base.h"
#include "diagnostics/truncated_int.h"
#include "platform/runtime/main_loop.h"

namespace pelio {
namespace {

// The subtraction is unsigned, so the later reading must come second.
double microseconds(uint64_t fromTicks, uint64_t toTicks) { return ticksToNs(toTicks - fromTicks) / 1000; }

std::string shapeText(const plat::desk::CursorImage& image, const plat::desk::Cursor& cursor) {
  auto whole = [](double v) { return std::to_string(truncatedInt(v)); };
  return std::to_string(image.width) + "x" + std::to_string(image.height) + " pt " + whole(cursor.sizePt().width) +
         "x" + whole(cursor.sizePt().height) + " hot " + whole(cursor.hotSpotPt().x) + "," +
         whole(cursor.hotSpotPt().y);
}

}  // namespace

CursorFingerprint cursorFingerprint(const plat::desk::Cursor& cursor) {
  std::optional<plat::desk::CursorImage> image = cursor.image();
  if (!image || image->bytes.empty()) return {kFingerprintBasis, std::string(kNoCursorImage)};
  uint64_t h = kFingerprintBasis;
  // Of 16 bytes, those at 0, 7 and 14 are hashed; a change confined to the others goes unnoticed.
  // The product wraps modulo 2^64, as FNV-1a intends.
  for (size_t i = 0; i < image->bytes.size(); i += kFingerprintStride) h = (h ^ image->bytes[i]) * kFingerprintPrime;
  return {h, shapeText(*image, cursor)};
}

CursorPoll::CursorPoll() : lastSeed_(plat::desk::cursorSeed()) { assert(plat::rt::isMainThread()); }

void CursorPoll::once() {
  assert(plat::rt::isMainThread());
  const uint64_t t0 = now();
  const int32_t seed = plat::desk::cursorSeed();
  const uint64_t t1 = now();
  const std::optional<plat::desk::Cursor> cursor = plat::desk::currentCursor();
  // Ends the query's time and starts the fingerprint's, so no gap falls between the two.
  const uint64_t t2 = now();
  if (cursor) {
    CursorFingerprint f = cursorFingerprint(*cursor);
    fpCost_.push_back(microseconds(t2, now()));
    if (f.fp != lastFP_) {
      // Shapes seen as A, B, A give two changes, with A counted twice and B once. A poll without a
      // cursor leaves the last fingerprint alone, so the same shape coming back is no change.
      if (lastFP_ != 0) ++fpChanges_;
      lastFP_ = f.fp;
      ++shapes_[f.text];
    }
  }
  seedCost_.push_back(microseconds(t0, t1));
  curCost_.push_back(microseconds(t1, t2));
  if (seed != lastSeed_) {
    ++seedChanges_;
    lastSeed_ = seed;
  }
}

}  // namespace pelio
