/*
 * Plays the agent over a blocking Unix socket and runs the peer it talks to on a second thread.
 * Reads wait in poll() against a deadline fixed at entry, so bytes that trickle in don't extend
 * it. The summary passes between the threads without a lock, because it is read only after the
 * join.
 */
#include "tests/peers/sender/fake_agent.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace pelio::peers::test {

FakeAgent::FakeAgent(const std::string& path) {
  plat::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // On failure fd_ stays empty and connected() reports false.
  if (fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) fd_ = std::move(fd);
}

bool FakeAgent::send(const plat::Bytes& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; SIGPIPE would kill the test
    // process.
    ssize_t n = ::send(fd_.get(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A send timeout set on the socket also ends up here.
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

plat::Bytes FakeAgent::read(size_t n, std::chrono::milliseconds timeout) {
  plat::Bytes out;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_.get(), POLLIN, 0};
    // Timeout and EINTR both go back to the deadline check.
    if (::poll(&p, 1, int(left.count())) <= 0) continue;
    uint8_t buf[4096];
    // Never takes more than asked for, so later bytes stay in the socket for the next call.
    ssize_t got = ::recv(fd_.get(), buf, std::min(sizeof buf, n - out.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

bool FakeAgent::endsWithin(std::chrono::milliseconds timeout, plat::Bytes* extra) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) continue;
    uint8_t buf[4096];
    ssize_t got = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    // A reset connection counts as an end too.
    if (got <= 0) return true;
    if (extra) extra->insert(extra->end(), buf, buf + got);
  }
}

void FakeAgent::shutdownWrite() { ::shutdown(fd_.get(), SHUT_WR); }

PeerRun::PeerRun(SenderOptions options) : peer_(std::move(options)) {
  // Without a listening socket no thread starts, and finish() returns an empty summary.
  if (peer_.listening()) thread_ = std::thread([this] { summary_ = peer_.run(); });
}

PeerRun::~PeerRun() {
  // Destroying a joinable std::thread would terminate the process.
  if (thread_.joinable()) thread_.join();
}

Summary PeerRun::finish() {
  if (thread_.joinable()) thread_.join();
  return summary_;
}

}  // namespace pelio::peers::test
