/*
 * Checks the rules for command files: which names count, what a file is renamed to when claimed,
 * how its JSON becomes a command, and in which order waiting files are taken. The id comes from
 * the JSON or, failing that, from the file name, and in turn names the result file.
 */
#include "agent/command_file.h"

#include <gtest/gtest.h>

namespace pelio {
namespace {

TEST(CommandFile, NamesAndClaims) {
  EXPECT_TRUE(isCommandFileName("job7.cmd.json"));
  EXPECT_TRUE(isCommandFileName(".cmd.json"));
  EXPECT_FALSE(isCommandFileName("job7.CMD.json"));
  EXPECT_FALSE(isCommandFileName("job7.cmd.json.tmp"));
  EXPECT_FALSE(isCommandFileName("cmd.json"));
  EXPECT_EQ(claimedName("job7.cmd.json"), "job7.taken");
  EXPECT_EQ(claimedName("a.b.cmd.json"), "a.b.taken");
  EXPECT_EQ(claimedName(".h.cmd.json"), ".h.taken");
  // Consistent with taking off .json and then .cmd as extensions, where a leading dot starts no
  // extension: ".cmd" stays whole, while "job7.cmd" becomes "job7".
  EXPECT_EQ(claimedName(".cmd.json"), ".cmd.taken");
  EXPECT_EQ(resultName("job7"), "job7.result.json");
}

TEST(CommandFile, ParsesWithDefaults) {
  auto c = parseCommandFile("x.cmd.json", R"({"cmd":"status"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->cmd, "status");
  EXPECT_EQ(c->id, "x");
  EXPECT_TRUE(c->args.empty());

  // An id in the JSON wins over the file name, and the unknown key "other" is ignored.
  c = parseCommandFile("x.cmd.json", R"({"cmd":"run","id":"r1","args":{"fps":60},"other":1})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, "r1");
  EXPECT_EQ(c->args.at("fps"), plat::Value(60));

  struct Case {
    const char* text;
    const char* id;
  } defaults[] = {
      {R"({"cmd":"a","args":[1,2]})", "x"},
      {R"({"cmd":"a","args":"no"})", "x"},
      {R"({"cmd":"a","id":7})", "x"},
      {R"({"cmd":"a","id":null})", "x"},
  };
  // args or id of the wrong type falls back to its default and the command still stands, unlike
  // cmd, which must be a string.
  for (const auto& d : defaults) {
    auto parsed = parseCommandFile("x.cmd.json", d.text);
    ASSERT_TRUE(parsed) << d.text;
    EXPECT_EQ(parsed->id, d.id) << d.text;
    EXPECT_TRUE(parsed->args.empty()) << d.text;
  }
  struct Name {
    const char* file;
    const char* id;
  } names[] = {
      {"x.cmd.json.cmd.json", "x"},
      {"a.cmd.jsonb.cmd.json", "ab"},
      {"x.cmd.cmd.json.json.cmd.json", "x.cmd.json"},
  };
  // Each ".cmd.json" is cut out wherever it stands, in a single pass. In the last name the cuts
  // leave "x.cmd" and ".json", which join into a new ".cmd.json" that is not cut again.
  for (const auto& n : names) EXPECT_EQ(parseCommandFile(n.file, R"({"cmd":"a"})")->id, n.id) << n.file;
}

TEST(CommandFile, BadFiles) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"x.cmd.json", "not json"},
      {"x.cmd.json", ""},
      {"x.cmd.json", R"(["cmd","status"])"},
      {"x.cmd.json", R"("status")"},
      {"x.cmd.json", R"({"cmd":7})"},
      {"x.cmd.json", R"({"cmd":null})"},
      {"x.cmd.json", R"({"id":"x"})"},
      {"x.cmd.json", R"({"cmd":"a","id":"../x"})"},
      {"x.cmd.json", R"({"cmd":"a","id":"a/b"})"},
      {"x.cmd.json", R"({"cmd":"a","id":"."})"},
      {"x.cmd.json", R"({"cmd":"a","id":".."})"},
      {"x.cmd.json", R"({"cmd":"a","id":""})"},
      {"x.cmd.json", R"({"cmd":"a","id":"a\u0000b"})"},
      {".cmd.json", R"({"cmd":"a"})"},
      {"\xff.cmd.json", R"({"cmd":"a"})"},
      {"x.cmd.json", "{\"cmd\":\"\xff\"}"},
  };
  // The id becomes part of a file name, so an empty one, ".", "..", a slash or a NUL is refused.
  // ".cmd.json" passes the name check above but leaves an empty id here.
  for (const auto& c : cases) EXPECT_FALSE(parseCommandFile(c.name, c.text)) << c.name << " " << c.text;
}

TEST(CommandFile, NameOrderIsScalarOrderOfTheComposedForm) {
  std::vector<std::string> names = {"b.cmd.json", "9.cmd.json", "a.cmd.json", "10.cmd.json", "B.cmd.json"};
  sortCommandNames(names);
  // Digits are compared as characters, not as numbers: "1" is below "9", so 10 comes before 9.
  // Capitals come before small letters.
  EXPECT_EQ(names, (std::vector<std::string>{"10.cmd.json", "9.cmd.json", "B.cmd.json", "a.cmd.json", "b.cmd.json"}));

  // U+FF5E sorts before U+1F600 by scalar value (UTF-16 order would say the reverse).
  const std::string fullwidthTilde = "\xef\xbd\x9e";
  const std::string emoji = "\xf0\x9f\x98\x80";
  names = {emoji + ".cmd.json", fullwidthTilde + ".cmd.json"};
  sortCommandNames(names);
  EXPECT_EQ(names.front(), fullwidthTilde + ".cmd.json");

  // "é" decomposed and precomposed are one name: listing order is kept
  // between them, and both sort after "f" (U+00E9 > U+0066), although the
  // decomposed one begins with "e".
  const std::string decomposed = "e\xcc\x81.cmd.json";
  const std::string precomposed = "\xc3\xa9.cmd.json";
  names = {"f.cmd.json", decomposed, precomposed};
  sortCommandNames(names);
  EXPECT_EQ(names, (std::vector<std::string>{"f.cmd.json", decomposed, precomposed}));
  names = {precomposed, "f.cmd.json", decomposed};
  sortCommandNames(names);
  EXPECT_EQ(names, (std::vector<std::string>{"f.cmd.json", precomposed, decomposed}));

  // A name that is not UTF-8 still sorts, by its bytes.
  names = {"\xff.cmd.json", "a.cmd.json"};
  // The byte 0xFF is above "a" (0x61), so the malformed name goes last.
  sortCommandNames(names);
  EXPECT_EQ(names.front(), "a.cmd.json");
}

}  // namespace
}  // namespace pelio
