/*
 * Cuts an Annex B byte stream into units, groups the slices into pictures and decodes these one by
 * one. annexBUnits does the cutting. decodeAnnexB then sorts the units by type: parameter sets
 * describe the format, slices are collected into length-prefixed pictures, and the rest is passed
 * over. The decoder is opened only after the whole stream has been sorted. The first failure ends
 * the work with a text in `error`, and what was found up to then stays in the result.
 */
#include "tests/diagnostics/tools/annex_b_stream.h"

#include "platform/media/block_buffer.h"
#include "platform/media/decompression_session.h"
#include "platform/media/format_description.h"
#include "platform/media/sample_buffer.h"

namespace pelio::test {

namespace media = plat::media;

namespace {

// The length test comes first, so the four reads stay inside the string for any `p` near its end.
bool startCodeAt(const std::string& b, size_t p) {
  return p + 4 <= b.size() && b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 0 && b[p + 3] == 1;
}

bool isVCL(int type, bool hevc) { return hevc ? type <= 31 : (type >= 1 && type <= 5); }
// HEVC 32, 33 and 34 are VPS, SPS and PPS; H.264 7 and 8 are SPS and PPS.
bool isParameterSet(int type, bool hevc) { return hevc ? (type >= 32 && type <= 34) : (type == 7 || type == 8); }

// The first slice of a picture: first_mb_in_slice 0 (H.264, the first bit
// of ue(v) 0 is 1) or first_slice_segment_in_pic_flag (HEVC), each the
// first bit after the unit header.
bool startsPicture(const plat::Bytes& unit, bool hevc) {
  // The unit header is two bytes in HEVC and one in H.264; a unit with nothing after it starts no
  // picture.
  const size_t header = hevc ? 2 : 1;
  return unit.size() > header && (unit[header] & 0x80) != 0;
}

// The length goes in as four bytes, highest first: a unit of 300 bytes is preceded by 0, 0, 1, 44.
void appendLengthPrefixed(plat::Bytes& out, const plat::Bytes& unit) {
  const auto n = static_cast<uint32_t>(unit.size());
  out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
  out.insert(out.end(), unit.begin(), unit.end());
}

}  // namespace

std::optional<std::vector<plat::Bytes>> annexBUnits(const std::string& bytes) {
  if (!startCodeAt(bytes, 0)) return std::nullopt;
  std::vector<plat::Bytes> units;
  size_t begin = 4;
  // Runs up to and including the size, because the last unit is closed by the end of the bytes.
  // For 00 00 00 01 67 00 00 00 01 68 the code at 5 closes unit [4, 5), the search goes on at 9,
  // and the end at 10 closes [9, 10).
  for (size_t p = 4; p <= bytes.size(); ++p) {
    if (p == bytes.size() || startCodeAt(bytes, p)) {
      units.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(begin),
                         bytes.begin() + static_cast<std::ptrdiff_t>(p));
      begin = p + 4;
      p += 3;
    }
  }
  return units;
}

// The type sits in different bits: a first byte of 0x67 is H.264 type 7, and 0x40 is HEVC type 32.
int nalUnitType(const plat::Bytes& unit, bool hevc) {
  if (unit.empty()) return -1;
  return hevc ? (unit[0] >> 1) & 0x3f : unit[0] & 0x1f;
}

DecodedStream decodeAnnexB(const std::string& bytes, bool hevc) {
  DecodedStream out;
  std::optional<std::vector<plat::Bytes>> units = annexBUnits(bytes);
  if (!units) {
    out.error = "no start code at the beginning";
    return out;
  }
  std::vector<plat::Bytes> sets;
  std::vector<plat::Bytes> pictures;  // each a length-prefixed access unit
  for (const plat::Bytes& unit : *units) {
    const int type = nalUnitType(unit, hevc);
    if (pictures.empty() && !isVCL(type, hevc)) out.leadingTypes.push_back(type);
    if (isParameterSet(type, hevc)) {
      // Only sets ahead of the first picture are kept; later ones are dropped, neither used for
      // the format nor put into a picture.
      if (pictures.empty()) sets.push_back(unit);
      continue;
    }
    if (!isVCL(type, hevc)) continue;
    // A slice that does not start a picture joins the one before it. The very first slice opens a
    // picture whatever its flag says, so back() below has an element.
    if (pictures.empty() || startsPicture(unit, hevc)) pictures.emplace_back();
    appendLengthPrefixed(pictures.back(), unit);
  }
  out.pictures = pictures.size();

  media::FormatDescriptionResult format =
      hevc ? media::FormatDescription::fromHEVCParameterSets(sets) : media::FormatDescription::fromH264ParameterSets(sets);
  if (!format) {
    out.error = "parameter sets refused: " + std::to_string(format.status);
    return out;
  }
  media::DecompressionSessionResult decoder = media::DecompressionSession::create(format.format);
  if (!decoder) {
    out.error = "decoder refused: " + std::to_string(decoder.status);
    return out;
  }
  for (plat::Bytes& picture : pictures) {
    media::BlockBufferResult block = media::BlockBuffer::fromBytes(std::move(picture));
    media::SampleBufferResult sample =
        media::SampleBuffer::createReadyWithDataBuffer(block.buffer, format.format, media::SampleTiming{});
    if (!sample) {
      out.error = "no sample";
      return out;
    }
    media::PixelBufferRef image;
    // The image is looked at as soon as decode returns, so a picture counts only if the callback
    // has delivered it by then.
    const plat::Status s = decoder.session->decode(*sample.sample, 0, [&](plat::Status, media::PixelBufferRef pb) {
      image = std::move(pb);
    });
    if (s != plat::kStatusOK || !image) {
      // The number of images so far is the zero-based index of the picture that failed.
      out.error = "picture " + std::to_string(out.images.size()) + " did not decode: " + std::to_string(s);
      return out;
    }
    out.images.push_back(std::move(image));
  }
  return out;
}

}  // namespace pelio::test
