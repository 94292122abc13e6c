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

namespace {

// A death test re-runs this binary in a child that ends with _exit (or a
// crash) and never reaches the clean-up below: its private root is made
// inside its parent's, which the parent removes.
bool isDeathTestChild(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]).starts_with("--gtest_internal_run_death_test")) return true;
  return false;
}

constexpr char kRootVariable[] = "PELIO_TEST_ROOT";

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const char* inherited = getenv(kRootVariable);
  bool nested = inherited != nullptr && isDeathTestChild(argc, argv);
  const char* base = getenv("TMPDIR");
  std::string pattern = nested ? std::string(inherited) + "/death-XXXXXX"
                               : std::string(base && *base ? base : "/tmp") + "/pelio-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    perror("mkdtemp");
    return 2;
  }
  std::filesystem::path root(pattern);
  pelio::test::setPrivateRoot(root);
  // Set before any thread starts: setenv is only safe then.
  setenv(kRootVariable, root.c_str(), 1);
  setenv("PLAT_DESKTOP", (root / "desktop").c_str(), 1);
  unsetenv("PLAT_KNOBS");
  testing::InitGoogleTest(&argc, argv);
  testing::GTEST_FLAG(death_test_style) = "threadsafe";
  int status = RUN_ALL_TESTS();
  if (!nested && getenv("PELIO_KEEP_TEST_DIRS") == nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  return status;
}
