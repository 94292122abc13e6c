#include "agent/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "agent/command_line.h"

namespace pelio {

namespace fs = std::filesystem;

namespace {

fs::path findHome() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr)
    return found->pw_dir;
  return "/";
}

}  // namespace

fs::path Paths::setting(const std::vector<std::string>& args, std::string_view option,
                        std::string_view fallback) {
  std::string value(fallback);
  auto it = std::find(args.begin(), args.end(), option);
  if (it != args.end() && std::next(it) != args.end()) value = *std::next(it);
  if (value.rfind("~/", 0) == 0) {
    std::string_view rest = std::string_view(value).substr(2);
    // Appended as a relative path: path's operator/ would let "~//x" mean "/x".
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return home() / rest;
  }
  std::error_code ec;
  fs::path p(value);
  if (p.is_relative()) {
    fs::path abs = fs::absolute(p, ec);
    if (!ec) return abs;
  }
  return p;
}

fs::path Paths::setting(std::string_view option, std::string_view fallback) {
  return setting(commandLine(), option, fallback);
}

// Function-local statics: made once, safely against concurrent first uses,
// and never destroyed, so an exit from any thread finds them intact.
const fs::path& Paths::home() {
  static const fs::path* p = new fs::path(findHome());
  return *p;
}
const fs::path& Paths::logs() {
  static const fs::path* p = new fs::path(setting(kLogsOption, kDefaultLogs));
  return *p;
}
const fs::path& Paths::support() {
  static const fs::path* p = new fs::path(setting(kSupportOption, kDefaultSupport));
  return *p;
}
const fs::path& Paths::soakFlag() {
  static const fs::path* p = new fs::path(support() / "soak-enabled");
  return *p;
}
const fs::path& Paths::tmp() {
  static const fs::path* p = new fs::path(setting(kTmpOption, kDefaultTmp));
  return *p;
}
const fs::path& Paths::ctl() {
  static const fs::path* p = new fs::path(tmp() / "ctl");
  return *p;
}
const fs::path& Paths::results() {
  static const fs::path* p = new fs::path(tmp() / "results");
  return *p;
}
const fs::path& Paths::shm() {
  static const fs::path* p = new fs::path(tmp() / "motion.shm");
  return *p;
}

}  // namespace pelio
