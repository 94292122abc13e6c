// The saved arrangement's file: its exact text, what a reader accepts, and
// the write and read that nothing planted in the support directory can
// redirect.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/paths.h"
#include "display/arrangement.h"
#include "tests/display/arrangement/arrangement_test_support.h"
#include "tests/support/test_env.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;
using test::agentLogText;
using test::countOf;

void writeText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

SavedArrangement sample() {
  return {7,
          {{7, 3502, 45079, 1, 0, 0, false}, {4294967295u, 0x10AC, 0x4100, 9, -2147483647 - 1, 2147483647, true}},
          "s-\"1\"",
          "2026-03-01T09:15:42.123Z"};
}

constexpr char kSampleText[] =
    R"({"main":7,"displays":[{"id":7,"vendor":3502,"model":45079,"serial":1,"x":0,"y":0,"virtual":false},)"
    R"({"id":4294967295,"vendor":4268,"model":16640,"serial":9,"x":-2147483648,"y":2147483647,"virtual":true}],)"
    R"("session":"s-\"1\"","saved":"2026-03-01T09:15:42.123Z"})";

class ArrangementFile : public test::ArrangementTest {};

TEST_F(ArrangementFile, EncodesCompactlyInFieldOrderAndReadsBack) {
  EXPECT_EQ(Arrangement::encode(sample()), kSampleText);
  EXPECT_EQ(Arrangement::decode(kSampleText), sample());
  SavedArrangement empty{0, {}, "", ""};
  EXPECT_EQ(Arrangement::encode(empty), R"({"main":0,"displays":[],"session":"","saved":""})");
  EXPECT_EQ(Arrangement::decode(Arrangement::encode(empty)), empty);
}

TEST_F(ArrangementFile, ASessionTextThatIsNotUtf8StillGivesAReadableFile) {
  SavedArrangement odd = sample();
  odd.session = "id-\xFF\xC3";
  auto back = Arrangement::decode(Arrangement::encode(odd));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->session, "id-\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(back->displays, odd.displays);
}

TEST_F(ArrangementFile, DecodesAnyKeyOrderAndIgnoresExtraKeys) {
  constexpr char text[] = R"( {
      "saved": "2026-03-01T09:15:42.123Z", "note": "extra", "session": "s-\"1\"",
      "displays": [
        {"virtual": false, "y": 0, "x": 0, "serial": 1, "model": 45079, "vendor": 3502, "id": 7, "more": [1]},
        {"y": 2147483647, "virtual": true, "x": -2147483648, "id": 4294967295, "serial": 9,
         "model": 16640, "vendor": 4268}
      ],
      "main": 7.0
    } )";
  EXPECT_EQ(Arrangement::decode(text), sample());
}

TEST_F(ArrangementFile, RefusesEveryRecordThatBreaksARule) {
  const std::string place = R"("id":1,"vendor":2,"model":3,"serial":4,"x":5,"y":6,"virtual":false)";
  auto withPlace = [](const std::string& body) {
    return R"({"main":1,"displays":[{)" + body + R"(}],"session":"s","saved":"t"})";
  };
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string body = place;
    body.replace(body.find(from), from.size(), to);
    return withPlace(body);
  };
  ASSERT_TRUE(Arrangement::decode(withPlace(place)).has_value());
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"not JSON", "{\"main\":1,"},
      {"a list at the top", "[]"},
      {"missing main", R"({"displays":[],"session":"s","saved":"t"})"},
      {"missing displays", R"({"main":1,"session":"s","saved":"t"})"},
      {"missing session", R"({"main":1,"displays":[],"saved":"t"})"},
      {"missing saved", R"({"main":1,"displays":[],"session":"s"})"},
      {"main beyond 32 bits", R"({"main":4294967296,"displays":[],"session":"s","saved":"t"})"},
      {"main as a string", R"({"main":"1","displays":[],"session":"s","saved":"t"})"},
      {"displays not a list", R"({"main":1,"displays":{},"session":"s","saved":"t"})"},
      {"session a number", R"({"main":1,"displays":[],"session":1,"saved":"t"})"},
      {"saved null", R"({"main":1,"displays":[],"session":"s","saved":null})"},
      {"a place not an object", R"({"main":1,"displays":[1],"session":"s","saved":"t"})"},
      {"missing serial", replaced(R"("serial":4,)", "")},
      {"missing virtual", replaced(R"(,"virtual":false)", "")},
      {"id as a string", replaced(R"("id":1)", R"("id":"1")")},
      {"negative id", replaced(R"("id":1)", R"("id":-1)")},
      {"fractional vendor", replaced(R"("vendor":2)", R"("vendor":2.5)")},
      {"model beyond 32 bits", replaced(R"("model":3)", R"("model":4294967296)")},
      {"x beyond 32 bits", replaced(R"("x":5)", R"("x":2147483648)")},
      {"y below 32 bits", replaced(R"("y":6)", R"("y":-2147483649)")},
      {"fractional x", replaced(R"("x":5)", R"("x":0.5)")},
      {"virtual as a number", replaced(R"("virtual":false)", R"("virtual":0)")},
      {"huge serial", replaced(R"("serial":4)", R"("serial":1e300)")},
  };
  for (const Case& c : cases) EXPECT_FALSE(Arrangement::decode(c.text).has_value()) << c.what << ": " << c.text;
}

