#pragma once

// One run of the real program with a self-test switch, as the entry runs it,
// on private directories (AgentProcess) and the case's private desktop.
//
//   SwitchRun r = runSwitch({"--selftest-session-watchdog"}, 20);
//   EXPECT_EQ(r.status, 0);
//   EXPECT_EQ(r.out, "session watchdog selftest: 7 checks passed (...)\n");

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelio::test {

struct SwitchRun {
  std::optional<int> status;  // nullopt: still running after the wait (then killed)
  double seconds = 0;         // from the start to its end
  std::string out;            // standard output
  std::string err;            // standard error
  std::string log;            // agent.log
};

// `knobs`, when not empty, is the program's PLAT_KNOBS.
SwitchRun runSwitch(const std::vector<std::string>& args, double waitSeconds, const std::string& knobs = "");

// A fresh directory with a short path (a socket address holds 103 bytes),
// removed with everything in it at the end of the case.
class ShortDir {
 public:
  ShortDir();
  ~ShortDir();
  ShortDir(const ShortDir&) = delete;
  ShortDir& operator=(const ShortDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace pelio::test
