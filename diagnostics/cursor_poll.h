#pragma once

// Cursor sampling of the cursor command's shape phase: one poll reads the
// window server's cursor-shape counter, the current system cursor and a
// fingerprint of its image, times each of the three, and counts how often
// the counter and the fingerprint changed and which shapes were seen.
//
//   CursorPoll poll;                 // main thread
//   for (...) poll.once();           // main thread, between sleeps elsewhere
//   plat::Dict costs = pct(poll.seedCost());
//
// A fingerprint is FNV-1a (64 bits) over every seventh byte of the cursor's
// bitmap, with a text of its sizes and hot spot:
//
//   auto [fp, text] = cursorFingerprint(*plat::desk::currentCursor());
//   // text: "<W>x<H> pt <w>x<h> hot <x>,<y>" (pixels, then points), or "no image"
//
// Threads: a CursorPoll is made, polled and read on the main thread only
// (checked in debug builds), as the cursor it reads belongs to it;
// cursorFingerprint runs on the main thread too. No lock.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/cursor.h"

namespace pelio {

// FNV-1a's offset basis: the fingerprint of no bytes, and of a cursor
// without an image.
inline constexpr uint64_t kFingerprintBasis = 0xCBF29CE484222325;
inline constexpr uint64_t kFingerprintPrime = 0x100000001B3;
// Only every seventh byte is hashed, to keep a poll cheap.
inline constexpr size_t kFingerprintStride = 7;
inline constexpr std::string_view kNoCursorImage = "no image";

struct CursorFingerprint {
  uint64_t fp = kFingerprintBasis;
  std::string text;
  friend bool operator==(const CursorFingerprint&, const CursorFingerprint&) = default;
};

// The cursor's image bytes hashed, and its shape text; (basis, "no image")
// for a cursor without a bitmap or without bytes.
CursorFingerprint cursorFingerprint(const plat::desk::Cursor& cursor);

class CursorPoll {
 public:
  // Reads the counter once, as the first value to compare with.
  CursorPoll();
  CursorPoll(const CursorPoll&) = delete;
  CursorPoll& operator=(const CursorPoll&) = delete;

  // One poll. A poll that finds no current cursor times the counter and
  // the cursor query only.
  void once();

  // Microseconds of each call, in poll order.
  const std::vector<double>& seedCost() const { return seedCost_; }
  const std::vector<double>& curCost() const { return curCost_; }
  const std::vector<double>& fpCost() const { return fpCost_; }
  // Polls at which the counter differed from the one seen before.
  int64_t seedChanges() const { return seedChanges_; }
  // Polls at which the fingerprint differed from an earlier one (the first
  // fingerprint is no change).
  int64_t fpChanges() const { return fpChanges_; }
  // Per shape text, how often the fingerprint changed to it, the first
  // fingerprint included.
  const std::map<std::string, int64_t>& shapes() const { return shapes_; }

 private:
  std::vector<double> seedCost_;
  std::vector<double> curCost_;
  std::vector<double> fpCost_;
  int32_t lastSeed_;
  uint64_t lastFP_ = 0;  // 0: none yet
  int64_t seedChanges_ = 0;
  int64_t fpChanges_ = 0;
  std::map<std::string, int64_t> shapes_;
};

}  // namespace pelio
