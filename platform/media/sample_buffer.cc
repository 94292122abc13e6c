/*
 * Builds samples around either a picture or a block of encoded bytes, then answers for their sizes
 * and attachments. Both factories consult the failure knob before checking the payload, so a
 * forced failure wins over a missing buffer, and a failed call returns no sample.
 */
#include "platform/media/sample_buffer.h"

#include <algorithm>

#include "platform/media/knob_status.h"

namespace plat::media {

SampleBufferResult SampleBuffer::createReadyWithImageBuffer(PixelBufferRef image, FormatDescriptionRef format,
                                                            const SampleTiming& timing) {
  if (auto st = knobFailure("media.sample.create", kErrSampleBufferAllocationFailed)) return {*st, nullptr};
  if (!image) return {kErrSampleBufferRequiredParameterMissing, nullptr};
  auto sample = std::make_shared<SampleBuffer>();
  sample->image_ = std::move(image);
  sample->format_ = std::move(format);
  sample->timing_ = timing;
  sample->sampleCount_ = 1;
  return {kStatusOK, std::move(sample)};
}

SampleBufferResult SampleBuffer::createReadyWithDataBuffer(BlockBufferRef data, FormatDescriptionRef format,
                                                           const SampleTiming& timing,
                                                           std::vector<size_t> sampleSizes) {
  if (auto st = knobFailure("media.sample.create", kErrSampleBufferAllocationFailed)) return {*st, nullptr};
  if (!data) return {kErrSampleBufferRequiredParameterMissing, nullptr};
  // Must run before data is moved from below: a 900-byte buffer given without sizes becomes one
  // sample of 900.
  if (sampleSizes.empty()) sampleSizes.push_back(data->dataLength());
  auto sample = std::make_shared<SampleBuffer>();
  sample->data_ = std::move(data);
  sample->format_ = std::move(format);
  sample->timing_ = timing;
  // Counted before the move on the next line, which would leave the vector empty and the count 0.
  sample->sampleCount_ = sampleSizes.size();
  sample->sampleSizes_ = std::move(sampleSizes);
  return {kStatusOK, std::move(sample)};
}

size_t SampleBuffer::sampleSize(size_t i) const { return i < sampleSizes_.size() ? sampleSizes_[i] : 0; }

// Read from the buffer, not summed from sampleSizes_.
size_t SampleBuffer::totalSampleSize() const { return data_ ? data_->dataLength() : 0; }

std::vector<Dict>* SampleBuffer::sampleAttachments(bool create) {
  // Later calls return this same vector, so earlier edits persist. The minimum of 1 gives a
  // default-constructed sample, whose count is 0, one dictionary.
  if (!attachments_ && create) attachments_ = std::make_unique<std::vector<Dict>>(std::max<size_t>(sampleCount_, 1));
  return attachments_.get();
}

const std::vector<Dict>* SampleBuffer::sampleAttachments() const { return attachments_.get(); }

}  // namespace plat::media
