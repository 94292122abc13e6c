// sender: a stand-in for the sender program at the far end of the agent's
// stream link. It listens on a Unix-domain socket, takes the agent's one
// connection, checks and decodes every stripe, answers still pictures,
// sends requests and breaks the link on cue, and ends with one line of
// compact JSON on standard output (see peers/sender/summary.h).
//
//   sender --socket PATH [--seconds S] [--png FRAME:FILE] [--still-buf NAME]
//          [--scale S] [--ack-all] [--send WHAT@SECONDS ...]
//          [--expect stream [--run ID] | --expect selftest]
//
// Exit status: 0 when every stripe decoded and every header and message was
// sound, 1 otherwise or when it cannot listen, 2 for a bad command line.

#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "peers/sender/sender_options.h"
#include "peers/sender/sender_peer.h"

int main(int argc, char** argv) {
  // A reader that went away must not end the program before its summary.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = pelio::peers::parseSenderOptions(args);
  if (!parsed.options) {
    std::fprintf(stderr, "sender: %s\n%s\n", parsed.error.c_str(), pelio::peers::kSenderUsage);
    return 2;
  }
  pelio::peers::SenderPeer peer(*parsed.options);
  if (!peer.listening()) {
    std::fprintf(stderr, "sender: cannot listen: %s\n", peer.error().c_str());
    return 1;
  }
  std::fprintf(stderr, "sender: listening on %s\n", parsed.options->socketPath.c_str());
  pelio::peers::Summary summary = peer.run();
  std::printf("%s\n", summary.toJSON().c_str());
  std::fflush(stdout);
  return summary.exitStatus();
}
