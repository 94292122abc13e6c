#pragma once

// Who owns the other end of a loopback TCP connection we made, read from the
// kernel's socket diagnostics (sock_diag over netlink). The feed uses it to
// make sure the "host" it reached is run by our own user or by root, since
// any local user can listen on a free port of 127.0.0.1.
//
// It looks at the established socket with the connection's exact 4-tuple
// (the host's address and port as source, ours as destination), not at the
// port's listeners: a listener can change hands between the connect and the
// check, and the socket that accepted us is the one we talk to.
//
//   ConnectionCheck check = checkConnectionOwner(fd, ::getuid());
//   if (!check.trusted) log(check.reason);
//
// Threads: any; it blocks at most about a second on the netlink reply.

#include <sys/types.h>

#include <string>

namespace pelio::camera {

struct ConnectionCheck {
  bool trusted = false;
  // Why not, for the log: "no host socket for the connection", "host socket
  // owned by uid 1001", or the netlink failure.
  std::string reason;
};

// Trusted when the socket at the other end of the connected TCP socket `fd`
// is owned by `ownUid` or by root.
ConnectionCheck checkConnectionOwner(int fd, uid_t ownUid);

}  // namespace pelio::camera
