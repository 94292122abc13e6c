#pragma once

// The far end of one stream link, misbehaving in one chosen way: it listens
// on a Unix-domain socket, takes one connection and then
//   len65536    writes a length field of 65,536 and a type byte, holds its end open
//   len0        writes a length field of 0 and a type byte, holds its end open
//   close       closes the connection at once
//   wellformed  writes a valid message of an unlisted type every 100 ms, holds
// so that a link that closes must have closed on its own length check (or,
// for close, on the end of its input).
//
//   LinkPeer peer("/tmp/x/link.sock");
//   if (!peer.listening()) ...;
//   std::optional<double> ms = peer.run(LinkPeerMode::len0, 10);
//
// Threads: one; run() blocks. Destruction closes the sockets and removes the
// socket file it made.

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/unique_fd.h"

namespace pelio::peers {

enum class LinkPeerMode { len65536, len0, close, wellformed };

std::optional<LinkPeerMode> linkPeerMode(std::string_view text);

class LinkPeer {
 public:
  explicit LinkPeer(std::string socketPath);
  ~LinkPeer();
  LinkPeer(const LinkPeer&) = delete;
  LinkPeer& operator=(const LinkPeer&) = delete;

  bool listening() const { return static_cast<bool>(listener_); }
  const std::string& error() const { return error_; }

  // Waits up to `seconds` for the connection, acts out the mode and waits,
  // in all up to `seconds`, for the agent's end of the connection.
  // Milliseconds from the peer's first write to that end; nullopt when it
  // did not come in time, nobody connected, or the mode writes nothing.
  std::optional<double> run(LinkPeerMode mode, double seconds);

 private:
  std::string path_;
  std::string error_;
  plat::UniqueFd listener_;
  bool madeFile_ = false;
};

}  // namespace pelio::peers
