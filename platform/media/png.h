#pragma once

// PNG output on libpng: 8-bit RGB without alpha (crops of decoded pictures)
// or 8-bit RGBA with straight alpha (cursor images), tagged sRGB. Images in
// other layouts are converted first (premultiplied BGRA is un-premultiplied
// into RGBA; grey becomes RGB).
//
// Threads: any thread; no shared state.

#include <filesystem>
#include <optional>

#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/media/image.h"

namespace plat::media {

constexpr Status kErrPngEncode = -50;
constexpr Status kErrPngFile = -43;  // the folder is missing or not writable

enum class PngChannels { rgb, rgba };

// The PNG file's bytes; nullopt when encoding fails.
std::optional<Bytes> pngEncode(const Image& image, PngChannels channels);

// Writes the PNG to path, replacing an existing file atomically (a temporary
// file beside it, renamed over). A missing folder fails with kErrPngFile and
// creates nothing.
Status pngWriteFile(const Image& image, PngChannels channels, const std::filesystem::path& path);

// Decodes a PNG into an image (rgbaStraight, or rgb when it has no alpha);
// nullptr on failure.
ImageRef pngDecode(const uint8_t* data, size_t size);

}  // namespace plat::media
