#include "camera/feed.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "camera/connection_owner.h"
#include "camera/log.h"
#include "camera/repeat_filter.h"
#include "camera/wire.h"
#include "platform/core/unique_fd.h"
#include "platform/runtime/thread_name.h"

namespace pelio::camera {

struct Feed::State {
  State(uint16_t p, Event c, Message m, Event d)
      : port(p), onConnect(std::move(c)), onMessage(std::move(m)), onDisconnect(std::move(d)) {}

  void run();
  bool sleepRetry();        // false when stopping
  plat::UniqueFd connectOnce();   // the socket, or none after logging a new failure
  void readMessages(int fd);
  bool readExactly(int fd, uint8_t* data, size_t size);
  // Logs a failed attempt once per distinct text.
  void noteConnectFailure(const std::string& text);
  void noteUntrustedHost(const std::string& text);

  const plat::oslog::Logger log = makeLog("feed");
  const uint16_t port;
  const Event onConnect;
  const Message onMessage;
  const Event onDisconnect;

  std::mutex lock;  // guards fd and generation, serialises writes
  int fd = -1;
  uint64_t generation = 0;  // of the connection in fd; 0 while not connected
  uint64_t made = 0;        // connections made so far (feed thread only)
  // A copy of `generation` for readers that must not wait behind a write.
  std::atomic<uint64_t> current{0};

  RepeatFilter badLength;  // a host that keeps sending one bad length

  std::mutex stopMutex;  // guards stopping
  std::condition_variable stopChanged;
  bool stopping = false;

  std::string lastConnectError;  // feed thread only
};

Feed::Feed(uint16_t port, Event onConnect, Message onMessage, Event onDisconnect)
    : state_(std::make_shared<State>(port, std::move(onConnect), std::move(onMessage),
                                     std::move(onDisconnect))) {}

Feed::~Feed() {
  {
    std::lock_guard<std::mutex> stop(state_->stopMutex);
    state_->stopping = true;
  }
  state_->stopChanged.notify_all();
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    if (state_->fd >= 0) ::shutdown(state_->fd, SHUT_RDWR);
  }
  if (!thread_.joinable()) return;
  // The last owner may be a callback on the feed thread itself; the thread
  // keeps its own share of the state and ends at its next check.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void Feed::start() {
  if (thread_.joinable()) return;
  std::shared_ptr<State> state = state_;
  thread_ = std::thread([state] {
    plat::rt::setCurrentThreadName(kThreadName);
    state->run();
  });
}

uint16_t Feed::port() const { return state_->port; }

uint64_t Feed::generation() const { return state_->current.load(std::memory_order_acquire); }

void Feed::send(std::span<const uint8_t> data) { sendOn(generation(), data); }

void Feed::sendOn(uint64_t generation, std::span<const uint8_t> data) {
  State& s = *state_;
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.fd < 0) return;
  if (generation != s.generation) return;
  // The whole message must go within the send time-out; a write that cannot
  // counts as failed.
  auto deadline = std::chrono::steady_clock::now() + kSendTimeout;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(s.fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() > 0) {
        pollfd p{s.fd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
        continue;
      }
    }
    ::shutdown(s.fd, SHUT_RDWR);
    return;
  }
}

bool Feed::State::sleepRetry() {
  std::unique_lock<std::mutex> stop(stopMutex);
  stopChanged.wait_for(stop, kRetryDelay, [&] { return stopping; });
  return !stopping;
}

void Feed::State::noteConnectFailure(const std::string& text) {
  if (text == lastConnectError) return;
  lastConnectError = text;
  log.info("host not reachable on 127.0.0.1:%hu: %s; retrying every second", port, text.c_str());
}

void Feed::State::noteUntrustedHost(const std::string& text) {
  if (text == lastConnectError) return;
  lastConnectError = text;
  log.error("host on 127.0.0.1:%hu not trusted: %s; retrying every second", port, text.c_str());
}

plat::UniqueFd Feed::State::connectOnce() {
  plat::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return s;
  int one = 1;
  ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  do {
    rc = ::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    noteConnectFailure(std::strerror(errno));
    return plat::UniqueFd();
  }
  ConnectionCheck check = checkConnectionOwner(s.get(), ::getuid());
  if (!check.trusted) {
    noteUntrustedHost(check.reason);
    return plat::UniqueFd();
  }
  return s;
}

void Feed::State::run() {
  for (;;) {
    {
      std::lock_guard<std::mutex> stop(stopMutex);
      if (stopping) return;
    }
    plat::UniqueFd s = connectOnce();
    if (!s) {
      if (!sleepRetry()) return;
      continue;
    }
    {
      std::lock_guard<std::mutex> guard(lock);
      fd = s.get();
      generation = ++made;
      current.store(generation, std::memory_order_release);
    }
    {
      // A stop that came while connecting found no socket to shut down.
      std::lock_guard<std::mutex> stop(stopMutex);
      if (stopping) ::shutdown(s.get(), SHUT_RDWR);
    }
    log.info("connected to the host");
    onConnect();
    readMessages(s.get());
    {
      std::lock_guard<std::mutex> guard(lock);
      fd = -1;
      generation = 0;
      current.store(0, std::memory_order_release);
    }
    s.reset();
    log.info("host connection closed");
    onDisconnect();
    lastConnectError.clear();
    if (!sleepRetry()) return;
  }
}

bool Feed::State::readExactly(int s, uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::recv(s, data + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void Feed::State::readMessages(int s) {
  std::array<uint8_t, 5> head{};
  for (;;) {
    if (!readExactly(s, head.data(), head.size())) return;
    uint32_t length = Wire::lengthOf(head);
    if (!Wire::validLength(length)) {
      std::string text = "bad message length " + std::to_string(length) + ": closing";
      if (badLength.isNew(text)) log.error("%s", text.c_str());
      return;
    }
    plat::Bytes body(length - 1);
    if (!body.empty() && !readExactly(s, body.data(), body.size())) return;
    onMessage(head[4], std::move(body));
  }
}

}  // namespace pelio::camera
