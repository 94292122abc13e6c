#include "stream/stream_link.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <system_error>
#include <thread>

#include "agent/bounded_queue.h"
#include "agent/time_base.h"
#include "platform/runtime/task.h"
#include "platform/runtime/thread_name.h"
#include "stream/le.h"
#include "stream/link_msg.h"

namespace pelio {
namespace {

constexpr double kRetrySeconds = 0.1;
// The caller of finish() waits this long for wq before interrupting a
// blocked write.
constexpr double kFinishSeconds = 0.3;
constexpr int kSendBufferBytes = 4 * 1024 * 1024;
// A sender that reads nothing for this long ends the link rather than
// backing the encoders up.
constexpr suseconds_t kSendTimeoutMicros = 250'000;
// More pending frames than this can only be frames whose stripes never all
// arrive.
constexpr size_t kMaxPendingFrames = 16;

// The task's sleep ends at once in a cancelled task; the retries keep their
// pace then instead of spinning until the deadline.
void keepPace(double seconds) {
  sleepSeconds(seconds);
  if (plat::rt::Task::isCancelled()) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

plat::UniqueFd duplicate(int fd) { return plat::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

// send(2) rather than write(2): MSG_NOSIGNAL is Linux's way to keep a closed
// peer from raising SIGPIPE. SO_SNDTIMEO's EAGAIN counts as a failure.
bool sendAll(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    ssize_t r = ::send(fd, data, length, MSG_NOSIGNAL);
    if (r > 0) {
      data += r;
      length -= static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

bool readAll(int fd, uint8_t* data, size_t length) {
  while (length > 0) {
    ssize_t r = ::read(fd, data, length);
    if (r > 0) {
      data += r;
      length -= static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

bool peerIsSameUser(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) return false;
  return linkPeerAccepted(cred.uid, ::geteuid());
}

// One connection attempt: a connected, checked socket or none.
plat::UniqueFd attempt(const std::string& path) {
  plat::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  // Linux has no length byte; the address ends after the path's zero byte.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return {};
  return fd;
}

}  // namespace

bool linkPeerAccepted(uid_t peerUid, uid_t ownUid) { return peerUid == ownUid || peerUid == 0; }

StreamLink::StreamLink() : wq_("link.write", plat::rt::Qos::userInteractive), discarding_(true) {}

StreamLink::StreamLink(SocketKey, plat::UniqueFd fd, plat::UniqueFd interruptFD)
    : fd_(std::move(fd)),
      interruptFD_(std::move(interruptFD)),
      wq_("link.write", plat::rt::Qos::userInteractive),
      discarding_(false) {}

StreamLink::~StreamLink() {
  // The owner should have finished the link; if not, the shutdown at least
  // ends a reader still blocked on its duplicate. Nothing here waits.
  std::lock_guard g(fdLock_);
  if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
}

std::shared_ptr<StreamLink> StreamLink::connect(const std::string& path, double timeout,
                                                std::function<bool()> stopping) {
  // An empty path names Linux's abstract namespace, a cut one another socket.
  if (path.empty() || path.size() > kMaxLinkPathBytes || path.find('\0') != std::string::npos) return nullptr;
  if (!(timeout > 0)) return nullptr;
  const uint64_t deadline = now() + secondsToTicks(timeout);
  for (;;) {
    if (stopping && stopping()) return nullptr;
    if (plat::UniqueFd fd = attempt(path)) {
      if (!peerIsSameUser(fd.get())) return nullptr;
      int one = kSendBufferBytes;
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &one, sizeof one);
      timeval stall{0, kSendTimeoutMicros};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
      plat::UniqueFd interrupt = duplicate(fd.get());
      if (!interrupt) return nullptr;
      return std::make_shared<StreamLink>(SocketKey{}, std::move(fd), std::move(interrupt));
    }
    keepPace(kRetrySeconds);
    if (now() >= deadline) return nullptr;
  }
}

void StreamLink::send(uint8_t type, plat::Bytes header, plat::Bytes payload, std::function<void()> onSent) {
  wq_.async([self = shared_from_this(), type, header = std::move(header), payload = std::move(payload),
             onSent = std::move(onSent)] { self->write(type, header, payload, onSent); });
}

void StreamLink::write(uint8_t type, const plat::Bytes& header, const plat::Bytes& payload,
                       const std::function<void()>& onSent) {
  int fd;
  {
    std::lock_guard g(fdLock_);
    fd = fd_.get();  // only wq closes it, so it stays open for this item
  }
  if (fd < 0 || writeErrors() > 0) {
    if (discarding_ && onSent) onSent();
    return;
  }
  const uint64_t n = 1 + uint64_t{header.size()} + uint64_t{payload.size()};
  if (n > UINT32_MAX) {
    // A length that does not fit would desynchronise the sender's framing.
    assert(!"link message longer than 4 GiB");
    writeFailed(fd);
    return;
  }
  plat::Bytes head;
  head.reserve(5 + header.size());
  for (int i = 0; i < 4; ++i) head.push_back(static_cast<uint8_t>(n >> (8 * i)));
  head.push_back(type);
  head.insert(head.end(), header.begin(), header.end());
  if (!sendAll(fd, head.data(), head.size())) return writeFailed(fd);
  bytesWritten_.fetch_add(static_cast<int64_t>(head.size()), std::memory_order_relaxed);
  if (!payload.empty()) {
    if (!sendAll(fd, payload.data(), payload.size())) return writeFailed(fd);
    bytesWritten_.fetch_add(static_cast<int64_t>(payload.size()), std::memory_order_relaxed);
  }
  if (onSent) onSent();
}

void StreamLink::writeFailed(int fd) {
  writeErrors_.fetch_add(1, std::memory_order_relaxed);
  ::shutdown(fd, SHUT_RDWR);
  if (auto onClose = onCloseCopy()) onClose();
}

void StreamLink::startReader() {
  plat::UniqueFd readFd;
  {
    std::lock_guard g(fdLock_);
    if (!fd_) return;
    readFd = duplicate(fd_.get());
  }
  if (readFd) {
    try {
      std::thread(readLoop, weak_from_this(), std::move(readFd)).detach();
      return;
    } catch (const std::system_error&) {
      // No thread, no reader: the owner learns it as the end of the link.
    }
  }
  if (auto onClose = onCloseCopy()) onClose();
}

void StreamLink::readLoop(std::weak_ptr<StreamLink> weak, plat::UniqueFd fd) {
  plat::rt::setCurrentThreadName("link.read");
  for (;;) {
    uint8_t head[4];
    if (!readAll(fd.get(), head, sizeof head)) break;
    const uint32_t n = readLE32(head);
    // The length is checked before anything is allocated for it.
    if (n == 0 || n > kMaxIncomingLength) break;
    plat::Bytes message(n, 0);
    if (!readAll(fd.get(), message.data(), n)) break;
    // The link is held only while a message is handled, never across a
    // blocking read, so its owner can let it go.
    std::shared_ptr<StreamLink> link = weak.lock();
    if (!link) return;
    link->handle(message);
  }
  if (std::shared_ptr<StreamLink> link = weak.lock()) {
    if (auto onClose = link->onCloseCopy()) onClose();
  }
}

void StreamLink::handle(const plat::Bytes& message) {
  const size_t n = message.size();
  const uint8_t type = message[0];
  const int64_t stripe = n >= 2 ? message[1] : 0;
  if (type == LinkMsg::resize) {
    std::function<void(plat::Bytes)> onResize;
    {
      std::lock_guard g(callbackLock_);
      onResize = onResize_;
    }
    std::lock_guard g(controls_);
    if (onResize) onResize(plat::Bytes(message.begin() + 1, message.end()));
    return;
  }
  std::lock_guard g(controls_);
  const Requests& r = requests_;
  switch (type) {
    case LinkMsg::ack:
      if (n >= 10 && r.onAck) r.onAck(stripe, static_cast<int64_t>(readLE64(&message[2])));
      break;
    case LinkMsg::refresh:
      if (r.onRefresh) r.onRefresh(stripe);
      break;
    case LinkMsg::keyframe:
      if (r.onKey) r.onKey(stripe);
      break;
    case LinkMsg::bitrate:
      if (n >= 9 && r.onBitrate) r.onBitrate(static_cast<double>(readLE64(&message[1])));
      break;
    case LinkMsg::stillPull:
    case LinkMsg::stillArm:
      if (n == 5 && r.onStill) r.onStill(type, readLE32(&message[1]), false);
      break;
    case LinkMsg::stillResult:
      if (n == 6 && r.onStill) r.onStill(type, readLE32(&message[1]), message[5] == 1);
      break;
    default:
      break;  // not a request of ours: skipped
  }
}

void StreamLink::finish() {
  assert(!wq_.isCurrent());
  auto closed = boundedQueue<bool>(wq_, kFinishSeconds, [self = shared_from_this()] {
    std::lock_guard g(self->fdLock_);
    if (self->fd_) {
      ::shutdown(self->fd_.get(), SHUT_RDWR);
      self->fd_.reset();
    }
    return true;
  });
  std::lock_guard g(fdLock_);
  if (interruptFD_) {
    // Same socket as fd_: the shutdown makes a write blocked on wq fail.
    if (!closed) ::shutdown(interruptFD_.get(), SHUT_RDWR);
    interruptFD_.reset();
  }
}

void StreamLink::delivered(uint32_t frame, int64_t stripe, int64_t stripes, std::optional<int64_t> generation) {
  assert(wq_.isCurrent());
  if (generation && *generation != deliveryGeneration()) return;
  std::set<int64_t>& sent = firstFrameStripes_[frame];
  sent.insert(stripe);
  if (static_cast<int64_t>(sent.size()) == stripes) {
    firstFrameStripes_.erase(frame);
    deliveredFrames_.fetch_add(1, std::memory_order_relaxed);
    progress_->mark();
    if (!firstFrameDelivered_.isSet()) {
      firstFrameDelivered_.set();
      // A copy: the callback may install the next one.
      if (auto onFirstFrame = onFirstFrame_) onFirstFrame();
    }
  }
  if (firstFrameStripes_.size() > kMaxPendingFrames) firstFrameStripes_.clear();
}

void StreamLink::resetFirstFrameStripes() {
  assert(wq_.isCurrent());
  deliveryGeneration_.fetch_add(1, std::memory_order_relaxed);
  firstFrameStripes_.clear();
}

int64_t StreamLink::resetFirstFrameDelivery(std::function<void()> onFirstFrame) {
  assert(wq_.isCurrent());
  firstFrameDelivered_.reset();
  int64_t generation = deliveryGeneration_.fetch_add(1, std::memory_order_relaxed) + 1;
  firstFrameStripes_.clear();
  onFirstFrame_ = std::move(onFirstFrame);
  return generation;
}

size_t StreamLink::pendingFrames() const {
  assert(wq_.isCurrent());
  return firstFrameStripes_.size();
}

void StreamLink::installRequests(Requests requests) {
  std::lock_guard g(controls_);
  requests_ = std::move(requests);
}

StreamLink::Requests StreamLink::requests() const {
  std::lock_guard g(controls_);
  return requests_;
}

void StreamLink::setOnResize(std::function<void(plat::Bytes body)> f) {
  std::lock_guard g(callbackLock_);
  onResize_ = std::move(f);
}

void StreamLink::setOnClose(std::function<void()> f) {
  std::lock_guard g(callbackLock_);
  onClose_ = std::move(f);
}

std::function<void()> StreamLink::onCloseCopy() const {
  std::lock_guard g(callbackLock_);
  return onClose_;
}

}  // namespace pelio
