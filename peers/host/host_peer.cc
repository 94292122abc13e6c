/*
 * Runs a loopback TCP listener whose server thread polls the sockets, cuts the byte stream into
 * length-prefixed messages and records them with their arrival time. Other threads state wishes
 * through flags under the mutex, which the server thread reads at the start of each round. They
 * wait for results on one condition variable, notified when a connection or the records change.
 * Sending bypasses the server thread and writes straight to the connection from the caller's
 * thread.
 */
#include "peers/host/host_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/json/json_parser.h"
#include "platform/json/json_writer.h"

namespace pelio::peers {
namespace {

uint64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

// Types whose bodies get the canonical JSON check; bodies of other types are stored unchecked.
bool isJSONType(uint8_t type) { return type == 1 || type == 2 || type == 4 || type == 5; }

// Limits the length field, which counts the type byte, so a body has at most 16,777,215 bytes.
constexpr uint32_t kMaxMessage = 16'777'216;

}  // namespace

HostPeer::HostPeer(uint16_t port) : port_(port) {
  // Without a listener no thread starts; the destructor therefore tests joinable().
  if (!openListener()) return;
  thread_ = std::thread([this] { serve(); });
}

HostPeer::~HostPeer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  // Joined with the mutex released, since the server thread needs it to see stop_, and before the
  // descriptors it uses are closed.
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (connFd_ >= 0) ::close(connFd_);
}

bool HostPeer::openListener() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error_ = std::strerror(errno);
    return false;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd, 4) < 0) {
    error_ = std::strerror(errno);
    ::close(fd);
    return false;
  }
  // Port 0 lets the kernel choose, so the real port is read back; a later resumeListening() binds
  // that same number.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  std::lock_guard<std::mutex> lock(mutex_);
  listenFd_ = fd;
  return true;
}

void HostPeer::serve() {
  std::vector<uint8_t> pending;
  for (;;) {
    int lfd, cfd;
    bool reading;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
      // Closed here, between polls, so this thread never polls a listener closed under it; the
      // notification releases stopListening().
      if (!wantListen_ && listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
        changed_.notify_all();
      }
      lfd = listenFd_;
      cfd = connFd_;
      reading = reading_;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (lfd >= 0) fds[n++] = {lfd, POLLIN, 0};
    if (cfd >= 0 && reading) fds[n++] = {cfd, POLLIN, 0};
    // The 10 ms limit is how changed flags get noticed, as nothing else wakes the poll. With no
    // descriptors it is a plain sleep.
    if (::poll(fds, n, 10) <= 0) continue;
    for (nfds_t i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == lfd) {
        int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard<std::mutex> lock(mutex_);
        // The newest connection wins. Bytes of an unfinished message from the old one are dropped
        // too, or they would shift the new stream's framing.
        if (connFd_ >= 0) ::close(connFd_);
        connFd_ = c;
        ++connections_;
        pending.clear();
        changed_.notify_all();
      } else {
        readFrom(fds[i].fd, pending);
      }
    }
  }
}

void HostPeer::readFrom(int fd, std::vector<uint8_t>& pending) {
  uint8_t buffer[65536];
  ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
  if (got < 0 && errno == EINTR) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // An accept earlier in the same poll round may have replaced this connection; its result must
  // not close the new one.
  if (fd != connFd_) return;
  if (got <= 0) {
    ::close(connFd_);
    connFd_ = -1;
    changed_.notify_all();
    return;
  }
  pending.insert(pending.end(), buffer, buffer + got);
  size_t at = 0;
  // Five bytes are the length and the type. Bytes 0 0 0 3 T a b have length 3: a type, a two-byte
  // body, and 7 bytes consumed.
  while (pending.size() - at >= 5) {
    uint32_t length = (uint32_t(pending[at]) << 24) | (uint32_t(pending[at + 1]) << 16) |
                      (uint32_t(pending[at + 2]) << 8) | uint32_t(pending[at + 3]);
    if (length == 0 || length > kMaxMessage) {
      ::close(connFd_);
      connFd_ = -1;
      pending.clear();
      changed_.notify_all();
      return;
    }
    // The rest has not arrived; what is here stays in pending for the next read.
    if (pending.size() - at < 4 + size_t(length)) break;
    Message m;
    m.type = pending[at + 4];
    m.body.assign(pending.begin() + static_cast<ptrdiff_t>(at + 5),
                  pending.begin() + static_cast<ptrdiff_t>(at + 4 + length));
    m.atNs = monotonicNs();
    if (isJSONType(m.type)) {
      std::string text(m.body.begin(), m.body.end());
      auto parsed = plat::json::parse(text);
      // Text that fails to parse counts as well as text that differs when written back. The
      // message is recorded either way.
      if (!parsed || plat::json::write(*parsed.value) != text) ++nonCanonical_;
    }
    received_.push_back(std::move(m));
    at += 4 + length;
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(at));
  changed_.notify_all();
}

