#pragma once

// The agent's few direct file operations: descriptors that close themselves,
// whole writes, and opens that a planted symlink or FIFO cannot redirect or
// block.

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pelio {

// One open descriptor, closed when its owner goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

// Writes all of `bytes`, going on after signals and short writes; false
// when a write fails.
bool writeAll(int fd, std::string_view bytes);

// Opens `path` for writing, creating it (0644) when missing, with `flags`
// added (O_APPEND, O_TRUNC). A symlink at the path is refused, and so is
// anything but a regular file: a FIFO there must not block the caller.
UniqueFd openFileForWriting(const std::filesystem::path& path, int flags);

// The whole text of the regular file at `path` (not through a symlink),
// if it is at most `maxBytes` long.
std::optional<std::string> readSmallFile(const std::filesystem::path& path, size_t maxBytes);

}  // namespace pelio
