/*
 * Builds on disk what the signing tests share: a temporary root, two identities and unsigned
 * bundles with a nested helper. SetUp runs before each test, so the keys are new every time; a
 * test then calls makeBundle and sign, in that order, before it checks or damages the result.
 */
#include "tests/platform/security/signed_bundle_fixture.h"

#include <fstream>

#include "platform/security/property_list.h"
#include "tests/support/test_env.h"

namespace plat::sec::test {

void SignedBundleTest::SetUp() {
  root = pelio::test::makeTempDir("sec");
  auto err = makeSigningIdentity(root / "ours", "Pelio Test", kOurTeam, &ours);
  // A fatal failure in SetUp keeps the test body from running, so tests can count on both
  // identities.
  ASSERT_FALSE(err) << err->description();
  err = makeSigningIdentity(root / "theirs", "Someone Else", kOtherTeam, &theirs);
  ASSERT_FALSE(err) << err->description();
}

void SignedBundleTest::writeText(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::filesystem::path SignedBundleTest::makeBundle(const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path app = root / (name + ".app");
  Dict info{{"CFBundleIdentifier", kAppId}, {"CFBundleExecutable", "tool"}, {"PSBuildID", "20260101T000000Z-abcdef0"}};
  writeText(app / "Contents/Info.plist", *serializePropertyList(Value(info), PlistFormat::xml));
  writeText(app / "Contents/MacOS/tool", "#!/bin/sh\necho hi\n");
  // The stream creates the file without an execute bit, so it is added afterwards; a damage case
  // later takes it away.
  fs::permissions(app / "Contents/MacOS/tool", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  // The damage table hashes this exact text to find its manifest entry, so change both together.
  writeText(app / "Contents/Resources/a.txt", "resource");
  const fs::path inner = app / "Contents/Helpers/Inner.app";
  Dict innerInfo{{"CFBundleIdentifier", "org.test.app.inner"}, {"CFBundleExecutable", "helper"}};
  writeText(inner / "Contents/Info.plist", *serializePropertyList(Value(innerInfo), PlistFormat::binary));
  writeText(inner / "Contents/MacOS/helper", "helper");
  return app;
}

void SignedBundleTest::sign(const std::filesystem::path& bundle, const SigningIdentityFiles& who,
                            const std::string& id) {
  auto err = signBundle(bundle, id, who);
  ASSERT_FALSE(err) << err->description();
}

}  // namespace plat::sec::test
