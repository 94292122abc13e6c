// PNG output of a composed picture (platctl png, tests).

#include <fcntl.h>
#include <png.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/desktop/desktop.h"

namespace plat::desk::admin {

namespace {
// Closing the stream also closes the descriptor that fdopen took over.
struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
}  // namespace

std::optional<Error> writePNGFile(const std::string& path, const uint8_t* bgra, size_t bytesPerRow, uint32_t width,
                                  uint32_t height) {
  auto fail = [&](const std::string& why) { return Error{"plat.desktop", kErrFailure, path + ": " + why}; };
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. An existing
  // file is emptied here, before any encoding.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail("cannot create");
  std::unique_ptr<FILE, FileCloser> file(fdopen(fd, "wb"));
  // When fdopen fails it has not taken the descriptor, so it is closed by hand; after success only
  // the stream may close it.
  if (!file) {
    ::close(fd);
    return fail("cannot open");
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (png == nullptr || info == nullptr) {
    png_destroy_write_struct(&png, &info);
    return fail("libpng failed");
  }
  // Allocated before setjmp so that a jump back does not skip its destructor. It holds three bytes
  // per pixel, without alpha.
  std::vector<uint8_t> row(size_t(width) * 3);
  // libpng reports errors by longjmp; nothing with a destructor lives between here and the writes.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return fail("write failed");
  }
  png_init_io(png, file.get());
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 3);
  png_write_info(png, info);
  for (uint32_t y = 0; y < height; ++y) {
    // Rows are stepped by bytesPerRow, so padding after the last pixel is skipped.
    const uint8_t* src = bgra + size_t(y) * bytesPerRow;
    for (uint32_t x = 0; x < width; ++x) {
      // Swaps BGRA to RGB and drops alpha: bytes 10, 20, 30, 255 become 30, 20, 10.
      row[x * 3 + 0] = src[x * 4 + 2];
      row[x * 3 + 1] = src[x * 4 + 1];
      row[x * 3 + 2] = src[x * 4 + 0];
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return std::nullopt;
}

}  // namespace plat::desk::admin
