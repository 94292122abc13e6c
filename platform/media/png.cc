#include "platform/media/png.h"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "platform/core/file_io.h"
#include "platform/core/unique_fd.h"

namespace plat::media {

// libpng's simplified API keeps its setjmp/longjmp inside libpng, so no
// C++ object of ours ever lives in a frame that a longjmp skips.

namespace {

struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
struct MallocFree {
  void operator()(char* p) const { std::free(p); }
};

}  // namespace

std::optional<Bytes> pngEncode(const Image& image, PngChannels channels) {
  const ImageLayout want = channels == PngChannels::rgb ? ImageLayout::rgb : ImageLayout::rgbaStraight;
  // convertImage shares ownership; wrap the caller's image without copying
  // when it already has the right layout.
  ImageRef converted;
  const Image* src = &image;
  if (image.layout() != want) {
    converted = convertImage(std::make_shared<const Image>(image), want);
    if (!converted) return std::nullopt;
    src = converted.get();
  }

  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = png_uint_32(src->width());
  img.height = png_uint_32(src->height());
  img.format = channels == PngChannels::rgb ? PNG_FORMAT_RGB : PNG_FORMAT_RGBA;

  char* buffer = nullptr;
  size_t length = 0;
  std::unique_ptr<FILE, FileClose> stream(open_memstream(&buffer, &length));
  if (!stream) return std::nullopt;
  const int ok = png_image_write_to_stdio(&img, stream.get(), 0, src->data(),
                                          png_int_32(src->bytesPerRow()), nullptr);
  png_image_free(&img);
  stream.reset();  // closing publishes buffer and length
  std::unique_ptr<char, MallocFree> owned(buffer);
  if (!ok || !buffer || length == 0) return std::nullopt;
  const auto* p = reinterpret_cast<const uint8_t*>(buffer);
  return Bytes(p, p + length);
}

Status pngWriteFile(const Image& image, PngChannels channels, const std::filesystem::path& path) {
  auto bytes = pngEncode(image, channels);
  if (!bytes) return kErrPngEncode;
  const auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return kErrPngFile;
  // A temporary file beside the target, renamed over it, so a reader never
  // sees half a PNG.
  std::random_device rd;
  // Built by appending: g++ 12 at -O3 mistakes `"." + string` for an
  // overlapping memcpy (-Wrestrict) and fails the build.
  std::string name(".");
  name += path.filename().string();
  name += '.';
  name += std::to_string(rd());
  name += ".tmp";
  const auto temp = folder / name;
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) return kErrPngFile;
  const bool written =
      writeAll(fd.get(), std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  const bool closed = ::close(fd.release()) == 0;
  if (!written || !closed || std::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return kErrPngFile;
  }
  return kStatusOK;
}

ImageRef pngDecode(const uint8_t* data, size_t size) {
  if (!data || size < 8 || png_sig_cmp(data, 0, 8) != 0) return nullptr;
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data, size)) {
    png_image_free(&img);
    return nullptr;
  }
  const bool alpha = (img.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  img.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  const size_t w = img.width, h = img.height;
  if (w == 0 || h == 0 || w * h > (size_t{1} << 26)) {  // the same bound as JPEG
    png_image_free(&img);
    return nullptr;
  }
  const size_t bpr = w * (alpha ? 4 : 3);
  Bytes pixels(bpr * h);
  const int ok = png_image_finish_read(&img, nullptr, pixels.data(), png_int_32(bpr), nullptr);
  png_image_free(&img);
  if (!ok) return nullptr;
  return Image::make(alpha ? ImageLayout::rgbaStraight : ImageLayout::rgb, w, h, std::move(pixels), bpr);
}

}  // namespace plat::media
