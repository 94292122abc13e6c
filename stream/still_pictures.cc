// Still pictures: in still mode the latest captured picture is kept with a
// revision; while the sender has armed the slot it is copied into the shared
// still buffer instead of being encoded, otherwise it goes out as video with
// a motion notice. The sender's still requests steer the slot.

#include <cstring>

#include "stream/le.h"
#include "stream/link_msg.h"
#include "stream/stream_pipeline.h"

namespace pelio {

namespace {
using plat::media::kLockReadOnly;
}  // namespace

void StreamPipeline::advanceStillRevision() {
  assertOnQ();
  const uint32_t r = stillRevision();
  // Never 0 once a picture exists: the sender uses 0 for "no revision".
  stillRevision_.store(r == 0 || r == UINT32_MAX ? 1 : r + 1, std::memory_order_relaxed);
}

void StreamPipeline::routeStill() {
  assertOnQ();
  if (!stillLatest_) return;
  if (stillArmed_ && !enc_->anyRequest()) {
    // While the sender still holds an export, the slot is not written again.
    if (!stillPending_) exportStill(stillRevision(), true);
    return;
  }
  stillMotion();
  if (stillLatest_->pb->lock(kLockReadOnly) == plat::kStatusOK)
    enqueueVideo(stillLatest_);
  else
    lockFailures_.fetch_add(1, std::memory_order_relaxed);
}

void StreamPipeline::stillMotion() {
  assertOnQ();
  stillArmed_ = false;
  LE body;
  body.u32(stillRevision());
  link_->send(LinkMsg::stillMotion, std::move(body.b));
}

void StreamPipeline::exportStill(uint32_t revision, bool edit) {
  assertOnQ();
  uint8_t ok = 0;
  const auto slot = stillSlot();
  if (!stillPending_ && revision == stillRevision() && stillLatest_ && slot) {
    auto& pb = *stillLatest_->pb;
    const size_t rowSize = static_cast<size_t>(width_) * 4;
    const size_t height = pb.height();
    const bool fits = slot->length() >= 0 && static_cast<uint64_t>(slot->length()) >= uint64_t{rowSize} * height;
    if (fits && pb.lock(kLockReadOnly) == plat::kStatusOK) {
      // Tested before copying: without memory there is nothing to copy, and
      // the answer is that of a failed export.
      const uint8_t* base = pb.baseAddress();
      if (base && pb.bytesPerRow() >= rowSize) {
        for (size_t i = 0; i < height; ++i) std::memcpy(slot->base() + i * rowSize, base + i * pb.bytesPerRow(), rowSize);
        stillCopies_.fetch_add(1, std::memory_order_relaxed);
        ok = 1;
      }
      pb.unlock(kLockReadOnly);
    }
    // Also after a failed copy: the sender answers every export before the next.
    stillPending_ = revision;
  }
  LE body;
  body.u32(revision);
  body.u8(edit ? 1 : 0);
  body.u8(ok);
  link_->send(LinkMsg::stillFrame, std::move(body.b));
}

void StreamPipeline::stillRequest(uint8_t type, uint32_t revision, bool ok) {
  assertOnQ();
  if (stopping() || !stillSlot()) return;
  switch (type) {
    case LinkMsg::stillArm:
      if (revision == stillRevision() && stillLatest_) stillArmed_ = true;
      break;
    case LinkMsg::stillPull:
      exportStill(revision, false);
      break;
    case LinkMsg::stillResult:
      if (revision == 0) {
        if (stillArmed_) {
          stillArmed_ = false;
          routeStill();
        }
      } else if (stillPending_ && *stillPending_ == revision) {
        stillPending_.reset();
        if (stillArmed_) {
          if (ok) {
            stillArmed_ = false;
            routeStill();
          } else if (stillRevision() != revision) {
            routeStill();
          }
        }
      }
      break;
    default:
      break;
  }
}

}  // namespace pelio