bool HostPeer::listening() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return listenFd_ >= 0;
}

int HostPeer::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

bool HostPeer::isConnected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connFd_ >= 0;
}

bool HostPeer::waitForConnections(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Needs a connection open now as well: n past connections that have all closed do not satisfy
  // it.
  return changed_.wait_for(lock, timeout, [&] { return connections_ >= n && connFd_ >= 0; });
}

bool HostPeer::sendRaw(std::span<const uint8_t> bytes) {
  // Held for the whole write so messages from several threads don't interleave. It is separate
  // from mutex_, so a slow send does not hold up receiving.
  std::lock_guard<std::mutex> send(sendMutex_);
  int fd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fd = connFd_;
  }
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    pollfd p{fd, POLLOUT, 0};
    // The 2 s limit applies to each wait, not the whole write, and a false result may follow a
    // partly sent message.
    if (::poll(&p, 1, 2000) <= 0) return false;
    // The accepted socket is blocking, so MSG_DONTWAIT keeps a large write from stalling beyond
    // the poll; MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool HostPeer::sendMessage(uint8_t type, std::span<const uint8_t> body) {
  plat::Bytes out;
  uint32_t length = static_cast<uint32_t>(body.size() + 1);
  out.reserve(body.size() + 5);
  // Length goes out highest byte first and includes the type byte, so an empty body has length 1.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(length >> shift));
  out.push_back(type);
  out.insert(out.end(), body.begin(), body.end());
  return sendRaw(out);
}

bool HostPeer::sendFrame(uint8_t codec, bool keyframe, int width, int height,
                         uint64_t captureMicros, std::span<const uint8_t> picture) {
  // A 16-byte header precedes the picture, with numbers highest byte first: width 1280 is 5, 0.
  // Bytes 6 and 7 stay zero and the capture time fills 8 to 15.
  plat::Bytes body(16, 0);
  body[0] = codec;
  body[1] = keyframe ? 1 : 0;
  body[2] = static_cast<uint8_t>(width >> 8);
  body[3] = static_cast<uint8_t>(width);
  body[4] = static_cast<uint8_t>(height >> 8);
  body[5] = static_cast<uint8_t>(height);
  for (int i = 0; i < 8; ++i) body[8 + i] = static_cast<uint8_t>(captureMicros >> (56 - 8 * i));
  body.insert(body.end(), picture.begin(), picture.end());
  return sendMessage(16, body);
}

void HostPeer::disconnect() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The server thread notices the shut-down socket and closes it.
  if (connFd_ >= 0) ::shutdown(connFd_, SHUT_RDWR);
  // With reading off the server thread would not poll this socket, and so would never see the
  // shutdown.
  reading_ = true;
}

void HostPeer::stopListening() {
  std::unique_lock<std::mutex> lock(mutex_);
  wantListen_ = false;
  changed_.wait_for(lock, std::chrono::seconds(2), [&] { return listenFd_ < 0; });
}

bool HostPeer::resumeListening() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wantListen_ = true;
    if (listenFd_ >= 0) return true;
  }
  // Called with the mutex released, because openListener() locks it to publish the descriptor.
  return openListener();
}

void HostPeer::setReading(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  // While off, arriving bytes stay in the kernel's buffer, and once that fills TCP holds the
  // sender back.
  reading_ = on;
}

std::vector<HostPeer::Message> HostPeer::messages(uint8_t type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Message> out;
  for (const auto& m : received_) {
    if (m.type == type) out.push_back(m);
  }
  return out;
}

std::vector<HostPeer::Message> HostPeer::allMessages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

size_t HostPeer::count(uint8_t type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& m : received_) n += m.type == type;
  return n;
}

bool HostPeer::waitForCount(uint8_t type, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts the whole record, so messages that came before the call satisfy it at once.
  return changed_.wait_for(lock, timeout, [&] {
    size_t c = 0;
    for (const auto& m : received_) c += m.type == type;
    return c >= n;
  });
}

std::optional<plat::Value> HostPeer::lastJSON(uint8_t type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Searches from the newest. If that body does not parse the result is nullopt, not an older
  // message.
  for (auto it = received_.rbegin(); it != received_.rend(); ++it) {
    if (it->type != type) continue;
    auto parsed = plat::json::parse(std::string(it->body.begin(), it->body.end()));
    if (parsed) return *parsed.value;
    return std::nullopt;
  }
  return std::nullopt;
}

size_t HostPeer::nonCanonicalJSON() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return nonCanonical_;
}

}  // namespace pelio::peers
