/*
 * Generates numbered RGB test frames and turns them into JPEG files or H.264 access units, and
 * rewrites both formats at byte level without decoding them. A frame from movingPicture has the
 * packed layout both encoders read, so one picture can go through either. JPEG encoding keeps no
 * state between calls, while H264Encoder carries its codec and a running timestamp from one frame
 * to the next. The two Annex B helpers share splitUnits, which finds the unit borders for them.
 */
#include "peers/host/pictures.h"

#include <turbojpeg.h>
#include <x264.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace pelio::peers {

// The same arguments give the same bytes. At 640 × 480 the square is 80 pixels wide with its top
// at row 200, and its left edge is n * 13 modulo 560, so frame 44 has wrapped round to column 12.
plat::Bytes movingPicture(int width, int height, int n, std::optional<uint8_t> markGrey) {
  plat::Bytes rgb(static_cast<size_t>(width) * height * 3);
  int square = std::max(8, height / 6);
  // The lower bound of 1 keeps the modulus from being zero or negative when the picture is no
  // wider than the square; the square then stays at column 0.
  int sx = (n * 13) % std::max(1, width - square);
  int sy = height / 2 - square / 2;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = rgb.data() + static_cast<size_t>(y) * width * 3;
    for (int x = 0; x < width; ++x) {
      uint8_t* p = row + x * 3;
      bool inSquare = x >= sx && x < sx + square && y >= sy && y < sy + square;
      // Tested before the square, so the block stays one solid grey even while the square passes
      // over it.
      if (markGrey && x < 64 && y < 64) {
        p[0] = p[1] = p[2] = *markGrey;
      } else if (inSquare) {
        p[0] = 250, p[1] = 250, p[2] = 240;
      } else {
        // The mask makes red wrap: with n = 1 the rightmost pixel reaches 256 and becomes 0.
        p[0] = static_cast<uint8_t>((x * 255 / std::max(1, width - 1) + n) & 0xFF);
        p[1] = static_cast<uint8_t>(y * 255 / std::max(1, height - 1));
        p[2] = static_cast<uint8_t>(96 + (n % 64));
      }
    }
  }
  return rgb;
}

plat::Bytes encodeJpeg(const plat::Bytes& rgb, int width, int height, JpegForm form, int quality) {
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitCompress(), tjDestroy);
  if (!tj) return {};
  int samp = TJSAMP_420;
  int flags = 0;
  switch (form) {
    case JpegForm::progressive420: flags |= TJFLAG_PROGRESSIVE; break;
    case JpegForm::s422: samp = TJSAMP_422; break;
    case JpegForm::s444: samp = TJSAMP_444; break;
    case JpegForm::grey: samp = TJSAMP_GRAY; break;
    default: break;
  }
  // A null buffer makes libturbojpeg allocate the output itself, so it has to go back through
  // tjFree.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // Pitch 0 means rows follow each other without padding. The size of rgb is not checked here: it
  // must hold width * height * 3 bytes.
  int rc = tjCompress2(tj.get(), rgb.data(), width, 0, height, TJPF_RGB, &out, &size, samp, quality, flags);
  plat::Bytes file;
  if (rc == 0 && out) file.assign(out, out + size);
  if (out) tjFree(out);
  // After a failed compression the file is empty, and stripping hands it back empty.
  if (form == JpegForm::noHuffmanTables) return stripHuffmanTables(file);
  return file;
}

plat::Bytes stripHuffmanTables(std::span<const uint8_t> f) {
  plat::Bytes out;
  if (f.size() < 4) return plat::Bytes(f.begin(), f.end());
  out.insert(out.end(), f.begin(), f.begin() + 2);
  size_t at = 2;
  while (at + 4 <= f.size() && f[at] == 0xFF) {
    uint8_t code = f[at + 1];
    // Big-endian, counting its own two bytes but not the marker's two: a length of 0x01A2 (418)
    // makes a segment of 420 bytes.
    size_t length = (size_t(f[at + 2]) << 8) | f[at + 3];
    // After the start-of-scan marker comes entropy-coded data, which cannot be walked as segments.
    // A segment running past the end stops the walk too; the rest is then copied unchanged.
    if (code == 0xDA || at + 2 + length > f.size()) break;
    if (code != 0xC4) out.insert(out.end(), f.begin() + at, f.begin() + at + 2 + length);
    at += 2 + length;
  }
  out.insert(out.end(), f.begin() + std::min(at, f.size()), f.end());
  return out;
}

void H264Encoder::X264Deleter::operator()(void* encoder) const {
  x264_encoder_close(static_cast<x264_t*>(encoder));
}

