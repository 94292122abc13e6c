/*
 * Paints test pictures pixel by pixel from a colour callback and builds sample text whose content
 * depends only on the line index, so tests can predict both. JPEGs are encoded in memory and share
 * one byte writer with the text files, while PNGs go to disk through the library call. Failures
 * come back as false.
 */
#include "tests/selftest/desktop/desktop_fixtures.h"

#include <fstream>

#include "platform/media/image.h"
#include "platform/media/jpeg.h"
#include "platform/media/png.h"

namespace pelio::test {

namespace {

plat::media::ImageRef image(size_t w, size_t h, const PixelColour& colour) {
  plat::Bytes rgb(w * h * 3);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      const RGB c = colour(x, y);
      // Rows are packed without padding, three bytes a pixel: with w = 1920, pixel (2, 1) starts
      // at byte (1920 + 2) * 3 = 5766.
      uint8_t* p = rgb.data() + (y * w + x) * 3;
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
    }
  return plat::media::Image::make(plat::media::ImageLayout::rgb, w, h, std::move(rgb));
}

bool writeBytes(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  return bool(out);
}

}  // namespace

bool writeJpeg(const std::filesystem::path& file, size_t w, size_t h, const PixelColour& colour) {
  auto img = image(w, h, colour);
  if (!img) return false;
  auto bytes = plat::media::jpegEncode(*img, 0.95);
  return bytes && writeBytes(file, std::string(bytes->begin(), bytes->end()));
}

bool writePng(const std::filesystem::path& file, size_t w, size_t h, const PixelColour& colour) {
  auto img = image(w, h, colour);
  return img && plat::media::pngWriteFile(*img, plat::media::PngChannels::rgb, file) == 0;
}

bool writeNonImage(const std::filesystem::path& file) { return writeBytes(file, "plain text, not a picture\n"); }

std::vector<std::string> sampleLines(size_t count) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 5) {
      case 0: lines.push_back((i % 2 ? "\t// " : "// ") + std::string("comment ") + n + " – naïve façade ✓"); break;
      case 1: lines.push_back("\tint value" + n + " = " + n + ";\t// trailing"); break;
      case 2: lines.push_back("    return Größe(" + n + ") * π;"); break;
      case 3: lines.push_back("$ ls -la /tmp/日本語/" + n); break;
      default: lines.push_back(""); break;
    }
  }
  return lines;
}

bool writeLines(const std::filesystem::path& file, const std::vector<std::string>& lines) {
  std::string text;
  // The separator goes before each line but the first, so {"a", ""} gives "a\n" and an empty list
  // an empty file.
  for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return writeBytes(file, text);
}

}  // namespace pelio::test
