#include "camera/connection_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "peers/host/host_peer.h"
#include "platform/core/unique_fd.h"
#include "tests/camera/test_ports.h"

namespace pelio::camera {
namespace {

plat::UniqueFd listenOn(uint16_t port) {
  plat::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 4) != 0) {
    return plat::UniqueFd();
  }
  return fd;
}

plat::UniqueFd connectTo(uint16_t port) {
  plat::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return plat::UniqueFd();
  return fd;
}

TEST(ConnectionOwner, OwnHostIsTrusted) {
  peers::HostPeer host;
  ASSERT_TRUE(host.listening());
  plat::UniqueFd fd = connectTo(host.port());
  ASSERT_TRUE(fd);
  ConnectionCheck check = checkConnectionOwner(fd.get(), ::getuid());
  EXPECT_TRUE(check.trusted) << check.reason;
  // The same socket seen from a user that is neither its owner nor root.
  if (::getuid() != 0) {
    EXPECT_FALSE(checkConnectionOwner(fd.get(), ::getuid() + 1).trusted);
  }
}

TEST(ConnectionOwner, UnconnectedSocketIsNotTrusted) {
  plat::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_FALSE(checkConnectionOwner(fd.get(), ::getuid()).trusted);
}

// The socket that accepted us is what counts, not who listens on the port by
// the time we look: another user accepts the connection and hands the port
// to a listener of ours, and the connection is still refused.
TEST(ConnectionOwner, AcceptingSocketOfAnotherUserIsRefusedWhateverListensNow) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to accept as another user";
  uint16_t port = test::freePort();
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(1);
    plat::UniqueFd listener = listenOn(port);
    if (!listener) _exit(2);
    char step = 1;
    if (::write(ready[1], &step, 1) != 1) _exit(3);
    int accepted = ::accept(listener.get(), nullptr, nullptr);
    if (accepted < 0) _exit(4);
    listener.reset();
    if (::write(ready[1], &step, 1) != 1) _exit(5);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  plat::UniqueFd fd = connectTo(port);
  ASSERT_TRUE(fd);
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  plat::UniqueFd ours = listenOn(port);  // root's listener on the port now
  ConnectionCheck check = checkConnectionOwner(fd.get(), ::getuid());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(ours);
  EXPECT_FALSE(check.trusted);
  EXPECT_EQ(check.reason, "host socket owned by uid 65534");
}

}  // namespace
}  // namespace pelio::camera
