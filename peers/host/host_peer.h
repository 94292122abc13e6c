#pragma once

// The host application's side of the camera extension's TCP protocol, as a
// stand-in for the real host: a loopback listener that takes one extension
// connection at a time, records every message the extension sends and sends
// frames, requests and malformed bytes on cue.
//
// Threads: one server thread accepts and reads; any thread sends and reads
// the records. `mutex_` guards the connection descriptor, the records and
// the listen/read wishes; the server thread alone opens and closes sockets.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/value.h"

namespace pelio::peers {

class HostPeer {
 public:
  struct Message {
    uint8_t type = 0;
    plat::Bytes body;
    uint64_t atNs = 0;  // CLOCK_MONOTONIC at arrival
  };

  // Listens on 127.0.0.1:port; 0 picks a free port.
  explicit HostPeer(uint16_t port = 0);
  ~HostPeer();
  HostPeer(const HostPeer&) = delete;
  HostPeer& operator=(const HostPeer&) = delete;

  bool listening() const;
  uint16_t port() const { return port_; }
  const std::string& error() const { return error_; }

  // Connections accepted so far, and whether one is open now.
  int connections() const;
  bool isConnected() const;
  bool waitForConnections(int n, std::chrono::milliseconds timeout) const;

  // Writes on the open connection; false when there is none or it failed.
  bool sendRaw(std::span<const uint8_t> bytes);
  bool sendMessage(uint8_t type, std::span<const uint8_t> body = {});
  bool sendFrame(uint8_t codec, bool keyframe, int width, int height, uint64_t captureMicros,
                 std::span<const uint8_t> picture);

  // Closes the open connection (the host drops the extension).
  void disconnect();
  // Stops or resumes listening on the same port (the host goes away and
  // comes back). Wait until done.
  void stopListening();
  bool resumeListening();
  // A host that stops reading (its receive buffer fills up).
  void setReading(bool on);

  // What the extension sent, in order.
  std::vector<Message> messages(uint8_t type) const;
  std::vector<Message> allMessages() const;
  size_t count(uint8_t type) const;
  bool waitForCount(uint8_t type, size_t n, std::chrono::milliseconds timeout) const;
  // The latest JSON body of that type, parsed; nullopt when none.
  std::optional<plat::Value> lastJSON(uint8_t type) const;
  // JSON bodies that were not compact, sorted, "\/"-escaped text.
  size_t nonCanonicalJSON() const;

 private:
  void serve();
  bool openListener();
  void readFrom(int fd, std::vector<uint8_t>& pending);

  uint16_t port_ = 0;
  std::string error_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int listenFd_ = -1;
  int connFd_ = -1;
  int connections_ = 0;
  bool wantListen_ = true;
  bool reading_ = true;
  bool stop_ = false;
  std::vector<Message> received_;
  size_t nonCanonical_ = 0;
  std::mutex sendMutex_;  // one whole message per write
  std::thread thread_;
};

}  // namespace pelio::peers
