#pragma once

// An image source over a file or bytes: the first picture of a JPEG or PNG.
//
// Threads: any thread; no shared state.

#include <filesystem>

#include "platform/core/value.h"
#include "platform/media/image.h"

namespace plat::media {

// The first image, decoded, or nullptr for a missing, unreadable or
// unrecognised file. JPEG gives bgraPremultiplied, PNG rgbaStraight or rgb.
ImageRef imageSourceFirstImage(const std::filesystem::path& path);
ImageRef imageSourceFirstImage(const uint8_t* data, size_t size);

// Whether the bytes begin like a JPEG or a PNG.
bool looksLikeJpeg(const uint8_t* data, size_t size);
bool looksLikePng(const uint8_t* data, size_t size);

}  // namespace plat::media
