#pragma once

// A media sample: an image buffer (captured or decoded picture) or a data
// buffer (encoded bytes), with its format description, timing and per-sample
// attachment dictionaries.
//
// Knob: media.sample.create=fail|<status> (both helpers fail).
//
// Threads: not synchronised. Whoever makes a sample fills it (timing,
// attachments) before handing it on; after the hand-over it is read, or
// changed only by its one current holder.

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/clock/time_value.h"
#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/media/block_buffer.h"
#include "platform/media/pixel_buffer.h"

namespace plat::media {

// Made by the codecs' format_description.h; samples only carry it.
class FormatDescription;
using FormatDescriptionRef = std::shared_ptr<const FormatDescription>;

constexpr Status kErrSampleBufferAllocationFailed = -12730;
constexpr Status kErrSampleBufferRequiredParameterMissing = -12731;

// Sample attachment keys the system reads and writes.
inline constexpr std::string_view kSampleAttachmentNotSync = "NotSync";
inline constexpr std::string_view kSampleAttachmentDependsOnOthers = "DependsOnOthers";
inline constexpr std::string_view kSampleAttachmentRequireLTRAcknowledgementToken =
    "RequireLTRAcknowledgementToken";

struct SampleTiming {
  clock::TimeValue duration;
  clock::TimeValue pts;
  clock::TimeValue dts;
  friend bool operator==(const SampleTiming&, const SampleTiming&) = default;
};

class SampleBuffer;
using SampleBufferRef = std::shared_ptr<SampleBuffer>;

struct SampleBufferResult {
  Status status = kStatusOK;
  SampleBufferRef sample;
  explicit operator bool() const { return status == kStatusOK && sample != nullptr; }
};

class SampleBuffer {
 public:
  // A ready sample holding a picture: one sample, the given timing (the
  // camera uses duration 1/30, pts now, dts invalid). The format may be
  // absent. A null image fails with kErrSampleBufferRequiredParameterMissing.
  static SampleBufferResult createReadyWithImageBuffer(PixelBufferRef image,
                                                       FormatDescriptionRef format,
                                                       const SampleTiming& timing);
  // A ready sample over a data buffer: sampleSizes empty means one sample of
  // the whole data length. A null data buffer fails as above.
  static SampleBufferResult createReadyWithDataBuffer(BlockBufferRef data,
                                                      FormatDescriptionRef format,
                                                      const SampleTiming& timing,
                                                      std::vector<size_t> sampleSizes = {});

  const PixelBufferRef& imageBuffer() const { return image_; }
  const BlockBufferRef& dataBuffer() const { return data_; }
  const FormatDescriptionRef& formatDescription() const { return format_; }
  const SampleTiming& timing() const { return timing_; }
  void setTiming(const SampleTiming& timing) { timing_ = timing; }
  clock::TimeValue presentationTime() const { return timing_.pts; }
  clock::TimeValue duration() const { return timing_.duration; }
  clock::TimeValue decodeTime() const { return timing_.dts; }

  size_t sampleCount() const { return sampleCount_; }
  // Size of sample i (0 for an image sample or out of range).
  size_t sampleSize(size_t i) const;
  // Bytes of the data buffer (0 for an image sample).
  size_t totalSampleSize() const;

  // One mutable dictionary per sample; nullptr until someone asks with
  // create = true (a reader that does not create sees "no attachments").
  std::vector<Dict>* sampleAttachments(bool create);
  const std::vector<Dict>* sampleAttachments() const;

  SampleBuffer() = default;

 private:
  PixelBufferRef image_;
  BlockBufferRef data_;
  FormatDescriptionRef format_;
  SampleTiming timing_;
  size_t sampleCount_ = 0;
  std::vector<size_t> sampleSizes_;
  std::unique_ptr<std::vector<Dict>> attachments_;
};

}  // namespace plat::media
