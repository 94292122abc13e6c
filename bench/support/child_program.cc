/*
 * Starts a program with its output and errors sent to two files, and later reads those files back.
 * process_ is set only when the spawn worked, and status_ only once the end was collected. The
 * methods that act on the process test both first, so they can be called after a failed start or
 * after the exit.
 */
#include "bench/support/child_program.h"

#include <fcntl.h>

#include "platform/core/file_io.h"
#include "platform/core/unique_fd.h"
#include "platform/json/json_parser.h"

namespace pelio::bench {

namespace {

// Far above what a benchmark's child writes in a run.
constexpr size_t kMaxOutputBytes = size_t{256} << 20;

plat::UniqueFd openOutput(const std::filesystem::path& p) {
  return plat::UniqueFd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
}

}  // namespace

std::string readOutput(const std::filesystem::path& p) {
  return plat::readSmallFile(p, kMaxOutputBytes).value_or(std::string());
}

ChildProgram::ChildProgram(const std::string& path, const std::vector<std::string>& args,
                           const std::filesystem::path& stem)
    : out_(stem.string() + ".out"), err_(stem.string() + ".err") {
  plat::UniqueFd out = openOutput(out_), err = openOutput(err_);
  if (!out || !err) {
    spawnError_ = "cannot create " + out_.string();
    return;
  }
  auto spawned = plat::rt::spawn(path, args, out.get(), err.get());
  if (auto* p = std::get_if<plat::rt::Process>(&spawned)) {
    process_.emplace(std::move(*p));
  } else {
    spawnError_ = path + ": " + std::get<plat::Error>(spawned).description();
  }
}

ChildProgram::~ChildProgram() {
  // Once status_ is known the child has been reaped and its pid may belong to another process, so
  // it gets no signal.
  if (process_ && !status_) {
    process_->kill();
    process_->waitExit(5);
  }
}

bool ChildProgram::running() { return process_ && !status_ && process_->isRunning(); }

std::optional<plat::rt::ExitStatus> ChildProgram::waitExit(double seconds) {
  // A deadline that passes leaves status_ empty, so a later call waits again; a known status is
  // returned at once.
  if (process_ && !status_) status_ = process_->waitExit(seconds);
  return status_;
}

void ChildProgram::terminate() {
  if (process_ && !status_) process_->terminate();
}

std::string ChildProgram::stdOut() const { return readOutput(out_); }
std::string ChildProgram::stdErr() const { return readOutput(err_); }

std::optional<plat::Value> ChildProgram::lastJSONLine() const {
  std::string out = stdOut();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Output of "a\n{}\n" is trimmed to "a\n{}" above, and the text after the last line break, "{}",
  // is parsed.
  const size_t nl = out.rfind('\n');
  auto parsed = plat::json::parse(nl == std::string::npos ? out : out.substr(nl + 1));
  if (!parsed || !parsed.value->isDict()) return std::nullopt;
  return *parsed.value;
}

std::string describe(const std::optional<plat::rt::ExitStatus>& status) {
  if (!status) return "still running";
  if (!status->exited()) return "signal " + std::to_string(status->signal);
  return std::to_string(status->code);
}

}  // namespace pelio::bench
