/*
 * Starts the sender program with its output redirected to two files beside the socket, and polls
 * for the socket to appear. The summary is read from the output file only once the program has
 * exited.
 */
#include "bench/pipeline/sender_child.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/core/unique_fd.h"
#include "platform/json/json_parser.h"

namespace pelio::bench {

namespace {

// A file that cannot be opened reads as an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace

SenderChild::SenderChild(const std::filesystem::path& socket, double seconds)
    : socket_(socket.string()), out_(socket.string() + ".out"), err_(socket.string() + ".err") {
  // Truncated so that an earlier run's output is not read as this one's. These descriptors close
  // when the constructor returns.
  plat::UniqueFd out(::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  plat::UniqueFd err(::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  auto spawned = plat::rt::spawn(PELIO_SENDER_PATH, {"--socket", socket_, "--seconds", std::to_string(seconds)},
                                 out.get(), err.get());
  // A failed spawn leaves process_ empty, which makes waitListening false and summary nullopt.
  if (auto* p = std::get_if<plat::rt::Process>(&spawned)) process_.emplace(std::move(*p));
}

SenderChild::~SenderChild() {
  // ended_ is set only by summary after a successful wait, so a program that was never waited for,
  // or timed out, is killed here.
  if (process_ && !ended_) {
    process_->kill();
    process_->waitExit(5);
  }
}

bool SenderChild::waitListening(double seconds) const {
  if (!process_) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    struct stat st{};
    // Checked before the deadline, so even a zero timeout probes once.
    if (::lstat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<plat::Value> SenderChild::summary(double seconds) {
  if (!process_) return std::nullopt;
  if (!ended_) {
    if (!process_->waitExit(seconds)) return std::nullopt;
    ended_ = true;
  }
  std::string out = slurp(out_);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Only the last line is parsed: "note\n{...}\n" loses its final newline, then yields "{...}".
  const size_t nl = out.rfind('\n');
  auto parsed = plat::json::parse(nl == std::string::npos ? out : out.substr(nl + 1));
  if (!parsed || !parsed.value->isDict()) return std::nullopt;
  return *parsed.value;
}

std::string SenderChild::stdErr() const { return slurp(err_); }

}  // namespace pelio::bench
