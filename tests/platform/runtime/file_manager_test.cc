/*
 * Runs the move, copy, remove and replace operations on real files in a temporary directory.
 * Success is an empty optional and failure is an Error carrying an errno value, so the tests
 * compare with std::nullopt or look at the code. After a refused operation they often read the
 * files back as well, because a correct error code alone would not show that the data survived.
 * The last test forces failures through knobs instead of through the state of the disk.
 */
#include "platform/runtime/file_manager.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <system_error>

#include "platform/core/knob.h"
#include "tests/support/test_env.h"

namespace plat::rt {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the text is written out before the
// caller's next step. An existing file is truncated.
void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// A file that cannot be opened reads as an empty string, so a match with non-empty text also
// proves that the file exists.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string messageOf(int err) { return std::error_code(err, std::generic_category()).message(); }

class RtFileManager : public testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so makeTempDir() is called again every time.
  fs::path dir = pelio::test::makeTempDir("fm");
};

TEST_F(RtFileManager, MoveNeverReplacesAnExistingItem) {
  writeFile(dir / "job7.cmd.json", "new");
  writeFile(dir / "job7.taken", "claimed earlier");
  auto err = moveItem(dir / "job7.cmd.json", dir / "job7.taken");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->domain, "posix");
  EXPECT_EQ(err->code, EEXIST);
  EXPECT_EQ(err->text, messageOf(EEXIST));
  EXPECT_EQ(readFile(dir / "job7.cmd.json"), "new");
  EXPECT_EQ(readFile(dir / "job7.taken"), "claimed earlier");

  // A dangling symlink is an existing item too.
  fs::create_symlink(dir / "nowhere", dir / "link");
  // The link's target does not exist, so a check that follows links, such as fs::exists(), would
  // report the name as free. The move has to look at the link itself.
  EXPECT_EQ(moveItem(dir / "job7.cmd.json", dir / "link")->code, EEXIST);
}

TEST_F(RtFileManager, MoveToAFreeNameMovesFilesAndDirectories) {
  writeFile(dir / "a", "payload");
  EXPECT_EQ(moveItem(dir / "a", dir / "b"), std::nullopt);
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(readFile(dir / "b"), "payload");

  fs::create_directories(dir / "tree" / "sub");
  writeFile(dir / "tree" / "sub" / "f", "x");
  EXPECT_EQ(moveItem(dir / "tree", dir / "moved"), std::nullopt);
  EXPECT_EQ(readFile(dir / "moved" / "sub" / "f"), "x");

  auto missing = moveItem(dir / "absent", dir / "c");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->code, ENOENT);
  EXPECT_EQ(missing->text, "No such file or directory");
}

TEST_F(RtFileManager, MoveAcrossDevicesCopiesThenRemoves) {
  fs::path other = "/dev/shm";
  struct stat a {}, b {};
  // A plain rename fails between file systems, so the copy-then-remove path is exercised only when
  // the two device numbers differ.
  if (stat(dir.c_str(), &a) != 0 || stat(other.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system at hand";
  }
  // /dev/shm is shared by the whole machine; the process id keeps test processes that run at the
  // same time from using the same name.
  fs::path target = other / ("pelio-fm-test-" + std::to_string(getpid()));
  fs::create_directories(dir / "src" / "inner");
  writeFile(dir / "src" / "inner" / "f", "cross");
  EXPECT_EQ(moveItem(dir / "src", target), std::nullopt);
  EXPECT_FALSE(fs::exists(dir / "src"));
  EXPECT_EQ(readFile(target / "inner" / "f"), "cross");
  writeFile(dir / "again", "y");
  // The target is still there from the first move. The refusal must come before the source is
  // removed, which the next line checks.
  EXPECT_EQ(moveItem(dir / "again", target)->code, EEXIST);
  EXPECT_TRUE(fs::exists(dir / "again"));
  // The target lies outside the fixture's directory. If it stayed, a later process with the same
  // id would get EEXIST on its first move.
  fs::remove_all(target);
}

TEST_F(RtFileManager, CopyIsRecursiveKeepsSymlinksAndNeverReplaces) {
  fs::create_directories(dir / "app" / "Contents");
  writeFile(dir / "app" / "Contents" / "Info.plist", "plist");
  fs::create_symlink("Info.plist", dir / "app" / "Contents" / "alias");
  EXPECT_EQ(copyItem(dir / "app", dir / "copy"), std::nullopt);
  EXPECT_EQ(readFile(dir / "copy" / "Contents" / "Info.plist"), "plist");
  EXPECT_TRUE(fs::is_symlink(dir / "copy" / "Contents" / "alias"));
  // The link text must be copied unchanged. Being relative, it makes the copied alias point at the
  // Info.plist inside the copy and not at the one in the source tree.
  EXPECT_EQ(fs::read_symlink(dir / "copy" / "Contents" / "alias"), "Info.plist");
  EXPECT_EQ(copyItem(dir / "app", dir / "copy")->code, EEXIST);
  writeFile(dir / "one", "1");
  EXPECT_EQ(copyItem(dir / "one", dir / "two"), std::nullopt);
  EXPECT_EQ(readFile(dir / "two"), "1");
}

TEST_F(RtFileManager, RemoveIsRecursiveAndMissingIsAnError) {
  fs::create_directories(dir / "old" / "deep");
  writeFile(dir / "old" / "deep" / "f", "z");
  EXPECT_EQ(removeItem(dir / "old"), std::nullopt);
  EXPECT_FALSE(fs::exists(dir / "old"));
  EXPECT_EQ(removeItem(dir / "old")->code, ENOENT);
}

TEST_F(RtFileManager, ReplaceSwapsInPlace) {
  writeFile(dir / "result.json.tmp", "new");
  writeFile(dir / "result.json", "old");
  EXPECT_EQ(replaceItem(dir / "result.json.tmp", dir / "result.json"), std::nullopt);
  EXPECT_EQ(readFile(dir / "result.json"), "new");
  EXPECT_FALSE(fs::exists(dir / "result.json.tmp"));
  EXPECT_EQ(replaceItem(dir / "absent", dir / "result.json")->code, ENOENT);
}

TEST_F(RtFileManager, KnobsFailEachOperationWithoutTouchingTheDisk) {
  writeFile(dir / "a", "keep");
  struct Case {
    const char* knob;
    std::function<std::optional<Error>()> op;
  };
  const Case cases[] = {
      {"rt.fs.move.fail", [&] { return moveItem(dir / "a", dir / "b"); }},
      {"rt.fs.copy.fail", [&] { return copyItem(dir / "a", dir / "b"); }},
      {"rt.fs.remove.fail", [&] { return removeItem(dir / "a"); }},
      {"rt.fs.replace.fail", [&] { return replaceItem(dir / "a", dir / "b"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.knob);
    // The value is the errno to report: 5 is EIO on Linux, which is what the operation returns.
    // The last argument limits the knob to one use.
    knob::set(c.knob, "5", 1);
    auto err = c.op();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->code, EIO);
    EXPECT_EQ(err->text, messageOf(EIO));
    // "a" has to survive each forced failure, the remove included, since the next case and the
    // final move use it again.
    EXPECT_EQ(readFile(dir / "a"), "keep");
    EXPECT_FALSE(fs::exists(dir / "b"));
  }
  // One use each: the next move succeeds.
  EXPECT_EQ(moveItem(dir / "a", dir / "b"), std::nullopt);
}

}  // namespace
}  // namespace plat::rt
