/*
 * Builds immutable video format descriptions and reads picture sizes out of H.264 and HEVC SPS
 * units. The factories validate their arguments first, and the two that take only parameter sets
 * run the matching SPS parser and put its size into the description. Both parsers drop the NAL
 * header, unescape the rest and walk it with a BitReader, so every field up to the last one needed
 * must be read or skipped in bitstream order, even when its value is unused. Failures come back as
 * a status with a null format.
 */
#include "platform/media/format_description.h"

#include "platform/core/knob.h"
#include "platform/media/nal_bits.h"

namespace plat::media {
namespace {

constexpr int kH264NalSPS = 7;
constexpr int kH264NalPPS = 8;
constexpr int kHEVCNalVPS = 32;
constexpr int kHEVCNalSPS = 33;
constexpr int kHEVCNalPPS = 34;

// Takes 64-bit sides so that a computed size can be tested before it is narrowed to int32_t. 16384
// passes; 16385, 0 and negative sides fail.
bool plausible(int64_t width, int64_t height) {
  return width > 0 && height > 0 && width <= kMaxVideoDimension && height <= kMaxVideoDimension;
}

bool validNalLength(int n) { return n == 1 || n == 2 || n == 4; }

// The type is the low five bits, so a first byte of 0x67 gives 7, an SPS. The -1 for an empty unit
// matches no type.
int h264Type(const Bytes& nal) { return nal.empty() ? -1 : (nal[0] & 0x1f); }
// HEVC has a two-byte header with the type in bits 1 to 6 of the first byte: 0x42 >> 1 is 33, an
// SPS.
int hevcType(const Bytes& nal) { return nal.size() < 2 ? -1 : ((nal[0] >> 1) & 0x3f); }

// Forbidden-zero bit clear and something behind the header.
bool h264Shaped(const Bytes& nal, int type) {
  return nal.size() >= 2 && (nal[0] & 0x80) == 0 && h264Type(nal) == type;
}
bool hevcShaped(const Bytes& nal, int type) {
  return nal.size() >= 3 && (nal[0] & 0x80) == 0 && hevcType(nal) == type;
}

// Decodes a scaling list only to move past it. Once next becomes 0 no further deltas are coded, so
// the remaining rounds read nothing. The double modulo keeps next in 0..255 for negative sums:
// last 8 and delta -10 give -2, then 254.
void skipScalingList(BitReader& r, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && !r.overrun(); ++j) {
    if (next != 0) {
      int delta = r.se();
      next = ((last + delta) % 256 + 256) % 256;
    }
    if (next != 0) last = next;
  }
}

bool knownH264Profile(int profile) {
  switch (profile) {
    case 66: case 77: case 88: case 100: case 110: case 122: case 244: case 44:
    case 83: case 86: case 118: case 128: case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

// The known profiles except 66, 77 and 88. Their SPS carries chroma format, bit depths and scaling
// lists; a profile wrongly left out here would have those fields read as the ones that follow
// them.
bool highProfile(int profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83:
    case 86: case 118: case 128: case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

ParsedSPS invalid() {
  ParsedSPS p;
  p.status = kErrFormatInvalidParameter;
  return p;
}

// Reads 96 fixed bits, keeping only profile and level, then skips the per-sub-layer data. The
// caller must have limited maxSubLayersMinus1 to 6; it indexes the eight-entry arrays below.
void skipProfileTierLevel(BitReader& r, int maxSubLayersMinus1, ParsedSPS& out) {
  r.skip(2);  // general_profile_space
  r.skip(1);  // general_tier_flag
  out.profile = static_cast<int>(r.bits(5));
  r.skip(32);  // compatibility flags
  r.skip(4);   // progressive, interlaced, non-packed, frame-only
  r.skip(43);
  r.skip(1);
  out.level = static_cast<int>(r.bits(8));
  bool profilePresent[8] = {}, levelPresent[8] = {};
  for (int i = 0; i < maxSubLayersMinus1; ++i) {
    profilePresent[i] = r.flag();
    levelPresent[i] = r.flag();
  }
  if (maxSubLayersMinus1 > 0) {
    // The flag pairs are padded to eight as soon as there is one sub-layer: with 2, two pairs are
    // read and six skipped, 16 bits in all.
    for (int i = maxSubLayersMinus1; i < 8; ++i) r.skip(2);
  }
  for (int i = 0; i < maxSubLayersMinus1; ++i) {
    if (profilePresent[i]) r.skip(88);
    if (levelPresent[i]) r.skip(8);
  }
}

}  // namespace

ParsedSPS parseH264SPS(const Bytes& nal) {
  if (!h264Shaped(nal, kH264NalSPS)) return invalid();
  Bytes rbsp = unescapeRBSP(nal.data() + 1, nal.size() - 1);
  BitReader r(rbsp);
  ParsedSPS out;
  out.profile = static_cast<int>(r.bits(8));
  r.skip(8);  // constraint flags
  out.level = static_cast<int>(r.bits(8));
  if (r.ue() > 31 || !knownH264Profile(out.profile)) return invalid();
  int chroma = 1;
  bool separatePlanes = false;
  if (highProfile(out.profile)) {
    uint32_t c = r.ue();
    if (c > 3) return invalid();
    chroma = static_cast<int>(c);
    if (chroma == 3) separatePlanes = r.flag();
    // Both depths are read whenever parsing goes on, because a failing first test returns at once.
    // The bit position therefore stays right.
    if (r.ue() > 6 || r.ue() > 6) return invalid();  // bit depths
    r.skip(1);                                       // qpprime_y_zero_transform_bypass
    if (r.flag()) {
      // The first six lists have 16 entries and the rest 64; only 4:4:4 has twelve lists instead
      // of eight.
      int lists = chroma != 3 ? 8 : 12;
      for (int i = 0; i < lists && !r.overrun(); ++i) {
        if (r.flag()) skipScalingList(r, i < 6 ? 16 : 64);
      }
    }
  }
  if (r.ue() > 12) return invalid();  // log2_max_frame_num_minus4
  uint32_t pocType = r.ue();
  if (pocType > 2) return invalid();
  if (pocType == 0) {
    if (r.ue() > 12) return invalid();
  } else if (pocType == 1) {
    r.skip(1);
    r.se();
    r.se();
    uint32_t cycle = r.ue();
    if (cycle > 255) return invalid();
    for (uint32_t i = 0; i < cycle && !r.overrun(); ++i) r.se();
  }
  if (r.ue() > 16) return invalid();  // max_num_ref_frames
  r.skip(1);                          // gaps_in_frame_num_allowed
  uint32_t widthMbs = r.ue() + 1;
  uint32_t heightMapUnits = r.ue() + 1;
  bool frameMbsOnly = r.flag();
  if (!frameMbsOnly) r.skip(1);
  r.skip(1);  // direct_8x8_inference
  uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
  if (r.flag()) {
    cropLeft = r.ue();
    cropRight = r.ue();
    cropTop = r.ue();
    cropBottom = r.ue();
  }
  // One check after the last read covers all the fields above, so no size may be derived before
  // it. Anything after the cropping fields is left unread.
  if (r.overrun()) return invalid();
  int64_t codedW = int64_t{widthMbs} * 16;
  // Without frame-only coding a map unit spans two fields, so 34 units mean 34 * 16 * 2 = 1088
  // rows.
  int64_t codedH = int64_t{heightMapUnits} * 16 * (frameMbsOnly ? 1 : 2);
  int chromaArray = separatePlanes ? 0 : chroma;
  // Crop offsets count chroma units, and vertical ones double for field coding. For 1080p in 4:2:0
  // with frame-only coding, 68 units give 1088 rows and a bottom crop of 4 removes 2 * 4, leaving
  // 1080. Separate planes are cropped like monochrome, in single luma samples.
  int64_t unitX = 1, unitY = frameMbsOnly ? 1 : 2;
  if (chromaArray != 0) {
    unitX = chromaArray == 3 ? 1 : 2;
    unitY *= chromaArray == 1 ? 2 : 1;
  }
  int64_t w = codedW - unitX * (int64_t{cropLeft} + cropRight);
  int64_t h = codedH - unitY * (int64_t{cropTop} + cropBottom);
  // The cropped size goes negative or to zero when the offsets exceed the picture, and is refused
  // here before the narrowing casts.
  if (!plausible(codedW, codedH) || !plausible(w, h)) return invalid();
  out.dims = {static_cast<int32_t>(w), static_cast<int32_t>(h)};
  out.chromaFormat = chroma;
  return out;
}

ParsedSPS parseHEVCSPS(const Bytes& nal) {
  if (!hevcShaped(nal, kHEVCNalSPS)) return invalid();
  Bytes rbsp = unescapeRBSP(nal.data() + 2, nal.size() - 2);
  BitReader r(rbsp);
  ParsedSPS out;
  r.skip(4);  // sps_video_parameter_set_id
  int maxSubLayersMinus1 = static_cast<int>(r.bits(3));
  // Three bits can hold 7, which is refused before the value reaches skipProfileTierLevel.
  if (maxSubLayersMinus1 > 6) return invalid();
  r.skip(1);
  skipProfileTierLevel(r, maxSubLayersMinus1, out);
  if (r.ue() > 15) return invalid();  // sps_seq_parameter_set_id
  uint32_t chroma = r.ue();
  if (chroma > 3) return invalid();
  if (chroma == 3) r.skip(1);  // separate_colour_plane
  // Unlike H.264, the coded size is in luma samples, not macroblocks; only the window offsets
  // below need scaling by the chroma subsampling.
  uint32_t codedW = r.ue();
  uint32_t codedH = r.ue();
  uint32_t left = 0, right = 0, top = 0, bottom = 0;
  if (r.flag()) {
    left = r.ue();
    right = r.ue();
    top = r.ue();
    bottom = r.ue();
  }
  if (r.ue() > 8 || r.ue() > 8) return invalid();  // bit depths
  if (r.overrun()) return invalid();
  int64_t subW = (chroma == 1 || chroma == 2) ? 2 : 1;
  int64_t subH = chroma == 1 ? 2 : 1;
  int64_t w = int64_t{codedW} - subW * (int64_t{left} + right);
  int64_t h = int64_t{codedH} - subH * (int64_t{top} + bottom);
  if (!plausible(codedW, codedH) || !plausible(w, h)) return invalid();
  out.dims = {static_cast<int32_t>(w), static_cast<int32_t>(h)};
  out.chromaFormat = static_cast<int>(chroma);
  return out;
}

FormatDescriptionResult FormatDescription::video(FourCC codec, int32_t width, int32_t height) {
  if (codec != kCodecH264 && codec != kCodecHEVC && codec != kCodecJPEG) {
    return {kErrFormatInvalidParameter, nullptr};
  }
  if (!plausible(width, height)) return {kErrFormatInvalidParameter, nullptr};
  // A NAL length of 0 goes with an empty set list; the factories that take sets accept only 1, 2
  // or 4.
  return {kStatusOK,
          std::make_shared<FormatDescription>(codec, VideoDimensions{width, height},
                                              std::vector<Bytes>{}, 0)};
}

FormatDescriptionResult FormatDescription::fromH264ParameterSets(const std::vector<Bytes>& sets,
                                                                 int nalUnitHeaderLength) {
  if (sets.size() < 2 || !validNalLength(nalUnitHeaderLength)) {
    return {kErrFormatInvalidParameter, nullptr};
  }
  ParsedSPS sps = parseH264SPS(sets[0]);
  if (sps.status != kStatusOK) return {sps.status, nullptr};
  // Everything after the SPS must be a PPS, and several are allowed. Only their header and minimum
  // size are checked, not their contents.
  for (size_t i = 1; i < sets.size(); ++i) {
    if (!h264Shaped(sets[i], kH264NalPPS)) return {kErrFormatInvalidParameter, nullptr};
  }
  return {kStatusOK,
          std::make_shared<FormatDescription>(kCodecH264, sps.dims, sets, nalUnitHeaderLength)};
}

FormatDescriptionResult FormatDescription::fromHEVCParameterSets(const std::vector<Bytes>& sets,
                                                                 int nalUnitHeaderLength) {
  if (sets.size() < 3 || !validNalLength(nalUnitHeaderLength)) {
    return {kErrFormatInvalidParameter, nullptr};
  }
  // The usual order is VPS, SPS, PPS; accept any order of the three kinds as
  // long as each is there once and the SPS parses.
  const Bytes* vps = nullptr;
  const Bytes* sps = nullptr;
  const Bytes* pps = nullptr;
  for (const Bytes& set : sets) {
    // Each set must fill a slot that is still empty, so a second SPS or any other NAL type falls
    // through to the error, and exactly three sets can succeed. The pointers refer to the caller's
    // vector and are used only during this call.
    if (hevcShaped(set, kHEVCNalVPS) && !vps) {
      vps = &set;
    } else if (hevcShaped(set, kHEVCNalSPS) && !sps) {
      sps = &set;
    } else if (hevcShaped(set, kHEVCNalPPS) && !pps) {
      pps = &set;
    } else {
      return {kErrFormatInvalidParameter, nullptr};
    }
  }
  if (!vps || !sps || !pps) return {kErrFormatInvalidParameter, nullptr};
  ParsedSPS parsed = parseHEVCSPS(*sps);
  if (parsed.status != kStatusOK) return {parsed.status, nullptr};
  return {kStatusOK,
          std::make_shared<FormatDescription>(kCodecHEVC, parsed.dims, sets, nalUnitHeaderLength)};
}

FormatDescriptionResult FormatDescription::withParameterSets(FourCC codec, VideoDimensions dims,
                                                             std::vector<Bytes> sets,
                                                             int nalUnitHeaderLength) {
  // Neither the codec nor the sets are examined, so the caller answers for both matching the size
  // given.
  if (!plausible(dims.width, dims.height) || !validNalLength(nalUnitHeaderLength)) {
    return {kErrFormatInvalidParameter, nullptr};
  }
  return {kStatusOK, std::make_shared<FormatDescription>(codec, dims, std::move(sets),
                                                         nalUnitHeaderLength)};
}

FormatDescriptionResult FormatDescription::forImageBuffer(const PixelBuffer& image) {
  int64_t w = static_cast<int64_t>(image.width());
  int64_t h = static_cast<int64_t>(image.height());
  if (!plausible(w, h)) return {kErrFormatInvalidParameter, nullptr};
  return {kStatusOK, std::make_shared<FormatDescription>(
                         image.pixelFormat(),
                         VideoDimensions{static_cast<int32_t>(w), static_cast<int32_t>(h)},
                         std::vector<Bytes>{}, 0)};
}

ParameterSetResult FormatDescription::parameterSet(size_t index) const {
  ParameterSetResult r;
  r.count = sets_.size();
  r.nalUnitHeaderLength = nalLength_;
  // The knob is peeked at first and taken only when its index matches, so reads of other indices
  // leave it in place. It is tested before the range check, so a matching index past the end
  // reports kErrFormatValueNotAvailable.
  if (auto failAt = knob::peek("media.fd.psetFailAt")) {
    if (*failAt == std::to_string(index)) {
      knob::take("media.fd.psetFailAt");
      r.status = kErrFormatValueNotAvailable;
      return r;
    }
  }
  if (index >= sets_.size()) {
    r.status = kErrFormatInvalidParameter;
    return r;
  }
  r.bytes = sets_[index];
  return r;
}

// The NAL length size counts too, since it decides how samples are split into units. Set order
// matters as well: the same HEVC sets in another order compare unequal.
bool FormatDescription::sameParameters(const FormatDescription& other) const {
  return codec_ == other.codec_ && dims_ == other.dims_ && sets_ == other.sets_ &&
         nalLength_ == other.nalLength_;
}

}  // namespace plat::media
