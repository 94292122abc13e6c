#pragma once

// Decodes the stripes of one stripe index, one message at a time, with the
// platform's decompression session: the session is made from a key frame's
// parameter sets and made again when they change; a configuration (new
// encoders) means the next stripe must be a key frame again.
//
//   StripeDecoder decoder;
//   auto r = decoder.decode(header.flags & kFlagKey, header.flags & kFlagHEVC, payload);
//   if (!r.picture) countDecodeError(r.error);
//
// Threads: one decoder belongs to one thread (its stripe's decode worker).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/media/decompression_session.h"
#include "platform/media/format_description.h"
#include "platform/media/pixel_buffer.h"

namespace pelio::peers {

// Reasons, as the summary counts them under "decodeFaults".
inline constexpr std::string_view kDecodeNoStartCode = "noStartCode";
inline constexpr std::string_view kDecodeNoParameterSets = "noParameterSets";
// A key frame must open with its parameter sets, as the agent writes it.
inline constexpr std::string_view kDecodeParameterSetsNotFirst = "parameterSetsNotFirst";
inline constexpr std::string_view kDecodeBadParameterSets = "badParameterSets";
inline constexpr std::string_view kDecodeSession = "session";
inline constexpr std::string_view kDecodeBeforeKey = "beforeKeyFrame";
inline constexpr std::string_view kDecodeNoSlices = "noSlices";
inline constexpr std::string_view kDecodeFailed = "failed";
inline constexpr std::string_view kDecodeNoPicture = "noPicture";
// A picture of another size than the configuration announces.
inline constexpr std::string_view kDecodeWrongSize = "wrongSize";

class StripeDecoder {
 public:
  struct Result {
    plat::media::PixelBufferRef picture;  // '420v'; null on failure
    std::string_view fault;               // one of the reasons above on failure
  };

  Result decode(bool key, bool hevc, std::span<const uint8_t> annexB);
  // The encoders were replaced: forget the session.
  void reset();

 private:
  plat::media::FormatDescriptionRef format_;
  plat::media::DecompressionSessionRef session_;
};

}  // namespace pelio::peers
