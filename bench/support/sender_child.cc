/*
 * Runs the sender program through ChildProgram and watches the file system for its socket, the
 * sign that it is ready.
 */
#include "bench/support/sender_child.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace pelio::bench {

namespace {

std::vector<std::string> senderArguments(const std::string& socket, double seconds,
                                         const std::vector<std::string>& cues) {
  // std::to_string writes six decimals, so 60 seconds is passed as "60.000000".
  std::vector<std::string> args = {"--socket", socket, "--seconds", std::to_string(seconds)};
  for (const std::string& cue : cues) {
    args.push_back("--send");
    args.push_back(cue);
  }
  return args;
}

}  // namespace

// socket_ is declared before program_, so it is set when senderArguments() reads it. The socket
// path is also the output stem: h264.sock gives h264.sock.out.
SenderChild::SenderChild(const std::filesystem::path& socket, double seconds, const std::vector<std::string>& cues)
    : socket_(socket.string()), program_(PELIO_SENDER_PATH, senderArguments(socket_, seconds, cues), socket) {}

bool SenderChild::listening() const {
  struct stat st{};
  return ::lstat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool SenderChild::waitListening(double seconds) const {
  if (!program_.spawned()) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    // Looking before the clock is read gives one check even with zero seconds.
    if (listening()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<plat::Value> SenderChild::summary(double seconds) {
  if (!program_.waitExit(seconds)) return std::nullopt;
  return program_.lastJSONLine();
}

}  // namespace pelio::bench
