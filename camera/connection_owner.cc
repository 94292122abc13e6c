#include "camera/connection_owner.h"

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
#include <optional>

#include "platform/core/unique_fd.h"

namespace pelio::camera {
namespace {

// One IPv4 end of a connection; a dual-stack host's accepted socket shows
// it as a v4-mapped IPv6 address.
struct End {
  uint32_t addr = 0;  // network order
  uint16_t port = 0;  // network order
};

bool sameAddress(int family, const uint32_t* diag, uint32_t addr) {
  if (family == AF_INET) return diag[0] == addr;
  return diag[0] == 0 && diag[1] == 0 && ntohl(diag[2]) == 0xffff && diag[3] == addr;
}

// The owner of the established socket whose source is `host` and whose
// destination is `us`, in one address family: none when there is none,
// false with `error` set when the kernel could not be asked.
bool ownerIn(int family, End host, End us, std::optional<uid_t>& owner, std::string& error) {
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
  query.request.idiag_states = 1u << TCP_ESTABLISHED;
  // The kernel narrows the dump by the ports; the addresses are checked here.
  query.request.id.idiag_sport = host.port;
  query.request.id.idiag_dport = us.port;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &query, sizeof query, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    error = std::string("socket diagnostics query failed: ") + std::strerror(errno);
    return false;
  }
  alignas(nlmsghdr) char buffer[32768];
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
      if (msg->id.idiag_sport == host.port && msg->id.idiag_dport == us.port &&
          sameAddress(family, msg->id.idiag_src, host.addr) &&
          sameAddress(family, msg->id.idiag_dst, us.addr)) {
        owner = static_cast<uid_t>(msg->idiag_uid);
      }
    }
  }
}

std::optional<End> endOf(int fd, bool peer) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0 || addr.sin_family != AF_INET) return std::nullopt;
  return End{addr.sin_addr.s_addr, addr.sin_port};
}

}  // namespace

ConnectionCheck checkConnectionOwner(int fd, uid_t ownUid) {
  std::optional<End> us = endOf(fd, false);
  std::optional<End> host = endOf(fd, true);
  if (!us || !host) return {false, std::string("connection not readable: ") + std::strerror(errno)};
  // With nobody listening, a connect from an ephemeral port equal to the
  // target port meets itself (TCP simultaneous open).
  if (us->addr == host->addr && us->port == host->port) return {false, "connected to itself"};
  std::optional<uid_t> owner;
  std::string error;
  if (!ownerIn(AF_INET, *host, *us, owner, error)) return {false, error};
  if (!owner && !ownerIn(AF_INET6, *host, *us, owner, error)) return {false, error};
  if (!owner) return {false, "no host socket for the connection"};
  if (*owner != ownUid && *owner != 0) {
    return {false, "host socket owned by uid " + std::to_string(*owner)};
  }
  return {true, {}};
}

}  // namespace pelio::camera
