// The encode step of a sharpen plan run: pace one picture, copy it once
// into a pooled buffer, submit its two stripes as views into that buffer,
// wait for both outputs, decode and compare them, write the crops and
// append the row.

#include <cmath>
#include <mutex>
#include <string>

#include "agent/time_base.h"
#include "diagnostics/encoder.h"
#include "platform/runtime/group.h"
#include "platform/runtime/task.h"
#include "selftest/locked_pixels.h"
#include "selftest/picture_compare.h"
#include "selftest/self_test_end.h"
#include "selftest/sharpen_run.h"
#include "selftest/write_crop.h"
#include "stream/stream_pipeline.h"

namespace pelio {

namespace media = plat::media;

namespace {

constexpr uint64_t kSlotNs = 16'666'666;  // 1/60 s, truncated
constexpr double kPaceCheckSeconds = 0.0002;
constexpr double kFrameInterval = 1.0 / 60;

// The crop of each decoded stripe: 960 × 540 from row 300, at x 400 for
// the first stripe and 640 for the second.
constexpr int64_t kCropX[] = {400, 640};
constexpr int64_t kCropY = 300;
constexpr int64_t kCropW = 960;
constexpr int64_t kCropH = 540;

std::string failure(const std::string& what) { return "sharpen selftest: " + what; }

double round2(double v) { return std::round(v * 100) / 100; }

bool cropped(std::string_view kind) { return kind.starts_with("sharpen") || kind == "swipe-last"; }

}  // namespace

// One stripe's output: the encoded sample (none on an error), the host
// ticks it came out at, its status; `refused` when the submission itself
// failed and no output will come.
struct SharpenRun::Slot {
  media::SampleBufferRef sample;
  uint64_t ticks = 0;
  plat::Status status = plat::kStatusOK;
  bool refused = false;
};

// Shared with the output handlers, which run on the sessions' threads and
// write only their own slot; `lock` guards `slots`. The test reads them
// after the group wait, when every handler has left.
struct SharpenRun::Outputs {
  explicit Outputs(size_t stripes) : slots(stripes) {}
  std::mutex lock;
  std::vector<Slot> slots;
  plat::rt::Group group;
};

void SharpenRun::pace(double waitMs) {
  wallNs_ += waitMs > 0 ? static_cast<uint64_t>(waitMs * 1'000'000) : kSlotNs;
  if (waitMs > 0) {
    sleepSeconds(waitMs / 1000);
  } else {
    const uint64_t due = t0_ + secondsToTicks(static_cast<double>(slot_) / 60);
    while (now() < due) plat::rt::Task::sleepFor(kPaceCheckSeconds);
  }
  slot_ = static_cast<int64_t>(ticksToNs(now() - t0_) / (1e9 / 60)) + 1;
}

void SharpenRun::submitStripes(const media::PixelBuffer& picture, int sharp, const PtsClock::Times& times,
                               const std::shared_ptr<Outputs>& outputs) {
  const std::vector<StripeSpec>& stripes = sharpenStripes();
  for (size_t i = 0; i < stripes.size(); ++i) {
    media::PixelBufferResult wrapped = StreamPipeline::wrapStripe(picture, stripes[i], size_t(kFrameWidth));
    require(static_cast<bool>(wrapped), failure("stripe " + std::to_string(i) + " cannot be wrapped (status " +
                                                std::to_string(wrapped.status) + ")"));
    wrapped.buffer->setBT709Attachments();
    std::optional<plat::Dict> options = enc_->takeOptions(static_cast<int64_t>(i)).options;
    if (sharp == 1 && plan_ && plan_->key) {
      if (!options) options.emplace();
      (*options)[std::string(media::kFrameOptionForceKeyFrame)] = true;
    }
    outputs->group.enter();
    media::CompressionSessionRef session = enc_->session(i);
    auto handler = [outputs, i](plat::Status status, uint32_t, media::SampleBufferRef sample) {
      const uint64_t ticks = now();
      {
        std::lock_guard<std::mutex> hold(outputs->lock);
        Slot& slot = outputs->slots[i];
        slot.sample = status == plat::kStatusOK ? std::move(sample) : nullptr;
        slot.ticks = ticks;
        slot.status = status;
      }
      outputs->group.leave();
    };
    const plat::Status submitted =
        session ? session->encode(wrapped.buffer, times.pts, times.duration, options.value_or(plat::Dict{}), handler)
                : media::kErrInvalidSession;
    if (submitted != plat::kStatusOK) {
      {
        std::lock_guard<std::mutex> hold(outputs->lock);
        outputs->slots[i].status = submitted;
        outputs->slots[i].refused = true;
      }
      outputs->group.leave();
    }
  }
}

plat::Dict SharpenRun::stripeEntry(size_t i, const Slot& slot, uint64_t tSubmit, int sharp, const Frame& frame,
                                   std::string_view kind, double& errorSum) {
  plat::Dict entry;
  // A refused submission has no output time to measure from.
  if (!slot.refused) entry["encMs"] = round2((ticksToNs(slot.ticks - tSubmit)) / 1'000'000);
  entry["status"] = slot.status;
  const media::BlockBufferRef data = slot.sample ? slot.sample->dataBuffer() : nullptr;
  if (!data) {
    entry["bytes"] = 0;
    return entry;
  }
  const auto bytes = static_cast<int64_t>(data->dataLength());
  entry["bytes"] = bytes;
  book_.note(i, bytes, sharp, enc_->frameBudget(static_cast<int64_t>(i), kFrameInterval));
  entry["key"] = Encoder::isKeyframe(*slot.sample);
  media::PixelBufferRef decoded = decoders_[i].decode(*slot.sample);
  if (!decoded) {
    entry["decode"] = "failed";
    return entry;
  }
  const StripeSpec& stripe = sharpenStripes()[i];
  std::optional<Comparison> c = compare(*decoded, frame, stripe.y, stripe.h);
  require(c.has_value(), failure("decoded stripe " + std::to_string(i) + " cannot be read"));
  for (const auto& [key, value] : *c)
    if (key != kMseY) entry[key] = round2(value);
  errorSum += c->at(std::string(kMseY)) * static_cast<double>(stripe.h);
  if (cropped(kind)) writeCrop(*decoded, kCropX[i], kCropY, kCropW, kCropH, in_.args.outDir / cropName(index_, kind, i));
  return entry;
}

std::string SharpenRun::cropName(int64_t index, std::string_view kind, size_t stripe) const {
  return in_.args.codec + "-" + std::to_string(in_.args.mbpsWhole) + "-" + planText_ + "-" + std::to_string(index) +
         "-" + std::string(kind) + "-s" + std::to_string(stripe) + ".png";
}

void SharpenRun::encode(const Frame& frame, std::string_view kind, int sharp, bool restore, double waitMs) {
  pace(waitMs);
  require(in_.pool != nullptr, failure("no picture pool"));
  media::PixelBufferResult taken = in_.pool->createBuffer();
  require(static_cast<bool>(taken), failure("no picture from the pool (status " + std::to_string(taken.status) + ")"));
  auto outputs = std::make_shared<Outputs>(sharpenStripes().size());
  uint64_t tSubmit = 0;
  {
    // The stripes are views into the picture: it stays locked until both are encoded.
    LockedPixels locked(*taken.buffer, media::kLockReadWrite);
    require(static_cast<bool>(locked), failure("picture cannot be locked"));
    require(copyFrame(frame, *taken.buffer), failure("picture has no planes to copy into"));
    if (sharp == 1) enc_->sharpenSettings(plan_);
    const PtsClock::Times times = clock_.next(wallNs_);
    tSubmit = now();
    submitStripes(*taken.buffer, sharp, times, outputs);
    outputs->group.wait();
    if (restore) enc_->sharpenSettings(std::nullopt);
  }

  std::vector<Slot> slots;
  {
    std::lock_guard<std::mutex> hold(outputs->lock);
    slots = outputs->slots;
  }
  plat::Dict row{{"i", index_},
                 {"kind", kind},
                 {"tMs", static_cast<int64_t>(std::llround(ticksToNs(tSubmit - t0_) / 1'000'000))}};
  plat::Array entries;
  double errorSum = 0;
  bool everyPsnr = true;
  for (size_t i = 0; i < slots.size(); ++i) {
    entries.push_back(stripeEntry(i, slots[i], tSubmit, sharp, frame, kind, errorSum));
    everyPsnr = everyPsnr && entries.back().find(kPsnrY) != nullptr;
  }
  row["stripes"] = std::move(entries);
  row["psnrY"] = everyPsnr ? plat::Value(round2(psnr(errorSum / double(kFrameHeight)))) : plat::Value();
  rows_.push_back(std::move(row));
  index_ += 1;
  last_ = &frame;
}

}  // namespace pelio
