/*
 * Runs the sender as a child whose output goes to files in a directory of its own, then turns
 * those files into values a test can check. The constructor builds the arguments and spawns; a
 * failed spawn leaves process_ empty, and summary() then gives nullopt. The first summary() that
 * sees the child end records status_, which tells later calls and the destructor not to wait for
 * it again. The free functions at the end pick fields out of the parsed summary.
 */
#include "tests/support/sender_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/core/unique_fd.h"
#include "platform/json/json_parser.h"
#include "tests/support/test_env.h"
#include "tests/support/test_time.h"

namespace pelio::test {

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace

SenderProcess::SenderProcess(const SenderSetup& setup)
    : dir_(makeTempDir("sender")), socket_((dir_ / "s.sock").string()) {
  std::vector<std::string> args = {"--socket", socket_, "--seconds", std::to_string(setup.seconds)};
  if (!setup.stillBuf.empty()) {
    args.push_back("--still-buf");
    args.push_back(setup.stillBuf);
  }
  for (const auto& cue : setup.cues) {
    args.push_back("--send");
    args.push_back(cue);
  }
  args.insert(args.end(), setup.extra.begin(), setup.extra.end());
  // Output goes to files rather than pipes, so the child cannot block on a full pipe while the
  // test is busy elsewhere.
  plat::UniqueFd out(::open((dir_ / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  plat::UniqueFd err(::open((dir_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  auto spawned = plat::rt::spawn(PELIO_SENDER_PATH, args, out.get(), err.get());
  if (auto* p = std::get_if<plat::rt::Process>(&spawned)) process_.emplace(std::move(*p));
}

SenderProcess::SenderProcess(const std::vector<std::string>& cues) : SenderProcess(SenderSetup{.cues = cues}) {}

SenderProcess::~SenderProcess() {
  // A summary() that timed out leaves status_ empty, so such a child is still killed and reaped
  // here.
  if (process_ && !status_) {
    process_->kill();
    process_->waitExit(5);
  }
}

bool SenderProcess::waitListening(double seconds) const {
  return eventually(
      [&] {
        struct stat st{};
        return ::lstat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
      },
      seconds);
}

std::optional<plat::Value> SenderProcess::summary(double seconds) {
  if (!process_) return std::nullopt;
  if (!status_) {
    auto st = process_->waitExit(seconds);
    if (!st) return std::nullopt;
    // A death by signal is stored negated, so SIGKILL reads as -9 and cannot be mistaken for an
    // exit code.
    status_ = st->exited() ? st->code : -st->signal;
  }
  std::string out = slurp(dir_ / "stdout.txt");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Keeps the last line only: "note\n{...}" becomes "{...}", and text without a line feed stays
  // whole.
  out = out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
  auto parsed = plat::json::parse(out);
  if (!parsed || !parsed.value->isDict()) return std::nullopt;
  return *parsed.value;
}

std::string SenderProcess::stdErr() const { return slurp(dir_ / "stderr.txt"); }

int64_t intOf(const plat::Value& v, std::string_view key) {
  const plat::Value* f = v.find(key);
  return f && f->asInt() ? *f->asInt() : -1;
}

std::vector<int64_t> intsOf(const plat::Value& v, std::string_view key) {
  std::vector<int64_t> out;
  const plat::Value* f = v.find(key);
  // An element that is no integer becomes -1 instead of being dropped, so the positions still
  // match the source array.
  if (f && f->asArray())
    for (const auto& e : *f->asArray()) out.push_back(e.asInt().value_or(-1));
  return out;
}

std::vector<plat::Value> requestsOf(const plat::Value& summary, std::string_view what) {
  std::vector<plat::Value> out;
  const plat::Value* all = summary.find("requests");
  if (!all || !all->asArray()) return out;
  for (const auto& r : *all->asArray()) {
    const plat::Value* w = r.find("what");
    if (w && w->asString() && *w->asString() == what) out.push_back(r);
  }
  return out;
}

}  // namespace pelio::test