TEST_F(ArrangementFile, SavesIntoAFreshSupportDirectoryAndLoadsBack) {
  ASSERT_FALSE(fs::exists(Paths::support()));
  ASSERT_TRUE(Arrangement::save(sample()));
  EXPECT_EQ(Arrangement::file(), Paths::support() / "session-display-arrangement.json");
  EXPECT_EQ(readText(Arrangement::file()), kSampleText);
  EXPECT_EQ(Arrangement::load(), sample());
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(Paths::support()), fs::directory_iterator()), 1);

  SavedArrangement later = sample();
  later.session = "s-2";
  later.displays.pop_back();
  ASSERT_TRUE(Arrangement::save(later));
  EXPECT_EQ(Arrangement::load(), later);

  Arrangement::clear();
  EXPECT_FALSE(fs::exists(Arrangement::file()));
  Arrangement::clear();  // a missing file is no error
  EXPECT_FALSE(Arrangement::load().has_value());
  EXPECT_EQ(countOf(agentLogText(), "display arrangement"), 0) << agentLogText();
}

TEST_F(ArrangementFile, AFileThatIsThereButInvalidIsLoggedOnceAndKept) {
  writeText(Arrangement::file(), R"({"main":1,"displays":[],"session":"s"})");
  EXPECT_FALSE(Arrangement::load().has_value());
  std::string log = agentLogText();
  EXPECT_EQ(countOf(log, "saved display arrangement " + Arrangement::file().string() + " is not valid; ignored"), 1)
      << log;
  EXPECT_TRUE(fs::exists(Arrangement::file()));
}

TEST_F(ArrangementFile, LoadDoesNotFollowASymlink) {
  fs::path elsewhere = test::makeTempDir("elsewhere") / "record.json";
  writeText(elsewhere, kSampleText);
  fs::create_directories(Paths::support());
  fs::create_symlink(elsewhere, Arrangement::file());
  EXPECT_FALSE(Arrangement::load().has_value());
  EXPECT_EQ(countOf(agentLogText(), "saved display arrangement " + Arrangement::file().string() +
                                        " cannot be read; ignored"),
            1);
}

TEST_F(ArrangementFile, SaveReplacesAPlantedSymlinkAndLeavesItsTargetAlone) {
  fs::path victim = test::makeTempDir("victim") / "precious";
  writeText(victim, "keep");
  fs::create_directories(Paths::support());
  fs::create_symlink(victim, Arrangement::file());
  ASSERT_TRUE(Arrangement::save(sample()));
  EXPECT_EQ(readText(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(Arrangement::file()));
  EXPECT_EQ(readText(Arrangement::file()), kSampleText);
}

TEST_F(ArrangementFile, SaveThatCannotReplaceTheFileFailsAndRemovesItsTemporary) {
  fs::create_directories(Arrangement::file());  // a directory in the file's place
  EXPECT_FALSE(Arrangement::save(sample()));
  EXPECT_EQ(countOf(agentLogText(), "cannot save display arrangement: Is a directory"), 1) << agentLogText();
  EXPECT_EQ(std::distance(fs::directory_iterator(Paths::support()), fs::directory_iterator()), 1);
}

TEST_F(ArrangementFile, SaveIntoADirectoryThatCannotBeMadeFails) {
  writeText(Paths::support(), "a file where the directory belongs");
  EXPECT_FALSE(Arrangement::save(sample()));
  EXPECT_EQ(countOf(agentLogText(), "cannot save display arrangement: Not a directory"), 1) << agentLogText();
}

TEST_F(ArrangementFile, SaveIntoAnUnwritableDirectoryFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only directory";
  fs::create_directories(Paths::support());
  ASSERT_EQ(::chmod(Paths::support().c_str(), 0500), 0);
  EXPECT_FALSE(Arrangement::save(sample()));
  ::chmod(Paths::support().c_str(), 0700);
  EXPECT_EQ(countOf(agentLogText(), "cannot save display arrangement: Permission denied"), 1) << agentLogText();
  EXPECT_FALSE(fs::exists(Arrangement::file()));
}

}  // namespace
}  // namespace pelio