// A failure leaves encoder_ null, which ok() reports and encode() answers with nullopt.
H264Encoder::H264Encoder(int width, int height, int fps, int keyint, Options options)
    : width_(width), height_(height), colors_(options.colors) {
  x264_param_t p;
  // The zerolatency tune turns off lookahead and B-frames, so a picture's access unit comes out of
  // the same call that put it in.
  if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) return;
  p.i_width = width;
  p.i_height = height;
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = static_cast<uint32_t>(fps);
  p.i_fps_den = 1;
  p.i_keyint_max = keyint;
  p.i_keyint_min = keyint;
  p.b_repeat_headers = 1;
  p.b_annexb = 1;
  p.i_log_level = X264_LOG_NONE;
  p.i_threads = 1;
  p.i_slice_count = std::max(1, options.slices);
  // ITU-T H.273 code points: 1 BT.709, 6 BT.601 (525 lines), 2 unspecified.
  const int code = options.colors == Colors::bt709 ? 1 : options.colors == Colors::bt601 ? 6 : 2;
  p.vui.b_fullrange = 0;
  p.vui.i_colorprim = code;
  p.vui.i_transfer = code;
  p.vui.i_colmatrix = code;
  x264_param_apply_profile(&p, "baseline");
  encoder_.reset(x264_encoder_open(&p));
}

H264Encoder::~H264Encoder() = default;

std::optional<H264Encoder::AccessUnit> H264Encoder::encode(const plat::Bytes& rgb, bool forceKey) {
  if (!encoder_) return std::nullopt;
  x264_picture_t in, out;
  if (x264_picture_alloc(&in, X264_CSP_I420, width_, height_) < 0) return std::nullopt;
  // Studio range in the matrix the VUI names (BT.709 when it names none),
  // coefficients in 1/256: so a decoder that honours the VUI shows the RGB
  // picture's own colours.
  struct Matrix {
    int yr, yg, yb, br, bg, bb, rr, rg, rb;
  };
  // Each luma row sums to 220 and each chroma row to 0. White therefore gives (255 * 220 + 128) >>
  // 8 = 219, plus 16 is 235, and any grey gives exactly 128 in both chroma planes.
  static constexpr Matrix k709{47, 157, 16, -26, -86, 112, 112, -102, -10};
  static constexpr Matrix k601{66, 129, 25, -38, -74, 112, 112, -94, -18};
  const Matrix& m = colors_ == Colors::bt601 ? k601 : k709;
  auto put = [](int offset, int v) { return static_cast<uint8_t>(std::clamp(offset + ((v + 128) >> 8), 0, 255)); };
  for (int y = 0; y < height_; ++y) {
    for (int x = 0; x < width_; ++x) {
      const uint8_t* p = rgb.data() + (static_cast<size_t>(y) * width_ + x) * 3;
      in.img.plane[0][y * in.img.i_stride[0] + x] = put(16, m.yr * p[0] + m.yg * p[1] + m.yb * p[2]);
      // Chroma is taken from the top-left pixel of each 2 × 2 block, not averaged over it.
      if ((x & 1) == 0 && (y & 1) == 0) {
        in.img.plane[1][(y / 2) * in.img.i_stride[1] + x / 2] = put(128, m.br * p[0] + m.bg * p[1] + m.bb * p[2]);
        in.img.plane[2][(y / 2) * in.img.i_stride[2] + x / 2] = put(128, m.rr * p[0] + m.rg * p[1] + m.rb * p[2]);
      }
    }
  }
  in.i_pts = pts_++;
  in.i_type = forceKey ? X264_TYPE_IDR : X264_TYPE_AUTO;
  x264_nal_t* nals = nullptr;
  int count = 0;
  auto* enc = static_cast<x264_t*>(encoder_.get());
  int size = x264_encoder_encode(enc, &nals, &count, &in, &out);
  x264_picture_clean(&in);
  // Zero means no output and a negative value an error; the caller sees nullopt for both.
  if (size <= 0) return std::nullopt;
  AccessUnit au;
  // x264 lays the payloads of one call out back to back, so the first pointer and the total size
  // cover all units. They are copied because x264 reuses that memory on the next encode.
  au.annexB.assign(nals[0].p_payload, nals[0].p_payload + size);
  au.keyframe = out.b_keyframe != 0;
  return au;
}

namespace {

// The spans point into d, so its bytes must outlive them. Anything before the first start code is
// dropped.
std::vector<std::span<const uint8_t>> splitUnits(std::span<const uint8_t> d) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= d.size();) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 3;
    } else {
      ++i;
    }
  }
  std::vector<std::span<const uint8_t>> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    // Trailing zeros belong to the next 4-byte start code or to padding, as a NAL unit cannot end
    // in a zero byte. In 00 00 01 67 42 00 00 00 01 68 the first unit ends at 6, is trimmed to 5
    // and leaves 67 42.
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : d.size();
    while (end > starts[k] && d[end - 1] == 0) --end;
    if (end > starts[k]) units.push_back(d.subspan(starts[k], end - starts[k]));
  }
  return units;
}

}  // namespace

plat::Bytes withStartCodes(std::span<const uint8_t> annexB, int size) {
  plat::Bytes out;
  for (auto unit : splitUnits(annexB)) {
    if (size == 4) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

plat::Bytes withoutNalTypes(std::span<const uint8_t> annexB, std::vector<int> drop) {
  plat::Bytes out;
  for (auto unit : splitUnits(annexB)) {
    // Reading unit[0] relies on splitUnits leaving out empty units.
    if (std::find(drop.begin(), drop.end(), unit[0] & 0x1F) != drop.end()) continue;
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

}  // namespace pelio::peers
