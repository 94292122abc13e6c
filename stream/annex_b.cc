#include "stream/annex_b.h"

#include <array>

#include "platform/media/format_description.h"

namespace pelio {

namespace {

constexpr std::array<uint8_t, 4> kStartCode = {0, 0, 0, 1};

void appendUnit(plat::Bytes& out, const uint8_t* unit, size_t length) {
  out.insert(out.end(), kStartCode.begin(), kStartCode.end());
  out.insert(out.end(), unit, unit + length);
}

// The platform has one parameter-set accessor for both codecs; the codec
// check gives it the behaviour of the per-codec accessors, which fail on a
// description of the other codec (so a mismatched `hevc` yields no sets).
plat::media::ParameterSetResult parameterSet(const plat::media::FormatDescription& format,
                                             bool hevc, size_t index) {
  plat::media::FourCC wanted = hevc ? plat::media::kCodecHEVC : plat::media::kCodecH264;
  if (format.codec() != wanted) {
    plat::media::ParameterSetResult refused;
    refused.status = plat::media::kErrFormatInvalidParameter;
    return refused;
  }
  return format.parameterSet(index);
}

}  // namespace

std::optional<plat::Bytes> annexBData(const plat::media::SampleBuffer& sample, bool hevc, bool key) {
  plat::Bytes out;
  const plat::media::BlockBufferRef& data = sample.dataBuffer();
  if (key && sample.formatDescription()) {
    const plat::media::FormatDescription& format = *sample.formatDescription();
    size_t count = 1;  // the first call tells the real count
    for (size_t i = 0; i < count; ++i) {
      plat::media::ParameterSetResult set = parameterSet(format, hevc, i);
      if (set.status != plat::kStatusOK || set.bytes.empty()) break;
      if (i == 0) count = set.count;
      appendUnit(out, set.bytes.data(), set.bytes.size());
    }
  }
  if (!data) return std::nullopt;
  plat::Bytes bytes(data->dataLength());
  if (data->copyBytes(0, bytes.size(), bytes.data()) != plat::kStatusOK) return std::nullopt;

  out.reserve(out.size() + bytes.size());
  size_t offset = 0;
  while (bytes.size() - offset >= 4) {
    size_t n = (size_t{bytes[offset]} << 24) | (size_t{bytes[offset + 1]} << 16) |
               (size_t{bytes[offset + 2]} << 8) | size_t{bytes[offset + 3]};
    // Compared as "remaining after the length field", so a length near the
    // top of the range cannot wrap the sum around.
    if (n > bytes.size() - offset - 4) break;
    appendUnit(out, bytes.data() + offset + 4, n);
    offset += 4 + n;
  }
  return out;
}

}  // namespace pelio
