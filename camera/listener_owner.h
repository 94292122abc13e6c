#pragma once

// Who owns the TCP socket that listens on a loopback port, read from the
// kernel's socket diagnostics (sock_diag over netlink). The feed uses it to
// make sure the "host" it reached is run by our own user or by root, since
// any local user can listen on a free port of 127.0.0.1.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace pelio::camera {

struct ListenerCheck {
  bool trusted = false;
  // Why not, for the log: "no listening socket on port 48920", "listening
  // socket owned by uid 1001", or the netlink failure.
  std::string reason;
};

// Trusted when every TCP listener that can take a connection to
// 127.0.0.1:port (bound to 127.0.0.1, 0.0.0.0, :: or ::ffff:127.0.0.1) is
// owned by `ownUid` or by root, and there is at least one.
ListenerCheck checkLoopbackListener(uint16_t port, uid_t ownUid);

}  // namespace pelio::camera
