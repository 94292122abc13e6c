#pragma once

// The agent's directories and well-known files, from "--logs", "--support"
// and "--tmp". Each member is computed once, on first use (the command line
// is read then), and never changes afterwards; any thread may read them.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pelio {

struct Paths {
  // The value following the first element equal to `option` (whatever it
  // is, even another option), else `fallback`. "~/x" is x under home();
  // anything else is a path, a relative one taken against the working
  // directory now. A lone "~" or "~user" is not expanded.
  static std::filesystem::path setting(const std::vector<std::string>& args, std::string_view option,
                                       std::string_view fallback);
  // The same over the process's command line.
  static std::filesystem::path setting(std::string_view option, std::string_view fallback);

  static const std::filesystem::path& home();
  static const std::filesystem::path& logs();      // "--logs"
  static const std::filesystem::path& support();   // "--support"
  static const std::filesystem::path& soakFlag();  // support/"soak-enabled"
  static const std::filesystem::path& tmp();       // "--tmp"
  static const std::filesystem::path& ctl();       // tmp/"ctl"
  static const std::filesystem::path& results();   // tmp/"results"
  static const std::filesystem::path& shm();       // tmp/"motion.shm"
};

inline constexpr std::string_view kLogsOption = "--logs";
inline constexpr std::string_view kSupportOption = "--support";
inline constexpr std::string_view kTmpOption = "--tmp";
inline constexpr std::string_view kDefaultLogs = "~/Library/Logs/pelio-spike";
inline constexpr std::string_view kDefaultSupport = "~/Library/Application Support/PelioSpike";
// On macOS "/private/tmp" is where "/tmp" links to; Linux has only "/tmp".
inline constexpr std::string_view kDefaultTmp = "/tmp/pelio-spike";

}  // namespace pelio
