#pragma once

// The sender program as a benchmark's far end of the stream link: started
// on a socket path with its cues, waited for until it listens, and read at
// the end for its one line of JSON. It takes its socket file away once a
// peer is connected, so listening() going false tells the connection.
//
//   SenderChild sender(dir / "h264.sock", 60, {"key:0@0"});
//   if (!sender.waitListening(10)) fail(sender.stdErr());
//   ... connect, stream, finish the link ...
//   auto summary = sender.summary(30);   // nullopt: no end or no JSON
//
// Threads: one owner thread. The destructor kills a program still running.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/child_program.h"
#include "platform/core/value.h"

namespace pelio::bench {

class SenderChild {
 public:
  // `seconds` is the program's upper bound (--seconds); each cue is one
  // --send WHAT@SECONDS. Its output goes beside the socket.
  SenderChild(const std::filesystem::path& socket, double seconds, const std::vector<std::string>& cues = {});

  const std::string& socketPath() const { return socket_; }
  // Whether the socket file is there as a socket.
  bool listening() const;
  // Polls listening() until it is true or `seconds` have passed; false at
  // once when the program did not start.
  bool waitListening(double seconds) const;
  std::optional<plat::rt::ExitStatus> waitExit(double seconds) { return program_.waitExit(seconds); }
  // The program's end within `seconds` and its summary line.
  std::optional<plat::Value> summary(double seconds);
  // The spawn failure, if any, then what the program wrote to stderr.
  std::string stdErr() const { return program_.spawnError() + program_.stdErr(); }

 private:
  std::string socket_;
  ChildProgram program_;
};

}  // namespace pelio::bench
