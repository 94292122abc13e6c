#pragma once

// The extension's TCP client to the host on 127.0.0.1. A dedicated thread
// connects, retries every second for as long as the feed lives, reads the
// host's messages and hands each to its owner; any thread may send.
//
// After each connect the feed checks that the socket at the other end
// belongs to our own user or root (connection_owner.h) and otherwise closes
// and retries, as for a failed connect. Writes carry MSG_NOSIGNAL, and each message must
// be written within a 1 s send time-out: a host that stops reading must not
// hang the sender (the engine's queue, and through its synchronous format
// read the framework's queue). A timed-out write counts as a failed write
// and shuts the socket down, so the reader reconnects.
//
// Every connection gets a new generation number (1, 2, ...; 0 while not
// connected). A reply carries the generation of the request it answers and
// goes out only on that connection (sendOn), so work queued for a host that
// went away never reaches the next one, ahead of or behind its hello.
//
// Threads: the feed thread alone connects, reads and calls the three
// callbacks; generation() read in a callback is that connection's. `lock_` guards fd_ and makes each send one uninterrupted write;
// the feed thread changes fd_ only under it. The callbacks and the port are
// fixed at construction.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <thread>

#include "platform/core/value.h"
#include "platform/oslog/logger.h"

namespace pelio::camera {

class Feed {
 public:
  using Event = std::function<void()>;
  using Message = std::function<void(uint8_t type, plat::Bytes body)>;

  static constexpr const char* kThreadName = "pelio-camera-feed";
  static constexpr std::chrono::milliseconds kRetryDelay{1000};
  static constexpr std::chrono::milliseconds kSendTimeout{1000};

  Feed(uint16_t port, Event onConnect, Message onMessage, Event onDisconnect);
  // Ends the connection loop and waits for the thread (the program's feed is
  // never destroyed; tests' feeds are).
  ~Feed();
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  // Starts the feed thread; once.
  void start();

  // Writes one framed message, or drops it without a trace when not
  // connected. A failed or timed-out write shuts the socket down.
  void send(std::span<const uint8_t> data);
  // The same, only while connection `generation` is the one connected.
  void sendOn(uint64_t generation, std::span<const uint8_t> data);

  // The connected connection's generation, 0 while not connected.
  uint64_t generation() const;

  uint16_t port() const;

  struct State;  // shared with the feed thread

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace pelio::camera
