// Stripe submission and stripe output: a frame is stamped, each stripe of
// its picture is wrapped as a pixel buffer of its own (pointing into the
// picture's planes, no copy) and encoded by its stripe's session; each
// encoded stripe leaves as one stripe message with the 56-byte header; the
// completion of the last stripe releases the picture and takes the next
// waiting frame.

#include <cassert>

#include "agent/log.h"
#include "agent/time_base.h"
#include "platform/media/codec_status.h"
#include "stream/annex_b.h"
#include "stream/le.h"
#include "stream/link_msg.h"
#include "stream/stream_pipeline.h"
#include "stream/stripe_flags.h"

namespace pelio {

namespace {

using plat::media::kLockReadOnly;

}  // namespace

// The order of these calls is the message layout: 16 bytes up to the counter, then five 8-byte
// fields, 56 in all. parse() reads the same positions by fixed offset, so a change here needs the
// matching change there.
plat::Bytes StripeHeader::bytes() const {
  LE le;
  le.b.reserve(kSize);
  le.u8(stripe);
  le.u8(flags);
  // Two zero bytes that put the frame number at offset 4; parse() skips them.
  le.u16(0);
  le.u32(frame);
  le.u32(seq);
  le.i32(counter);
  le.i64(token);
  le.u64(commitNs);
  le.u64(captureNs);
  le.u64(submitNs);
  le.u64(encodedNs);
  // The explicit move matters: a member of a local object is not moved implicitly on return, so
  // the buffer would be copied.
  return std::move(le.b);
}

std::optional<StripeHeader> StripeHeader::parse(const plat::Bytes& body) {
  // Only a short body is refused; bytes past the header are ignored.
  if (body.size() < kSize) return std::nullopt;
  StripeHeader h;
  h.stripe = body[0];
  h.flags = body[1];
  h.frame = readLE32(body.data() + 4);
  h.seq = readLE32(body.data() + 8);
  h.counter = static_cast<int32_t>(readLE32(body.data() + 12));
  // Sent as raw bits and cast back to signed, so the -1 that stands for no token survives the
  // trip.
  h.token = static_cast<int64_t>(readLE64(body.data() + 16));
  h.commitNs = readLE64(body.data() + 24);
  h.captureNs = readLE64(body.data() + 32);
  h.submitNs = readLE64(body.data() + 40);
  h.encodedNs = readLE64(body.data() + 48);
  return h;
}

plat::media::PixelBufferResult StreamPipeline::wrapStripe(const plat::media::PixelBuffer& picture,
                                                          const StripeSpec& stripe, size_t width) {
  uint8_t* p0 = picture.baseAddressOfPlane(0);
  uint8_t* p1 = picture.baseAddressOfPlane(1);
  const size_t bpr0 = picture.bytesPerRowOfPlane(0);
  const size_t bpr1 = picture.bytesPerRowOfPlane(1);
  const plat::media::FourCC format = picture.pixelFormat();
  // Chroma rows and columns per luma row and column: 4:4:4 has one each.
  const size_t F = format == plat::media::kPixelFormat444v ? 1 : 2;
  // The layout check keeps both values even, so halving them for 4:2:0 chroma is exact: a stripe
  // at row 544 with 536 rows takes chroma rows from 272, 268 of them.
  const size_t y = static_cast<size_t>(stripe.y);
  const size_t h = static_cast<size_t>(stripe.h);
  // Without memory the wrap is refused (no plane at a null base).
  plat::media::PlaneSpec luma{p0 ? p0 + y * bpr0 : nullptr, width, h, bpr0};
  plat::media::PlaneSpec chroma{p1 ? p1 + (y / F) * bpr1 : nullptr, width / F, h / F, bpr1};
  return plat::media::PixelBuffer::createWithPlanarBytes(format, width, h, {luma, chroma});
}

void StreamPipeline::submit(FrameRef frame, const std::optional<plat::Dict>& extra) {
  assertOnQ();
  // A failed conversion returns before anything is stamped or marked busy, so no stripe completion
  // is expected for it.
  if (frame->pb->pixelFormat() == plat::media::kPixelFormatBGRA) {
    auto converted = convert(frame);
    if (!converted) return;
    frame = std::move(*converted);
  }
  // Stays set until stripeDoneOnQ() has seen the last stripe of this frame.
  busy_ = true;
  if (!(frame->flags & kFlagSharp)) newPicture();

  const auto& stripes = enc_->stripes();
  StreamLog& L = *streamLog_;
  frame->deliveryGeneration = deliveryGeneration_.load(std::memory_order_relaxed);
  frame->index = nextIndex_.fetch_add(1, std::memory_order_relaxed);
  // Set before the first encode because every stripe, encoded or failed, counts it down once: with
  // two stripes it goes 2, 1, 0.
  frame->remaining = static_cast<int64_t>(stripes.size());
  frame->tSubmit = hostNs(now());
  lastSubmitNs_ = frame->tSubmit;
  L.frame.set(frame->row, static_cast<int32_t>(frame->index));
  L.submit.set(frame->row, frame->tSubmit);
  last_ = frame;
  if (stripes.empty()) {
    // Nothing will complete this frame: give the picture back at once.
    frame->pb->unlock(kLockReadOnly);
    busy_ = false;
    return;
  }

  const auto& pb = *frame->pb;
  // One time stamp for the whole picture, shared by all its stripes.
  const auto times = clock_.next(frame->tSubmit);
  std::weak_ptr<StreamPipeline> weak = weak_from_this();

  // Every pass must lead to one stripeDone(), through output() or stripeFailed(). If a stripe were
  // left out, the count would not reach 0, the picture would stay locked and busy_ would stay set.
  for (size_t i = 0; i < stripes.size(); ++i) {
    const auto stripe = static_cast<int64_t>(i);
    auto wrapped = wrapStripe(pb, stripes[i], static_cast<size_t>(width_));
    if (!wrapped) {
      log(std::string(kWrapFailed) + std::to_string(wrapped.status));
      // The other stripe is still encoded. takeOptions() has not run for this one, so its pending
      // requests wait for a later frame.
      stripeFailed(frame, stripe, wrapped.status);
      continue;
    }
    pb.propagateAttachments(*wrapped.buffer);

    auto taken = enc_->takeOptions(stripe);
    plat::Dict options = taken.options.value_or(plat::Dict{});
    if (extra) {
      for (const auto& [key, value] : *extra) options.emplace(key, value);  // takeOptions' value wins
    }
    // Only what is known before encoding; output() adds the key, repeat and HEVC bits.
    const uint8_t bits = static_cast<uint8_t>((frame->flags & kFlagSharp) | taken.flags);
    L.stripes[i].flags.set(frame->row, bits);

    // A frame that reaches submission after finish() finds no session: a
    // failed stripe, never a vanished session.
    auto session = enc_->session(i);
    // The starting value stands when there is no session, so that case takes the same failure path
    // as a refused encode.
    plat::Status status = plat::media::kErrInvalidSession;
    if (session) {
      status = session->encode(wrapped.buffer, times.pts, times.duration, options,
                               [weak, frame, stripe, bits](plat::Status st, uint32_t info,
                                                           plat::media::SampleBufferRef sample) {
                                 // The handler holds the pipeline weakly but the frame strongly,
                                 // so the planes the session reads in place stay available until
                                 // it has run.
                                 if (auto self = weak.lock()) self->output(frame, stripe, bits, st, info, sample);
                               });
    }
    if (status != plat::kStatusOK) {
      submitErrors_.fetch_add(1, std::memory_order_relaxed);
      stripeFailed(frame, stripe, status);
    }
  }
}

// Called from a session's output handler, not on q_. Sequence numbers and statistics therefore
// have their own locks, and the frame's bookkeeping is left to stripeDone(), which moves it to q_.
void StreamPipeline::output(const FrameRef& frame, int64_t stripe, uint8_t bits, plat::Status status,
                            uint32_t info, const plat::media::SampleBufferRef& sample) {
  const uint64_t t = hostNs(now());
  auto& S = streamLog_->stripes[static_cast<size_t>(stripe)];
  S.enc.set(frame->row, t);
  S.vtStatus.set(frame->row, status);
  S.info.set(frame->row, info);
  // An OK status without sample data is also an empty output, and it must still be reported as
  // done.
  if (status != plat::kStatusOK || !sample || !sample->dataBuffer()) {
    {
      std::lock_guard g(statLock_);
      ++emptyOutputs_;
    }
    stripeDone(frame, stripe, false, 0);
    return;
  }

  // A sample counts as a key frame unless its attachment says otherwise, so missing attachments or
  // a value that is not a Boolean leave this true.
  bool key = true;
  int64_t token = -1;
  if (const auto* list = sample->sampleAttachments(); list && !list->empty()) {
    const plat::Dict& a = (*list)[0];
    if (auto it = a.find(plat::media::kSampleAttachmentNotSync); it != a.end() && it->second.asBool() == true)
      key = false;
    if (auto it = a.find(plat::media::kSampleAttachmentRequireLTRAcknowledgementToken); it != a.end()) {
      if (auto v = it->second.asInt())
        token = *v;
      else if (auto d = it->second.asDouble())
        token = static_cast<int64_t>(*d);
    }
  }
  const bool hevc = enc_->hevc();
  auto data = annexBData(*sample, hevc, key);
  if (!data) {
    stripeDone(frame, stripe, false, 0);
    return;
  }
  // Read before the data is moved into the send below; the budget test still needs it.
  const int64_t length = static_cast<int64_t>(data->size());
  // The sharpening and refresh bits arrive in `bits`. A refreshed HEVC stripe that is no key frame
  // gets 0x02 | 0x08 = 0x0A.
  const uint8_t flags = static_cast<uint8_t>((key ? kFlagKey : 0) | bits | (frame->flags & kFlagRepeat) |
                                             (hevc ? kFlagHEVC : 0));
  S.bytes.set(frame->row, static_cast<int32_t>(length));
  S.flags.set(frame->row, flags);
  S.token.set(frame->row, token);

  uint32_t seq = 0;
  {
    std::lock_guard g(seqLock_);
    // Counted per stripe and only once there is data to send, so a failed or empty stripe leaves
    // no gap in the numbers.
    seq = seq_[static_cast<size_t>(stripe)]++;
  }
  StripeHeader header;
  header.stripe = static_cast<uint8_t>(stripe);
  header.flags = flags;
  header.frame = frame->index;
  header.seq = seq;
  header.counter = frame->counter;
  header.token = token;
  header.commitNs = frame->tCommit;
  header.captureNs = frame->tCapture;
  header.submitNs = frame->tSubmit;
  header.encodedNs = t;
  // Held weakly so that a callback kept by the link does not keep that same link alive.
  std::weak_ptr<StreamLink> weakLink = link_;
  const uint32_t index = frame->index;
  const int64_t stripes = static_cast<int64_t>(enc_->stripes().size());
  const int64_t generation = frame->deliveryGeneration;
  link_->send(LinkMsg::au, header.bytes(), std::move(*data), [weakLink, index, stripe, stripes, generation] {
    if (auto link = weakLink.lock()) link->delivered(index, stripe, stripes, generation);
  });
  {
    std::lock_guard g(statLock_);
    ++sentAUs_;
  }
  // A budget of 0 makes every stripe squeezed.
  const bool squeezed = sharpenBudget() * enc_->frameBudget(stripe, frameIntervalS()) <= static_cast<double>(length);
  // With a frame budget of 20'000 bytes and a sharpenBudget() of 0.5, a stripe of 10'000 bytes or
  // more is squeezed.
  stripeDone(frame, stripe, squeezed, length);
}

void StreamPipeline::stripeFailed(const FrameRef& frame, int64_t stripe, int32_t status) {
  streamLog_->stripes[static_cast<size_t>(stripe)].vtStatus.set(frame->row, status);
  stripeDone(frame, stripe, false, 0);
}

void StreamPipeline::stripeDone(const FrameRef& frame, int64_t stripe, bool squeezed, int64_t bytes) {
  std::weak_ptr<StreamPipeline> weak = weak_from_this();
  // Without the pipeline the frame's release unlocks its picture.
  q_.async([weak, frame, stripe, squeezed, bytes] {
    if (auto self = weak.lock()) self->stripeDoneOnQ(frame, stripe, squeezed, bytes);
  });
}

void StreamPipeline::stripeDoneOnQ(const FrameRef& frame, int64_t stripe, bool squeezed, int64_t bytes) {
  assertOnQ();
  const auto i = static_cast<size_t>(stripe);
  // Sharpening frames add to the burst's byte totals and never mark a stripe as squeezed; only
  // ordinary frames do that.
  if (frame->flags & kFlagSharp) {
    if (i < burstBytes_.size()) burstBytes_[i] += bytes;
  } else if (squeezed) {
    squeezed_ = true;
    if (i < moved_.size()) moved_[i] = true;
  }
  frame->bytes += bytes;
  frame->remaining -= 1;
  if (frame->remaining > 0) return;

  // Not before the last stripe, since the stripe buffers point into this picture's planes.
  frame->pb->unlock(kLockReadOnly);
  busy_ = false;
  // While stopping, the picture has been unlocked but nothing new is submitted.
  if (stopping()) return;
  if (frame->flags & kFlagSharp) burstStep(frame);
  if (mailbox_) {
    // The mailbox is emptied before submit(), so the same frame cannot be taken twice.
    FrameRef next = std::move(mailbox_);
    mailbox_.reset();
    // A waiting frame goes before a repeat: its own takeOptions() calls answer the pending
    // requests, so a picture is repeated only when no new one is there to carry them.
    submit(std::move(next), std::nullopt);
  } else if (enc_->anyRequest()) {
    repeatLast();
  }
}

}  // namespace pelio
