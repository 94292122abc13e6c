/*
 * Recognises JPEG or PNG by the leading bytes, never by file name, and hands the data to the
 * matching decoder. The path overload reads the whole file into memory and then calls the byte
 * overload.
 */
#include "platform/media/image_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/media/jpeg.h"
#include "platform/media/png.h"

namespace plat::media {

namespace {

// Image files beyond this size are not pictures we read.
constexpr off_t kMaxFileBytes = off_t{256} << 20;

}  // namespace

bool looksLikeJpeg(const uint8_t* data, size_t size) {
  return data && size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

bool looksLikePng(const uint8_t* data, size_t size) {
  static const uint8_t kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return data && size >= 8 && std::equal(kSig, kSig + 8, data);
}

ImageRef imageSourceFirstImage(const uint8_t* data, size_t size) {
  if (looksLikeJpeg(data, size)) return jpegDecode(data, size);
  if (looksLikePng(data, size)) return pngDecode(data, size);
  return nullptr;
}

ImageRef imageSourceFirstImage(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  Bytes bytes;
  // Checks the descriptor already open, so the answer is about the very file being read.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= kMaxFileBytes;
  if (ok) {
    bytes.resize(size_t(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      // An interrupted read is retried; end of file or another error ends the loop.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += size_t(n);
    }
    // Keeps only what arrived. A file that shrank meanwhile goes to the decoder short instead of
    // padded with zeros.
    bytes.resize(got);
  }
  ::close(fd);
  if (!ok || bytes.empty()) return nullptr;
  return imageSourceFirstImage(bytes.data(), bytes.size());
}

}  // namespace plat::media
