#pragma once

// The sender program as the benchmark's far end of the stream link: started
// on a socket path, waited for until it listens, and read at the end for
// its one line of JSON.
//
//   SenderChild sender(dir / "h264.sock", 60);
//   if (!sender.waitListening(10)) fail(sender.stdErr());
//   ... connect, stream, finish the link ...
//   auto summary = sender.summary(30);   // nullopt: no end or no JSON
//
// Threads: one owner thread. The destructor kills a program still running.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/core/value.h"
#include "platform/runtime/spawn.h"

namespace pelio::bench {

class SenderChild {
 public:
  SenderChild(const std::filesystem::path& socket, double seconds);
  ~SenderChild();
  SenderChild(const SenderChild&) = delete;
  SenderChild& operator=(const SenderChild&) = delete;

  const std::string& socketPath() const { return socket_; }
  bool waitListening(double seconds) const;
  std::optional<plat::Value> summary(double seconds);
  std::string stdErr() const;

 private:
  std::string socket_;
  std::filesystem::path out_, err_;
  std::optional<plat::rt::Process> process_;
  bool ended_ = false;
};

}  // namespace pelio::bench
