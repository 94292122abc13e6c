/*
 * Runs one hardware compression session and turns its asynchronous outputs into counters, hook
 * calls and optional Annex B files. A picture enters through encode(), returns on the session's
 * output handler, passes through output() and ends as a chunk on the serial write queue. create()
 * finishes all configuration before anyone else holds the object, recording each status for the
 * report. finish() drains the session before the queue, because frames completed late can still
 * add writes.
 */
#include "diagnostics/encoder.h"

#include <fcntl.h>

#include <cassert>
#include <limits>
#include <string>
#include <utility>

#include "agent/file_io.h"
#include "agent/log.h"
#include "agent/time_base.h"
#include "platform/core/file_io.h"
#include "platform/core/unique_fd.h"
#include "platform/media/format_description.h"
#include "stream/annex_b.h"

namespace pelio {

namespace media = plat::media;

// The two open files and what the clip still takes. Every queued write
// holds a reference, so the descriptors live exactly as long as a write
// may still use them; closing happens on the write queue.
struct Encoder::Files {
  plat::UniqueFd stream;
  plat::UniqueFd clip;
  int64_t clipLeft = 0;
};

namespace {

// Guards the narrowing casts in create(): 2147483648 fails here, where the cast would turn it into
// -2147483648. Zero and negative sizes pass and are left for session creation to judge.
bool fitsInt32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

// A read-back that fails or gives nothing is none.
std::optional<plat::Value> copy(const media::CompressionSession& session, std::string_view key) {
  media::PropertyValue v = session.copyProperty(key);
  if (v.status != plat::kStatusOK) return std::nullopt;
  return v.value;
}

// O_TRUNC keeps the tail of a longer earlier file from surviving behind the new stream.
plat::UniqueFd openOutput(const std::filesystem::path& path) { return openFileForWriting(path, O_TRUNC); }

}  // namespace

Encoder::Encoder(Key, const Settings& settings)
    : writeQ_(std::string(kEncoderWriteQueue)),
      codec_(settings.codec),
      hevc_(settings.codec == "hevc"),
      files_(std::make_shared<Files>()) {
  // The remaining count sits beside the descriptors, so a queued write can use it up without
  // needing the encoder itself.
  files_->clipLeft = settings.clipFrames;
}

std::shared_ptr<Encoder> Encoder::create(const Settings& s) {
  if (!fitsInt32(s.width) || !fitsInt32(s.height)) {
    log(std::string(kEncoderCreateFailed) + std::to_string(media::kErrParameter));
    return nullptr;
  }
  // The object must be owned by a shared_ptr, because encode() relies on weak_from_this().
  auto enc = std::make_shared<Encoder>(Key{}, s);
  const media::FourCC codecType = enc->hevc_ ? media::kCodecHEVC : media::kCodecH264;
  const auto width = static_cast<int32_t>(s.width);
  const auto height = static_cast<int32_t>(s.height);

  // No lock needed while nobody else sees the object; report_ is still
  // written under it so that its one rule holds everywhere.
  plat::Dict report;
  media::EncoderSpecification spec{.requireHardware = true, .lowLatency = s.lowLatency};
  media::CompressionSessionResult made = media::CompressionSession::create(width, height, codecType, spec);
  report["createStatus"] = made.status;
  report["lowLatencyRequested"] = s.lowLatency;
  plat::Status last = made.status;
  // One retry, and only if low latency was asked for. If the first attempt gives -1 and the second
  // 0, the report holds both statuses, `last` is 0 and creation carries on.
  if (made.status != plat::kStatusOK && s.lowLatency) {
    spec.lowLatency = false;
    made = media::CompressionSession::create(width, height, codecType, spec);
    last = made.status;
    report["fallbackCreateStatus"] = made.status;
    report["lowLatencyActive"] = false;
  } else {
    report["lowLatencyActive"] = s.lowLatency;
  }
  // Both the status and the pointer are tested, so an OK status without a session also ends here,
  // with 0 in the log line.
  if (last != plat::kStatusOK || !made.session) {
    log(std::string(kEncoderCreateFailed) + std::to_string(last));
    return nullptr;
  }
  media::CompressionSession& session = *made.session;

  plat::Dict statuses;
  // A refused property is not fatal: its status is stored under its own key and configuration goes
  // on.
  auto set = [&](std::string_view key, const plat::Value& value) {
    statuses[std::string(key)] = session.setProperty(key, value);
  };
  set(media::kPropRealTime, true);
  set(media::kPropAllowFrameReordering, false);
  set(media::kPropProfileLevel, enc->hevc_ ? media::kProfileHEVCMainAutoLevel : media::kProfileH264HighAutoLevel);
  set(media::kPropAverageBitRate, s.bitrate);
  // For an unknown rate the property is not set at all, so its key is missing from "setProperty"
  // rather than present with an error.
  if (s.fps > 0) set(media::kPropExpectedFrameRate, s.fps);
  set(media::kPropMaxKeyFrameInterval, kEncoderMaxKeyFrameInterval);
  set(media::kPropPrioritizeEncodingSpeedOverQuality, true);
  if (s.fps > 0) set(media::kPropMaximumRealTimeFrameRate, s.fps);
  // `statuses` is given away here, so any further set() call has to come before this line.
  report["setProperty"] = std::move(statuses);
  report["prepare"] = session.prepare();

  std::optional<plat::Value> hardware = copy(session, media::kPropUsingHardwareAcceleratedVideoEncoder);
  // The type is tested as well as the presence, so a reader of the report finds either a Boolean
  // or the text "unknown".
  report["usingHardware"] = hardware && hardware->isBool() ? *hardware : plat::Value("unknown");
  std::optional<plat::Value> id = copy(session, media::kPropEncoderID);
  report["encoderID"] = id && id->isString() ? *id : plat::Value("unknown");

  // Opened only once a session exists, so a failed creation leaves earlier files at these paths
  // untouched.
  if (s.streamPath) enc->files_->stream = openOutput(*s.streamPath);
  if (s.clipPath && s.clipFrames > 0) enc->files_->clip = openOutput(*s.clipPath);
  // Lets output() skip the Annex B conversion when there is nowhere to write. It is set before the
  // encoder is returned, so the output thread can read it without a lock.
  enc->writing_ = enc->files_->stream || enc->files_->clip;

  {
    std::lock_guard g(enc->reportLock_);
    enc->report_ = std::move(report);
  }
  {
    std::lock_guard g(enc->sessionLock_);
    enc->session_ = std::move(made.session);
  }
  return enc;
}

void Encoder::setOnOutput(OutputHook hook) {
  // The output thread reads the hook without a lock; the order of
  // setOnOutput before the first encode is what makes that safe.
  assert(!submitted_.load(std::memory_order_relaxed) && "setOnOutput after the first encode");
  onOutput_ = std::move(hook);
}

int32_t Encoder::encode(const media::PixelBufferRef& picture, plat::clock::TimeValue pts, int64_t index) {
  media::CompressionSessionRef session;
  {
    // Only the reference is copied under the lock. The local copy keeps the session alive if
    // finish() takes session_ away during the submission.
    std::lock_guard g(sessionLock_);
    session = session_;
  }
  if (!session) return -1;
  submitted_.store(true, std::memory_order_relaxed);
  // A strong reference in the handler would form a cycle: the encoder owns the session, whose
  // handler would own the encoder.
  std::weak_ptr<Encoder> weak = weak_from_this();
  return session->encode(picture, pts, plat::clock::kInvalidTime, plat::Dict{},
                         [weak, index](plat::Status status, uint32_t info, media::SampleBufferRef sample) {
                           // Taken before anything else, so the latency the
                           // callers measure is the encoder's alone.
                           const uint64_t ticks = now();
                           // `self` keeps the encoder alive until output() has returned.
                           if (auto self = weak.lock()) self->output(index, ticks, status, info, sample);
                         });
}

void Encoder::output(int64_t index, uint64_t ticks, plat::Status status, uint32_t infoFlags,
                     const media::SampleBufferRef& sample) {
  // The three counters are independent. A dropped output with status -1 and no sample raises all
  // of them by one, and still reaches the hook with 0 bytes and no key mark.
  if (infoFlags & media::kEncodeInfoFrameDropped) dropped_.fetch_add(1, std::memory_order_relaxed);
  if (status != plat::kStatusOK) failed_.fetch_add(1, std::memory_order_relaxed);
  if (!sample || sample->totalSampleSize() == 0) noBuffer_.fetch_add(1, std::memory_order_relaxed);

  int64_t bytes = 0;
  bool key = false;
  if (sample && status == plat::kStatusOK) {
    bytes = static_cast<int64_t>(sample->totalSampleSize());
    key = isKeyframe(*sample);
    if (writing_) {
      std::optional<plat::Bytes> chunk = annexBData(*sample, hevc_, key);
      // A sample that converts to nothing queues no write and so uses up none of the clip's
      // frames.
      if (chunk && !chunk->empty()) {
        writeQ_.async([files = files_, data = std::move(*chunk)] {
          const std::string_view view(reinterpret_cast<const char*>(data.data()), data.size());
          // A failed write loses that chunk only; nobody is told, as with a
          // file that could not be opened.
          if (files->stream) plat::writeAll(files->stream.get(), view);
          // A plain integer suffices because these blocks run one after another. With clipFrames
          // 2, the third chunk goes to the stream file only.
          if (files->clipLeft > 0 && files->clip) {
            plat::writeAll(files->clip.get(), view);
            --files->clipLeft;
          }
        });
      }
    }
  }
  if (onOutput_) onOutput_(index, ticks, status, bytes, key);
}

void Encoder::finish() {
  // The exchange lets exactly one caller through, even when two threads call at once; the other
  // returns immediately, perhaps before the files are closed.
  if (finished_.exchange(true, std::memory_order_acq_rel)) return;
  {
    std::lock_guard g(reportLock_);
    report_["dropped"] = dropped();
    report_["failed"] = failed();
    report_["emptyOutputs"] = noBuffer();
  }
  media::CompressionSessionRef session;
  {
    std::lock_guard g(sessionLock_);
    // Moving the session out makes later encode() calls return -1, and the lock is free again
    // before the wait for pending frames.
    session = std::move(session_);
  }
  if (session) {
    // Completing comes first so that pending outputs can still queue their writes ahead of the
    // closing block below.
    session->completeFrames();
    session->invalidate();
  }
  // Behind every write queued so far, since they share the serial queue.
  writeQ_.sync([files = files_] {
    files->stream.reset();
    files->clip.reset();
  });
}

plat::Dict Encoder::report() const {
  std::lock_guard g(reportLock_);
  return report_;
}

bool Encoder::isKeyframe(const media::SampleBuffer& sample) {
  const std::vector<plat::Dict>* attachments = sample.sampleAttachments();
  if (!attachments || attachments->empty()) return true;
  const plat::Dict& first = attachments->front();
  auto it = first.find(media::kSampleAttachmentNotSync);
  if (it == first.end()) return true;
  std::optional<bool> notSync = it->second.asBool();
  // An empty optional means the mark was no Boolean. Only a stored true makes the result false.
  return !notSync || !*notSync;
}

}  // namespace pelio
