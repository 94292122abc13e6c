// The main of every GoogleTest binary: SIGPIPE ignored as in the products,
// and a private root directory with a private desktop per process.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tests/support/test_env.h"

namespace pelio::test {
void setPrivateRoot(const std::filesystem::path& root);
}

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/pelio-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    perror("mkdtemp");
    return 2;
  }
  std::filesystem::path root(pattern);
  pelio::test::setPrivateRoot(root);
  // Set before any thread starts: setenv is only safe then.
  setenv("PLAT_DESKTOP", (root / "desktop").c_str(), 1);
  unsetenv("PLAT_KNOBS");
  testing::InitGoogleTest(&argc, argv);
  testing::GTEST_FLAG(death_test_style) = "threadsafe";
  int status = RUN_ALL_TESTS();
  if (getenv("PELIO_KEEP_TEST_DIRS") == nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  return status;
}
