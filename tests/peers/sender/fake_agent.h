#pragma once

// The agent's end of the stream link for tests, written by hand: it
// connects to the sender's socket, writes bytes and reads the sender's
// requests with deadlines. PeerRun runs a SenderPeer on a thread of its own
// so one test can play both ends.

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "peers/sender/sender_peer.h"
#include "platform/core/unique_fd.h"
#include "platform/core/value.h"

namespace pelio::peers::test {

class FakeAgent {
 public:
  explicit FakeAgent(const std::string& path);
  bool connected() const { return bool(fd_); }
  int fd() const { return fd_.get(); }

  bool send(const plat::Bytes& bytes);
  // Up to n bytes: fewer when the stream ended or the deadline passed.
  plat::Bytes read(size_t n, std::chrono::milliseconds timeout);
  // True when the stream ends within the deadline; bytes that came first
  // go into *extra.
  bool endsWithin(std::chrono::milliseconds timeout, plat::Bytes* extra);
  void shutdownWrite();
  void close() { fd_.reset(); }

 private:
  plat::UniqueFd fd_;
};

class PeerRun {
 public:
  explicit PeerRun(SenderOptions options);
  ~PeerRun();
  PeerRun(const PeerRun&) = delete;
  PeerRun& operator=(const PeerRun&) = delete;

  bool listening() const { return peer_.listening(); }
  // Waits for run() to return.
  Summary finish();

 private:
  SenderPeer peer_;
  Summary summary_;  // written by the thread, read after the join
  std::thread thread_;
};

}  // namespace pelio::peers::test
