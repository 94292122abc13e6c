/*
 * Asks the kernel for the listening TCP sockets and judges a port by the uids that own them.
 * checkLoopbackListener has listenersOf dump the IPv4 and then the IPv6 listeners into one list,
 * keeping those that reachesLoopback accepts, and a single owner other than ownUid or root rejects
 * the port. A failed query rejects it too, with the failure as the reason.
 */
#include "camera/listener_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/core/unique_fd.h"

namespace pelio::camera {
namespace {

// Addresses arrive in network byte order. The IPv6 wildcard counts because such a socket can also
// accept IPv4 connections; a socket bound to the IPv6 loopback address does not count, as IPv4
// clients cannot reach it.
bool reachesLoopback(const inet_diag_msg& msg) {
  if (msg.idiag_family == AF_INET) {
    uint32_t addr = ntohl(msg.id.idiag_src[0]);
    return addr == INADDR_ANY || addr == INADDR_LOOPBACK;
  }
  if (msg.idiag_family == AF_INET6) {
    const uint32_t* a = msg.id.idiag_src;
    bool any = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
    bool mapped = a[0] == 0 && a[1] == 0 && ntohl(a[2]) == 0xffff &&
                  ntohl(a[3]) == INADDR_LOOPBACK;
    return any || mapped;
  }
  return false;
}

// Appends the owners of the matching listeners of one address family;
// false with `error` set when the kernel could not be asked.
bool listenersOf(int family, uint16_t port, std::vector<uid_t>& owners, std::string& error) {
  plat::UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) {
    error = std::string("socket diagnostics unavailable: ") + std::strerror(errno);
    return false;
  }
  // The kernel answers a dump at once; the time-out keeps the feed thread
  // from hanging on a netlink socket that never does.
  timeval limit{1, 0};
  ::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  query.request.sdiag_family = static_cast<uint8_t>(family);
  query.request.sdiag_protocol = IPPROTO_TCP;
  // The state filter is a bit mask: TCP_LISTEN is 10, so only bit 10 (value 1024) is set.
  query.request.idiag_states = 1u << TCP_LISTEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &query, sizeof query, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    error = std::string("socket diagnostics query failed: ") + std::strerror(errno);
    return false;
  }
  alignas(nlmsghdr) char buffer[32768];
  // A dump may span several datagrams, so reading goes on until NLMSG_DONE. When the time-out
  // expires, recv fails and the query ends as an error.
  for (;;) {
    ssize_t n = ::recv(nl.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::string("socket diagnostics read failed: ") + std::strerror(n < 0 ? errno : EIO);
      return false;
    }
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        error = std::string("socket diagnostics refused: ") + std::strerror(-err->error);
        return false;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      auto* msg = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      // The request names no port, so the dump covers listeners on other ports too and the match
      // is made here.
      if (ntohs(msg->id.idiag_sport) == port && reachesLoopback(*msg)) {
        owners.push_back(static_cast<uid_t>(msg->idiag_uid));
      }
    }
  }
}

}  // namespace

ListenerCheck checkLoopbackListener(uint16_t port, uid_t ownUid) {
  std::vector<uid_t> owners;
  std::string error;
  if (!listenersOf(AF_INET, port, owners, error) || !listenersOf(AF_INET6, port, owners, error)) {
    return {false, error};
  }
  // No match is a refusal as well; without this test the loop below would pass an empty list.
  if (owners.empty()) return {false, "no listening socket on port " + std::to_string(port)};
  for (uid_t owner : owners) {
    if (owner != ownUid && owner != 0) {
      return {false, "listening socket owned by uid " + std::to_string(owner)};
    }
  }
  return {true, {}};
}

}  // namespace pelio::camera
