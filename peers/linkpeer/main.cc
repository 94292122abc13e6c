// linkpeer: the peer of the agent's link self-test. It listens on a
// Unix-domain socket, takes one connection, breaks the link's framing as
// --mode says (see link_peer.h) and prints one line of JSON:
// {"agentClosedMs": milliseconds from its first write to the agent's end of
// the connection, or null when that did not come within --seconds, nobody
// connected, or the mode writes nothing}.
//
//   linkpeer --socket PATH --mode len65536|len0|close|wellformed [--seconds S]
//
// Exit status: 0 after the line, 1 when it cannot listen, 2 for a bad
// command line.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "peers/linkpeer/link_peer.h"

namespace {

constexpr char kUsage[] = "usage: linkpeer --socket PATH --mode len65536|len0|close|wellformed [--seconds S]";

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "linkpeer: %s\n%s\n", why.c_str(), kUsage);
  std::exit(2);
}

struct Options {
  std::string socket;
  std::optional<pelio::peers::LinkPeerMode> mode;
  double seconds = 10;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) usage("missing value after " + arg);
    const std::string value = argv[++i];
    if (arg == "--socket") {
      o.socket = value;
    } else if (arg == "--mode") {
      o.mode = pelio::peers::linkPeerMode(value);
      if (!o.mode) usage("unknown mode " + value);
    } else if (arg == "--seconds") {
      char* end = nullptr;
      o.seconds = std::strtod(value.c_str(), &end);
      if (end == value.c_str() || *end || !std::isfinite(o.seconds) || o.seconds <= 0) usage("bad --seconds");
    } else {
      usage("unknown argument " + arg);
    }
  }
  if (o.socket.empty()) usage("--socket is required");
  if (!o.mode) usage("--mode is required");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  pelio::peers::LinkPeer peer(o.socket);
  if (!peer.listening()) {
    std::fprintf(stderr, "linkpeer: cannot listen: %s\n", peer.error().c_str());
    return 1;
  }
  const std::optional<double> ms = peer.run(*o.mode, o.seconds);
  if (ms) {
    std::printf("{\"agentClosedMs\":%.3f}\n", *ms);
  } else {
    std::printf("{\"agentClosedMs\":null}\n");
  }
  std::fflush(stdout);
  return 0;
}
