/*
 * Runs ensureDir and privateDirProblem on real directories under fresh temporary roots and reads
 * the resulting mode bits back. The umask belongs to the whole process, so the test that changes
 * it puts the old value back before it checks anything.
 */
#include "agent/ensure_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/support/test_env.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;

// The mask drops the file type bits, so a directory's 040700 compares as plain 0700.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(EnsureDir, MakesEveryMissingLevel0700WhateverTheUmask) {
  fs::path root = pelio::test::makeTempDir("ensure");
  mode_t old = ::umask(0);
  ensureDir(root / "a/b/c");
  ::umask(0277);
  // Under this umask a plain mkdir with 0700 gives 0500, and without owner write an ordinary user
  // could not create y inside x.
  ensureDir(root / "x/y");
  ::umask(old);
  for (const char* p : {"a", "a/b", "a/b/c", "x", "x/y"}) EXPECT_EQ(modeOf(root / p), 0700u) << p;
}

TEST(EnsureDir, LeavesAnExistingDirectoryAsItIs) {
  fs::path dir = pelio::test::makeTempDir("existing");
  ::chmod(dir.c_str(), 0755);
  ensureDir(dir);
  EXPECT_EQ(modeOf(dir), 0755u);
}

TEST(EnsureDir, IgnoresFailures) {
  fs::path root = pelio::test::makeTempDir("fail");
  std::ofstream(root / "file") << "x";
  ensureDir(root / "file/sub");
  ensureDir("");
  EXPECT_FALSE(fs::exists(root / "file/sub"));
}

TEST(PrivateDir, RefusesLinksFilesAndSharedWrite) {
  fs::path root = pelio::test::makeTempDir("private");
  ::chmod(root.c_str(), 0700);
  fs::create_directory(root / "shared");
  ::chmod((root / "shared").c_str(), 0775);
  // Mode 0703 gives the group nothing, so only the write bit for others can cause the refusal.
  fs::create_directory(root / "others");
  ::chmod((root / "others").c_str(), 0703);
  fs::create_directory_symlink(root, root / "link");
  std::ofstream(root / "file") << "x";
  EXPECT_EQ(privateDirProblem(root), std::nullopt);
  EXPECT_EQ(privateDirProblem(root / "shared"), "is writable by group or others");
  EXPECT_EQ(privateDirProblem(root / "others"), "is writable by group or others");
  EXPECT_EQ(privateDirProblem(root / "link"), "is a symbolic link");
  EXPECT_EQ(privateDirProblem(root / "file"), "is not a directory");
  EXPECT_EQ(privateDirProblem(root / "missing"), "cannot be read");
}

}  // namespace
}  // namespace pelio
