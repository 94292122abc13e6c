/*
 * Opens a listening Unix-domain socket, then plays one scripted exchange on a single connection
 * and times how long the other side takes to hang up. The constructor does all the socket setup
 * and records the first failure as text, so listening() has to be checked before run(). In run()
 * one deadline, fixed at entry, supplies the timeout of each poll, both for the connection and for
 * its end. The modes differ only in what is written before that wait.
 */
#include "peers/linkpeer/link_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

namespace pelio::peers {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxSocketPath = 103;
constexpr auto kWellFormedPeriod = std::chrono::milliseconds(100);
// A type the link's reader does not know: skipped, never answered.
constexpr uint8_t kUnlistedType = 0x90;

// N (little-endian, counting the type byte and the body), the type, the body.
std::vector<uint8_t> framed(uint32_t n, uint8_t type, const std::vector<uint8_t>& body = {}) {
  // n is written as given and not checked against the body, which is what lets the length modes
  // announce a size that does not match.
  std::vector<uint8_t> bytes;
  bytes.reserve(5 + body.size());
  // Low byte first: 65,536 goes out as 00 00 01 00.
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(n >> shift));
  bytes.push_back(type);
  for (uint8_t b : body) bytes.push_back(b);
  return bytes;
}

bool writeAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
    // would end the process before the result is printed.
    ssize_t r = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (r > 0) {
      done += static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

// Never negative, because poll takes a negative timeout as no limit at all. Less than a whole
// millisecond left counts as 0.
int msUntil(Clock::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until `until` for the agent's end of the connection (its end of
// input here: read gives 0 or fails); true when it came. Whatever the agent
// sends meanwhile is read and dropped.
bool awaitEnd(int fd, Clock::time_point until) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, msUntil(until));
    if (r < 0 && errno == EINTR) continue;
    // 0 is the deadline passing; a negative result here is a poll failure, which also counts as no
    // end seen.
    if (r <= 0) return false;
    uint8_t buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
}

double msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

std::optional<LinkPeerMode> linkPeerMode(std::string_view text) {
  if (text == "len65536") return LinkPeerMode::len65536;
  if (text == "len0") return LinkPeerMode::len0;
  if (text == "close") return LinkPeerMode::close;
  if (text == "wellformed") return LinkPeerMode::wellformed;
  return std::nullopt;
}

LinkPeer::LinkPeer(std::string socketPath) : path_(std::move(socketPath)) {
  if (path_.empty() || path_.size() > kMaxSocketPath) {
    error_ = "socket path must be 1 to 103 bytes";
    return;
  }
  plat::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    error_ = std::string("socket: ") + std::strerror(errno);
    return;
  }
  // Zero-filled, so the path copied below without its terminator is still followed by a NUL.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path_.data(), path_.size());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error_ = "bind " + path_ + ": " + std::strerror(errno);
    return;
  }
  // Set as soon as bind has made the file, so the destructor removes it even if listen fails.
  // After a failed bind it stays false, and a file that was already at the path is left alone.
  madeFile_ = true;
  if (::listen(fd.get(), 1) != 0) {
    error_ = std::string("listen: ") + std::strerror(errno);
    return;
  }
  // Handed over only once listen has succeeded, which is what makes listening() mean that run()
  // can accept.
  listener_ = std::move(fd);
}

LinkPeer::~LinkPeer() {
  if (madeFile_) ::unlink(path_.c_str());
}

std::optional<double> LinkPeer::run(LinkPeerMode mode, double seconds) {
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  pollfd p{listener_.get(), POLLIN, 0};
  while (::poll(&p, 1, msUntil(until)) < 0 && errno == EINTR) {
  }
  // On a timeout or a poll error revents is still 0, so both end here.
  if (!(p.revents & POLLIN)) return std::nullopt;
  plat::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!conn) return std::nullopt;

  switch (mode) {
    case LinkPeerMode::close:
      return std::nullopt;  // conn closes here
    case LinkPeerMode::len65536:
    case LinkPeerMode::len0: {
      const uint32_t n = mode == LinkPeerMode::len0 ? 0 : 65'536;
      if (!writeAll(conn.get(), framed(n, kUnlistedType))) return std::nullopt;
      // Taken after the write, so the result covers only the agent's reaction. The connection
      // stays open until run() returns, so the agent's hang-up is not an answer to ours.
      const auto wrote = Clock::now();
      if (!awaitEnd(conn.get(), until)) return std::nullopt;
      return msBetween(wrote, Clock::now());
    }
    case LinkPeerMode::wellformed: {
      // 5 is the type byte plus the four body bytes, so this length is true.
      const std::vector<uint8_t> message = framed(5, kUnlistedType, {1, 2, 3, 4});
      const auto first = Clock::now();
      // Send times are counted from the first one, so they do not drift. The wait for the end
      // doubles as the pause between messages, and a failed write is taken as the end as well.
      for (auto next = first; next < until; next += kWellFormedPeriod) {
        if (!writeAll(conn.get(), message) || awaitEnd(conn.get(), std::min(next + kWellFormedPeriod, until))) {
          return msBetween(first, Clock::now());
        }
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace pelio::peers
