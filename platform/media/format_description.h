#pragma once

// Video format descriptions: the codec, the coded picture's display size and,
// for H.264 and HEVC, the parameter sets a decoder needs. Encoders attach one
// to every sample they produce; decoders are opened for one.
//
// Descriptions are immutable once made and shared by FormatDescriptionRef
// (declared in sample_buffer.h), so any thread may read them.
//
// Knob: media.fd.psetFailAt=k makes parameterSet(k) fail with
// kErrFormatValueNotAvailable (so callers' "stop at the first failure" loops
// can be driven).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/media/codec_status.h"
#include "platform/media/pixel_buffer.h"

namespace plat::media {

class FormatDescription;
using FormatDescriptionRef = std::shared_ptr<const FormatDescription>;

// Codec types (media subtypes).
constexpr FourCC kCodecH264 = fourCharCode("avc1");
constexpr FourCC kCodecHEVC = fourCharCode("hvc1");
constexpr FourCC kCodecJPEG = fourCharCode("jpeg");

// The largest picture side a description accepts; beyond it a size is taken
// as implausible (a corrupt JPEG header, an SPS read from garbage).
constexpr int32_t kMaxVideoDimension = 16384;

struct VideoDimensions {
  int32_t width = 0;
  int32_t height = 0;
  friend bool operator==(const VideoDimensions&, const VideoDimensions&) = default;
};

struct FormatDescriptionResult {
  Status status = kStatusOK;
  FormatDescriptionRef format;
  explicit operator bool() const { return status == kStatusOK && format != nullptr; }
};

// One parameter set read by index, with the number of sets the description
// holds (the count is filled in also when the index is out of range).
struct ParameterSetResult {
  Status status = kStatusOK;
  Bytes bytes;        // the NAL unit, header byte(s) included, no start code
  size_t count = 0;
  int nalUnitHeaderLength = 0;
};

class FormatDescription {
 public:
  // A description without parameter sets. 'jpeg' with a zero, negative or
  // implausible size fails with kErrFormatInvalidParameter; so do non-positive
  // sizes for the other codecs. Any other codec than 'avc1', 'hvc1' and 'jpeg'
  // fails with kErrFormatInvalidParameter.
  static FormatDescriptionResult video(FourCC codec, int32_t width, int32_t height);

  // From [SPS, PPS] (whole NAL units, no start codes). The SPS is parsed for
  // the picture size (cropping applied); a set of the wrong NAL type, a
  // truncated or out-of-range SPS, fewer than two sets or a NAL length size
  // other than 1, 2 or 4 fail with kErrFormatInvalidParameter.
  static FormatDescriptionResult fromH264ParameterSets(const std::vector<Bytes>& sets,
                                                       int nalUnitHeaderLength = 4);
  // From [VPS, SPS, PPS], as above (the HEVC SPS conformance window is the
  // cropping).
  static FormatDescriptionResult fromHEVCParameterSets(const std::vector<Bytes>& sets,
                                                       int nalUnitHeaderLength = 4);

  // For encoders that made the sets themselves and know the size: no parsing.
  static FormatDescriptionResult withParameterSets(FourCC codec, VideoDimensions dims,
                                                   std::vector<Bytes> sets,
                                                   int nalUnitHeaderLength = 4);

  // Describes an uncompressed picture: codec = its pixel format, its size.
  static FormatDescriptionResult forImageBuffer(const PixelBuffer& image);

  FourCC codec() const { return codec_; }
  VideoDimensions dimensions() const { return dims_; }
  size_t parameterSetCount() const { return sets_.size(); }
  int nalUnitHeaderLength() const { return nalLength_; }
  // The set at index i; out of range gives kErrFormatInvalidParameter (count
  // still filled in). See the knob above.
  ParameterSetResult parameterSet(size_t index) const;
  const std::vector<Bytes>& parameterSets() const { return sets_; }

  // Same codec, same size, same parameter sets byte for byte: a decoder
  // opened for one can take samples of the other.
  bool sameParameters(const FormatDescription& other) const;

  FormatDescription(FourCC codec, VideoDimensions dims, std::vector<Bytes> sets, int nalLength)
      : codec_(codec), dims_(dims), sets_(std::move(sets)), nalLength_(nalLength) {}

 private:
  FourCC codec_;
  VideoDimensions dims_;
  std::vector<Bytes> sets_;
  int nalLength_;
};

// Parameter-set parsing, shared with the decoder and the tests: nullopt-like
// status on failure. Exposed so encoders can check the sets they produce.
struct ParsedSPS {
  Status status = kStatusOK;
  VideoDimensions dims;
  int chromaFormat = 1;  // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
  int profile = 0;
  int level = 0;
};
ParsedSPS parseH264SPS(const Bytes& nal);
ParsedSPS parseHEVCSPS(const Bytes& nal);

}  // namespace plat::media
