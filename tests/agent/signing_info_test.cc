#include "agent/signing_info.h"

#include <gtest/gtest.h>

#include "platform/core/knob.h"
#include "platform/security/code_signing.h"

namespace pelio {
namespace {

namespace sec = plat::sec;

TEST(SigningInfo, KeysFromTheSigningInformation) {
  plat::Dict info{{sec::kInfoIdentifier, "org.pelio.capture"},
                  {sec::kInfoUnique, plat::Bytes{0x00, 0xab, 0x10}},
                  {sec::kInfoCertificates, plat::Array{plat::Value(plat::Bytes{1, 2, 3})}}};
  plat::Dict keys = signingKeys(info);
  EXPECT_EQ(keys.at("identifier"), plat::Value("org.pelio.capture"));
  EXPECT_TRUE(keys.at("teamID").isNull());
  EXPECT_EQ(keys.at("cdhash"), plat::Value("00ab10"));
  // Not a certificate: no summary, but its bytes still have a digest.
  EXPECT_EQ(keys.at("leaf"), plat::Value("?"));
  EXPECT_EQ(keys.at("leafSHA1"), plat::Value("7037807198C22A7D2B0807371D763779A84FDFCF"));
}

TEST(SigningInfo, MissingPartsLeaveTheirKeysOut) {
  plat::Dict keys = signingKeys(plat::Dict{{sec::kInfoTeam, "TEAM"}, {sec::kInfoUnique, "not bytes"},
                                           {sec::kInfoCertificates, plat::Array{}}});
  EXPECT_TRUE(keys.at("identifier").isNull());
  EXPECT_EQ(keys.at("teamID"), plat::Value("TEAM"));
  EXPECT_EQ(keys.count("cdhash"), 0u);
  EXPECT_EQ(keys.count("leaf"), 0u);
  EXPECT_EQ(keys.count("leafSHA1"), 0u);
  EXPECT_TRUE(signingKeys(plat::Value("not a dict")).empty());
}

TEST(SigningInfo, FailureForms) {
  plat::knob::set("sec.self", "fail");
  EXPECT_EQ(signingInfo(), (plat::Dict{{"error", "SecCodeCopySelf"}}));
  plat::knob::clearAll();
  plat::knob::set("sec.staticSelf", "none");
  EXPECT_EQ(signingInfo(), (plat::Dict{{"error", "SecCodeCopyStaticCode"}}));
  plat::knob::clearAll();
}

}  // namespace
}  // namespace pelio
