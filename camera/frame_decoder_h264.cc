/*
 * Decodes one H.264 access unit: its parameter sets are separated from the rest, the remaining
 * units are repacked with length prefixes, and the session is reopened when the sets differ from
 * those in use. Sets seen earlier stay in sps_ and pps_, so pictures that bring none go on using
 * the open session.
 */
#include "camera/frame_decoder.h"
#include "camera/h264.h"

namespace pelio::camera {

using plat::media::PixelBufferRef;

PixelBufferRef FrameDecoder::decodeH264(std::span<const uint8_t> accessUnit) {
  // Local copies, because reset below clears the members; these take the new sets only after open
  // has succeeded.
  plat::Bytes sps = sps_;
  plat::Bytes pps = pps_;
  plat::Bytes data;
  data.reserve(accessUnit.size() + 16);
  for (auto unit : H264::nalUnits(accessUnit)) {
    switch (H264::nalType(unit[0])) {
      case H264::kNalAccessUnitDelimiter: break;
      case H264::kNalSPS: sps.assign(unit.begin(), unit.end()); break;
      case H264::kNalPPS: pps.assign(unit.begin(), unit.end()); break;
      default: {
        // Each unit gets a four-byte big-endian length, matching the 4 given to
        // fromH264ParameterSets: a unit of 300 bytes is led by 00 00 01 2C.
        uint32_t n = static_cast<uint32_t>(unit.size());
        data.push_back(static_cast<uint8_t>(n >> 24));
        data.push_back(static_cast<uint8_t>(n >> 16));
        data.push_back(static_cast<uint8_t>(n >> 8));
        data.push_back(static_cast<uint8_t>(n));
        data.insert(data.end(), unit.begin(), unit.end());
      }
    }
  }

  if (codec_ != Wire::codecH264 || sps != sps_ || pps != pps_ || !format_) {
    if (sps.empty() || pps.empty()) throw DecodeError::waitingForKeyframe();
    reset();
    auto format = plat::media::FormatDescription::fromH264ParameterSets({sps, pps}, 4);
    if (!format) {
      throw DecodeError::format(format.status != 0 ? format.status
                                                   : plat::media::kErrFormatInvalidParameter);
    }
    auto dims = format.format->dimensions();
    // A parameter set declaring a giant picture is refused like one the
    // format description could not take.
    if (!plausibleSize(dims.width, dims.height)) {
      throw DecodeError::format(plat::media::kErrFormatInvalidParameter);
    }
    open(format.format);
    codec_ = Wire::codecH264;
    sps_ = std::move(sps);
    pps_ = std::move(pps);
    size_ = {dims.width, dims.height};
  }
  // Tested after the session is opened, so a message holding only parameter sets still prepares
  // the session for the next picture.
  if (data.empty()) throw DecodeError::badStream(kNoPicture);
  lastPath_ = kPathSession;
  return run(data);
}

}  // namespace pelio::camera
