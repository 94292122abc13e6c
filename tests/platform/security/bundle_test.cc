/*
 * Writes Info.plist files into temporary app directories and checks what Bundle reads back from
 * them: the dictionary, the identifier, the path and the URL. Several tests go through
 * bundleWithInfo, which serializes a Value and stores it where an app keeps its Info.plist, so
 * writer and reader are tested against each other. The tests of Bundle::main depend on the
 * environment variable PLAT_BUNDLE, which belongs to the whole process, so each sets or clears it
 * before calling main.
 */
#include "platform/security/bundle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/security/property_list.h"
#include "tests/support/test_env.h"

namespace plat::sec {
namespace {

namespace fs = std::filesystem;

void writeBytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before a caller reads it.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

fs::path bundleWithInfo(const std::string& name, const Value& info, PlistFormat format) {
  fs::path app = pelio::test::makeTempDir("bundle") / (name + ".app");
  writeBytes(app / "Contents/Info.plist", serializePropertyList(info, format).value());
  return app;
}

TEST(Bundle, ReadsInfoPlistInBothForms) {
  Dict info{{"CFBundleIdentifier", "org.pelio.capture"},
            {"CFBundleVersion", "1"},
            {"PSBuildID", "20260301T091542Z-abc1234"},
            {"LSBackgroundOnly", true},
            {"Count", 3},
            {"Ratio", 0.5},
            {"Blob", Bytes{1, 2, 3}},
            {"List", Array{"a", Dict{{"k", -7}}}}};
  for (auto format : {PlistFormat::xml, PlistFormat::binary}) {
    Bundle b(bundleWithInfo("Pelio Capture", Value(info), format));
    Value read = b.info();
    EXPECT_EQ(read, Value(info)) << (format == PlistFormat::xml ? "xml" : "binary");
    EXPECT_EQ(b.identifier(), "org.pelio.capture");
    // Checks the kind as well as the value, so a boolean that came back as the integer 1 would be
    // caught.
    EXPECT_TRUE(read.find("LSBackgroundOnly")->isBool());
    EXPECT_TRUE(read.find("Count")->isInt());
  }
}

TEST(Bundle, BuildIdMayBeMissingOrAnotherKind) {
  Bundle missing(bundleWithInfo("A", Value(Dict{{"CFBundleIdentifier", "x"}}), PlistFormat::xml));
  EXPECT_EQ(missing.info().find("PSBuildID"), nullptr);
  Bundle number(bundleWithInfo("B", Value(Dict{{"PSBuildID", 42}}), PlistFormat::binary));
  // find gives a pointer into the Value, so the Value is held in a local for as long as id is
  // used.
  const Value info = number.info();
  const Value* id = info.find("PSBuildID");
  ASSERT_NE(id, nullptr);
  EXPECT_TRUE(id->isInt());
  EXPECT_EQ(number.identifier(), std::nullopt);
}

TEST(Bundle, UnreadableInfoGivesAnEmptyDict) {
  fs::path dir = pelio::test::makeTempDir("bad");
  // The inputs fail at different depths: no known form, a binary header without a body, XML cut
  // off inside the dictionary, a well-formed list whose root is an array, and no bytes at all. A
  // caller of info() cannot tell these from a missing file.
  const std::pair<const char*, std::string> cases[] = {
      {"garbage", "not a plist at all"},
      {"truncated binary", "bplist00\x01\x02"},
      {"truncated xml", "<?xml version=\"1.0\"?><plist><dict><key>a</key>"},
      {"top level not a dict", *serializePropertyList(Value(Array{1}), PlistFormat::xml)},
      {"empty", ""},
  };
  for (const auto& [name, bytes] : cases) {
    fs::path app = dir / (std::string(name) + ".app");
    writeBytes(app / "Contents/Info.plist", bytes);
    EXPECT_EQ(Bundle(app).info(), Value(Dict{})) << name;
  }
  EXPECT_EQ(Bundle(dir / "missing.app").info(), Value(Dict{}));
}

TEST(Bundle, MainFollowsPlatBundle) {
  fs::path app = bundleWithInfo("Env", Value(Dict{{"CFBundleIdentifier", "org.env"}}), PlistFormat::xml);
  setenv("PLAT_BUNDLE", app.c_str(), 1);
  EXPECT_EQ(Bundle::main().path(), app);
  EXPECT_EQ(Bundle::main().identifier(), "org.env");
}

TEST(Bundle, MainWithoutBundleIsTheExecutablesDirectoryWithNoInfo) {
  // A test that ran earlier in this process may have left the variable set, and main() would then
  // answer with that path.
  unsetenv("PLAT_BUNDLE");
  Bundle b = Bundle::main();
  EXPECT_EQ(b.path(), fs::read_symlink("/proc/self/exe").parent_path());
  EXPECT_EQ(b.info(), Value(Dict{}));
}

TEST(Bundle, ContainingRecognisesTheAppLayoutOnly) {
  EXPECT_EQ(Bundle::containing("/opt/X Y.app/Contents/MacOS/exe").path(), fs::path("/opt/X Y.app"));
  EXPECT_EQ(Bundle::containing("/opt/bin/exe").path(), fs::path("/opt/bin"));
  EXPECT_EQ(Bundle::containing("/opt/X/Contents/MacOS/exe").path(), fs::path("/opt/X/Contents/MacOS"));
  // Outside a bundle an Info.plist next to the executable does not count.
  fs::path dir = pelio::test::makeTempDir("loose");
  writeBytes(dir / "Contents/Info.plist", *serializePropertyList(Value(Dict{{"a", 1}}), PlistFormat::xml));
  EXPECT_EQ(Bundle::containing(dir / "Contents/MacOS/exe").info(), Value(Dict{}));
}

TEST(Bundle, UrlIsPercentEncodedWithTrailingSlash) {
  EXPECT_EQ(Bundle("/tmp/Pelio Capture.app").url(), "file:///tmp/Pelio%20Capture.app/");
  // std::filesystem compares "/tmp/a.app/" and "/tmp/a.app" as different paths, so equality here
  // means Bundle dropped the trailing slash.
  EXPECT_EQ(Bundle("/tmp/a.app/").path(), fs::path("/tmp/a.app"));
}

}  // namespace
}  // namespace plat::sec
