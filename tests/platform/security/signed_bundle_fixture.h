#pragma once

// A private world for signing tests: two signing identities made here
// ("ours" and "another team"), and a small bundle with a nested helper.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/security/signer.h"

namespace plat::sec::test {

inline constexpr char kOurTeam[] = "TESTTEAM1";
inline constexpr char kOtherTeam[] = "OTHERTEAM";
inline constexpr char kAppId[] = "org.test.app";

class SignedBundleTest : public ::testing::Test {
 public:
  void SetUp() override;

  // "<root>/<name>.app" with Info.plist, an executable, a resource and
  // Contents/Helpers/Inner.app; unsigned.
  std::filesystem::path makeBundle(const std::string& name);
  void sign(const std::filesystem::path& bundle, const SigningIdentityFiles& who, const std::string& id = kAppId);
  static void writeText(const std::filesystem::path& p, const std::string& text);

  // Made by SetUp: the private root, and the two identities.
  std::filesystem::path root;
  SigningIdentityFiles ours;
  SigningIdentityFiles theirs;
};

}  // namespace plat::sec::test
