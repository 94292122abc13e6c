#pragma once

// Wallpapers and texts for the synthetic desktop, made at test time: images
// of plain colour regions (so a test can tell where each part of the file
// landed on the desktop), a file that is no image, and a long text with
// comments, tabs and non-ASCII characters.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace pelio::test {

struct RGB {
  uint8_t r = 0, g = 0, b = 0;
};

// The colour of image pixel (x, y).
using PixelColour = std::function<RGB(size_t x, size_t y)>;

// A w × h JPEG (high quality) or PNG of the colours; false when it cannot
// be written.
bool writeJpeg(const std::filesystem::path& file, size_t w, size_t h, const PixelColour& colour);
bool writePng(const std::filesystem::path& file, size_t w, size_t h, const PixelColour& colour);

// A file of bytes that begin like no image format.
bool writeNonImage(const std::filesystem::path& file);

// `count` lines: every fifth a "//" comment (some indented), tabs, and
// non-ASCII letters and symbols; joined with line feeds, no final one.
std::vector<std::string> sampleLines(size_t count);
bool writeLines(const std::filesystem::path& file, const std::vector<std::string>& lines);

}  // namespace pelio::test
