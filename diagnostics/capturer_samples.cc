// The measurement capture's sample handler: one log row per screen sample,
// and for a complete frame its submission to the encoder, the small frame
// code, the one PGM dump, the dirty rectangles and the extra description.

#include <string>
#include <vector>

#include "agent/number_text.h"
#include "agent/time_base.h"
#include "diagnostics/capturer.h"
#include "diagnostics/truncated_int.h"
#include "platform/capture/frame_info.h"
#include "platform/core/geometry.h"

namespace pelio {

namespace {

namespace cap = plat::cap;

const plat::Value* findKey(const plat::Dict& d, std::string_view key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : &it->second;
}

std::string sizeText(int64_t w, int64_t h) { return std::to_string(w) + "x" + std::to_string(h); }

// "cr=<w>x<h>" (or "cr=?"), "sf=<v>", "cs=<v>" as far as the frame
// information has them, and always "pb=<w>x<h>" of the picture.
std::string extraText(const plat::Dict& info, const plat::media::PixelBuffer& picture) {
  std::vector<std::string> parts;
  if (const plat::Value* v = findKey(info, cap::kFrameContentRect)) {
    std::optional<plat::Rect> r = plat::rectFromDict(*v);
    parts.push_back(r ? "cr=" + sizeText(truncatedInt(r->size.width), truncatedInt(r->size.height)) : "cr=?");
  }
  if (const plat::Value* v = findKey(info, cap::kFrameScaleFactor); v && v->isDouble())
    parts.push_back("sf=" + numberText(*v->asDouble()));
  if (const plat::Value* v = findKey(info, cap::kFrameContentScale); v && v->isDouble())
    parts.push_back("cs=" + numberText(*v->asDouble()));
  parts.push_back("pb=" + sizeText(static_cast<int64_t>(picture.width()), static_cast<int64_t>(picture.height())));
  std::string text;
  for (const std::string& p : parts) {
    if (!text.empty()) text += ' ';
    text += p;
  }
  return text;
}

}  // namespace

void Capturer::didOutputSample(uint64_t, const plat::media::SampleBufferRef& sample, cap::OutputType type) {
  q_.assertCurrent();
  const uint64_t t0 = now();
  if (type != cap::OutputType::screen || !sample) return;
  std::optional<size_t> claimed = log_.claim();
  if (!claimed) return;  // a full log takes nothing more, not even encoding
  const size_t i = *claimed;
  log_.arrival[i] = t0;
  log_.phase[i] = phase_.load(std::memory_order_relaxed);
  const plat::clock::TimeValue pts = sample->presentationTime();
  if (pts.valid && pts.timescale != 0) log_.pts[i] = secondsToTicks(pts.seconds());

  const std::vector<plat::Dict>* attachments = sample->sampleAttachments();
  if (!attachments || attachments->empty()) return;
  const plat::Dict& info = attachments->front();
  const plat::Value* status = findKey(info, cap::kFrameStatus);
  // A status outside the column's range is no status the service gives.
  const int64_t code = status && status->asInt() ? *status->asInt() : -1;
  log_.status[i] = code >= INT8_MIN && code <= INT8_MAX ? static_cast<int8_t>(code) : -1;
  if (const plat::Value* v = findKey(info, cap::kFrameDisplayTime); v && v->asInt() && *v->asInt() >= 0)
    log_.displayTime[i] = static_cast<uint64_t>(*v->asInt());
  if (code != 0 || !sample->imageBuffer()) return;
  recordComplete(i, info, *sample);
}

void Capturer::recordComplete(size_t i, const plat::Dict& info, const plat::media::SampleBuffer& sample) {
  plat::media::PixelBuffer& picture = *sample.imageBuffer();
  if (encoder_) submit(i, sample);
  if (readCode_) log_.counter[i] = readCounter(picture, scaleForCode_);
  const int64_t seen = completeSeen_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (seen == dumpAfter_ && dumpPath_) dumpPGM(picture, *dumpPath_);
  log_.readDone[i] = now();

  if (const plat::Value* v = findKey(info, cap::kFrameDirtyRects); v && v->asArray()) {
    std::vector<plat::Rect> rects;
    for (const plat::Value& entry : *v->asArray())
      if (std::optional<plat::Rect> r = plat::rectFromDict(entry)) rects.push_back(*r);
    log_.dirty[i] = std::move(rects);
  }
  log_.extra[i] = extraText(info, picture);
}

void Capturer::submit(size_t i, const plat::media::SampleBuffer& sample) {
  if (oneInFlight_ && !inFlight_.wait(0.0)) {
    skippedInFlight_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  log_.submit[i] = now();
  const int32_t status = encoder_->encode(sample.imageBuffer(), sample.presentationTime(), static_cast<int64_t>(i));
  if (status != 0) {
    log_.encStatus[i] = status;
    // Refused at once: no output will come to give the permit back.
    if (oneInFlight_) inFlight_.signal();
  }
}

}  // namespace pelio
