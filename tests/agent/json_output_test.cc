/*
 * Checks the text jsonString gives for a value and the way writeJSON replaces a file through a
 * temporary beside it. The temporary's name is the destination's with .tmp added, which lets a
 * test occupy that path beforehand.
 */
#include "agent/json_output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>

#include "tests/support/files.h"
#include "tests/support/test_env.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;

// Keys come out sorted, slashes escaped and a whole double without its fraction, so 60.0 gives 60.
// A top-level string stays unquoted, and a NaN, which JSON cannot express, falls back to the
// value's description.
TEST(JsonString, Forms) {
  struct Case {
    plat::Value value;
    std::string text;
  } cases[] = {
      {plat::Dict{{"b", "x"}, {"a", 1}}, R"({"a":1,"b":"x"})"},
      {plat::Dict{{"path", "/tmp/a"}}, R"({"path":"\/tmp\/a"})"},
      {plat::Array{1, 2.5, true, nullptr}, "[1,2.5,true,null]"},
      {plat::Dict{{"s", 60.0}}, R"({"s":60})"},
      {"plain", "plain"},
      {42, "42"},
      {plat::Dict{{"n", std::nan("")}}, plat::Value(plat::Dict{{"n", std::nan("")}}).description()},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonString(c.value), c.text);
}

TEST(WriteJSON, CreatesThenReplacesWholeAndLeavesNoTemporary) {
  fs::path dir = pelio::test::makeTempDir("json");
  fs::path file = dir / "x.result.json";
  writeJSON(plat::Dict{{"b", 1}, {"a", plat::Dict{{"c", "d"}}}}, file);
  std::string first = pelio::test::readFile(file);
  // The first quote in the file must be the one that opens "a", although "b" was given first.
  EXPECT_EQ(first.find("\"a\""), first.find_first_of('"'));
  // Files are laid out over several lines, unlike jsonString's compact form.
  EXPECT_NE(first.find('\n'), std::string::npos);
  writeJSON(plat::Dict{{"only", true}}, file);
  std::string second = pelio::test::readFile(file);
  EXPECT_NE(second.find("\"only\""), std::string::npos);
  EXPECT_EQ(second.find("\"b\""), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "x.result.json.tmp"));
  writeJSON(plat::Value("not json"), dir / "y.json");
  EXPECT_EQ(pelio::test::readFile(dir / "y.json"), "not json");
}

TEST(WriteJSON, ASymlinkOrFifoAtTheTemporaryPathIsLeftAlone) {
  fs::path dir = pelio::test::makeTempDir("json");
  std::ofstream(dir / "victim") << "keep";
  fs::create_symlink(dir / "victim", dir / "link.json.tmp");
  // A FIFO without a reader would block the open for ever.
  ASSERT_EQ(::mkfifo((dir / "fifo.json.tmp").c_str(), 0600), 0);
  for (const char* name : {"link.json", "fifo.json"}) {
    writeJSON(plat::Dict{{"a", 1}}, dir / name);
    EXPECT_FALSE(fs::exists(dir / name)) << name;
  }
  // Had the write gone through the link, this text would have changed.
  EXPECT_EQ(pelio::test::readFile(dir / "victim"), "keep");
}

}  // namespace
}  // namespace pelio
