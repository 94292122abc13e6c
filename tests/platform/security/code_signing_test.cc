/*
 * Signs small bundles, changes them on disk and checks which status the validity check then gives.
 * The fixture supplies unsigned bundles and two identities; sign adds the manifest, signature and
 * certs files under Contents/Signature, and codeAt opens the bundle again for the check. Many
 * cases run both with the update flags and with none, because some changes count only in strict
 * mode. The tests of the program's own code also rely on PLAT_BUNDLE and on knobs, which are set
 * outside the bundle and so must be in place before the call they affect.
 */
#include "platform/security/code_signing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "platform/core/knob.h"
#include "platform/security/bundle.h"
#include "platform/security/certificate.h"
#include "platform/security/digest.h"
#include "platform/security/file_io.h"
#include "tests/platform/security/signed_bundle_fixture.h"

namespace plat::sec::test {
namespace {

namespace fs = std::filesystem;

constexpr Flags kUpdateFlags = kCheckAllArchitectures | kCheckNestedCode | kStrictValidate;  // 0x19

StaticCode codeAt(const fs::path& p) {
  auto code = StaticCode::fromPath(p);
  EXPECT_TRUE(code) << p;
  return *code;
}

Requirement requirementOf(const fs::path& bundle) {
  // The requirement is read from the signature on disk, so the bundle must be signed first; an
  // unsigned one has no designated requirement and fails the expectation below.
  auto r = designatedRequirement(codeAt(bundle));
  EXPECT_TRUE(r);
  return *r;
}

// A failed read gives an empty string, so the problem shows up in the caller's comparison and not
// here.
std::string readAll(const fs::path& p) { return plat::readSmallFile(p, kMaxSealFileBytes).value_or(""); }

TEST_F(SignedBundleTest, SignedBundleIsValidAgainstItsOwnRequirement) {
  fs::path app = makeBundle("Good");
  sign(app, ours);
  StaticCode code = codeAt(app);
  Requirement dr = requirementOf(app);
  // With a requirement passed, identifier, team and issuing CA must match too; with nullptr only
  // the bundle's own signature and seal count.
  EXPECT_EQ(checkValidity(code, kUpdateFlags, &dr), kStatusOK);
  EXPECT_EQ(checkValidity(code, kFlagsDefault, nullptr), kStatusOK);
  // The nested helper got its own signature under its own identifier.
  StaticCode inner = codeAt(app / "Contents/Helpers/Inner.app");
  EXPECT_EQ(checkValidity(inner, kUpdateFlags, nullptr), kStatusOK);
  auto innerInfo = signingInformation(inner, kSigningInformation);
  EXPECT_EQ(*innerInfo.dict->find(kInfoIdentifier)->asString(), "org.test.app.inner");
}

TEST_F(SignedBundleTest, SigningInformationDescribesTheSignature) {
  fs::path app = makeBundle("Info");
  sign(app, ours);
  auto info = signingInformation(codeAt(app), kSigningInformation);
  ASSERT_EQ(info.status, kStatusOK);
  ASSERT_TRUE(info.dict);
  const Value& d = *info.dict;
  EXPECT_EQ(*d.find(kInfoIdentifier)->asString(), kAppId);
  EXPECT_EQ(*d.find(kInfoTeam)->asString(), kOurTeam);
  EXPECT_EQ(*d.find(kInfoMainExecutable)->asString(), (app / "Contents/MacOS/tool").string());

  const Bytes* unique = d.find(kInfoUnique)->asBytes();
  ASSERT_NE(unique, nullptr);
  // The unique value is the first 20 of the 32 bytes of the SHA-256 over the manifest file. A
  // changed resource reaches it through the hash that the manifest holds for that file.
  auto full = sha256(readAll(app / "Contents/Signature/manifest"));
  EXPECT_EQ(*unique, Bytes(full.begin(), full.begin() + 20));

  const Array* certs = d.find(kInfoCertificates)->asArray();
  ASSERT_NE(certs, nullptr);
  // Order matters: the leaf comes first and the CA that issued it second, and the checks below
  // index them that way.
  ASSERT_EQ(certs->size(), 2u);
  auto leaf = Certificate::fromDER(*(*certs)[0].asBytes());
  ASSERT_TRUE(leaf);
  EXPECT_EQ(leaf->subjectSummary(), "Pelio Test (TESTTEAM1)");
  EXPECT_EQ(leaf->organizationalUnit(), kOurTeam);

  // The designated requirement names identifier, team and the issuing CA.
  auto dr = designatedRequirement(codeAt(app));
  ASSERT_TRUE(dr);
  // The anchor clause carries the SHA-1 of the CA certificate's DER bytes as upper-case hex, so
  // the expected text is computed from certs[1] because the CA is made anew for each test.
  EXPECT_EQ(dr->text(), std::string("identifier \"org.test.app\" and team \"TESTTEAM1\" and anchor H\"") +
                            hexUpper(sha1(*(*certs)[1].asBytes())) + "\"");

  // Without the flag only the unique hash is given.
  auto plain = signingInformation(codeAt(app), kFlagsDefault);
  EXPECT_EQ(plain.dict->find(kInfoIdentifier), nullptr);
  EXPECT_NE(plain.dict->find(kInfoUnique), nullptr);
}

TEST_F(SignedBundleTest, ResigningChangesUniqueOnlyWhenContentChanges) {
  fs::path app = makeBundle("Resign");
  // A nested signature is randomised (ECDSA), which would change the outer
  // manifest on every signing.
  fs::remove_all(app / "Contents/Helpers");
  sign(app, ours);
  // This copies the Value out, since the result that holds it is a temporary that ends with the
  // statement.
  auto first = *signingInformation(codeAt(app), 0).dict->find(kInfoUnique);
  // This signing runs over a bundle that already holds a signature. An equal hash shows that the
  // files of the earlier signature do not enter the new manifest.
  sign(app, ours);
  EXPECT_EQ(*signingInformation(codeAt(app), 0).dict->find(kInfoUnique), first);
  writeText(app / "Contents/Resources/a.txt", "other");
  sign(app, ours);
  EXPECT_NE(*signingInformation(codeAt(app), 0).dict->find(kInfoUnique), first);
  EXPECT_EQ(checkValidity(codeAt(app), kUpdateFlags, nullptr), kStatusOK);
}

// One row of the table: a change made to a freshly signed bundle, and the statuses expected after
// it. apply also receives the fixture, for a row that needs its root or the other identity.
struct Damage {
  const char* name;
  std::function<void(const fs::path& app, SignedBundleTest& t)> apply;
  Status strict;   // with kUpdateFlags
  Status relaxed;  // with no flags
};

TEST_F(SignedBundleTest, DamagedBundlesTable) {
  // A sealed file that is changed, removed or replaced by a link breaks the seal in both modes.
  // Only the extra file gives different results: the manifest does not list it, and unlisted files
  // are refused only when strict. Damage to the files of the signature itself gives
  // kStatusBadSignature, while removing their whole directory gives kStatusUnsigned.
  const Damage cases[] = {
      {"changed file", [](const fs::path& a, auto&) { writeText(a / "Contents/Resources/a.txt", "evil"); },
       kStatusSealBroken, kStatusSealBroken},
      {"missing file", [](const fs::path& a, auto&) { fs::remove(a / "Contents/Resources/a.txt"); },
       kStatusSealBroken, kStatusSealBroken},
      {"extra file", [](const fs::path& a, auto&) { writeText(a / "Contents/Resources/new.txt", "x"); },
       kStatusSealBroken, kStatusOK},
      {"executable bit dropped",
       [](const fs::path& a, auto&) { fs::permissions(a / "Contents/MacOS/tool", fs::perms::owner_read); },
       kStatusSealBroken, kStatusSealBroken},
      {"only non-executable permission bits changed (another umask)",
       [](const fs::path& a, auto&) {
         // The seal notes whether a file is executable, not its full mode. Setting 0600 on a file
         // that was not executable therefore passes, while the row above, which takes the execute
         // bit from the tool, fails.
         fs::permissions(a / "Contents/Resources/a.txt", fs::perms::owner_read | fs::perms::owner_write);
         fs::permissions(a / "Contents/Resources", fs::perms::owner_all);
       },
       kStatusOK, kStatusOK},
      {"file replaced by a symlink to the same content",
       [](const fs::path& a, auto&) {
         // From Contents/Resources the link "../a.txt" leads to the moved file, so reading through
         // it gives the same bytes and only the kind of entry has changed. The moved file is an
         // extra one, which relaxed mode allows, so there the failure comes from the link alone.
         fs::rename(a / "Contents/Resources/a.txt", a / "Contents/a.txt");
         fs::create_symlink("../a.txt", a / "Contents/Resources/a.txt");
       },
       kStatusSealBroken, kStatusSealBroken},
      {"nested helper changed",
       [](const fs::path& a, auto&) { writeText(a / "Contents/Helpers/Inner.app/Contents/MacOS/helper", "evil"); },
       kStatusSealBroken, kStatusSealBroken},
      {"unsigned", [](const fs::path& a, auto&) { fs::remove_all(a / "Contents/Signature"); }, kStatusUnsigned,
       kStatusUnsigned},
      {"signature file missing", [](const fs::path& a, auto&) { fs::remove(a / "Contents/Signature/signature"); },
       kStatusBadSignature, kStatusBadSignature},
      {"signature flipped",
       [](const fs::path& a, auto&) {
         std::string s = readAll(a / "Contents/Signature/signature");
         // Flips the lowest bit of the middle byte and keeps the length, so the file differs from
         // a good signature in one bit. The cast is needed because the exclusive or yields an int.
         s[s.size() / 2] = static_cast<char>(s[s.size() / 2] ^ 0x01);
         writeFile(a / "Contents/Signature/signature", s);
       },
       kStatusBadSignature, kStatusBadSignature},
      {"manifest edited to match a tampered file",
       [](const fs::path& a, auto&) {
         writeText(a / "Contents/Resources/a.txt", "evil");
         std::string m = readAll(a / "Contents/Signature/manifest");
         // The manifest stores file hashes as lower-case hex, and "resource" is the text
         // makeBundle writes to a.txt. After the swap the file matches its manifest entry again,
         // so what fails is the signature over the manifest, hence kStatusBadSignature and not
         // kStatusSealBroken. If the old hash were not found, replace would throw
         // std::out_of_range, so a changed fixture text cannot pass unnoticed.
         const std::string was = hexLower(sha256(std::string_view("resource")));
         m.replace(m.find(was), was.size(), hexLower(sha256(std::string_view("evil"))));
         writeFile(a / "Contents/Signature/manifest", m);
       },
       kStatusBadSignature, kStatusBadSignature},
      {"certificates swapped for another team's",
       [](const fs::path& a, SignedBundleTest& t) {
         // Signing a copy with the other identity yields a well-formed certs file that belongs to
         // a real signature. Put beside our manifest and signature, it holds a leaf whose key did
         // not make that signature.
         fs::path copy = t.root / "donor.app";
         fs::copy(a, copy, fs::copy_options::recursive);
         ASSERT_FALSE(signBundle(copy, kAppId, t.theirs));
         writeFile(a / "Contents/Signature/certs", readAll(copy / "Contents/Signature/certs"));
       },
       kStatusBadSignature, kStatusBadSignature},
      {"manifest garbage",
       [](const fs::path& a, auto&) { writeFile(a / "Contents/Signature/manifest", "\x01\x02 not a manifest"); },
       kStatusBadSignature, kStatusBadSignature},
      {"certs garbage", [](const fs::path& a, auto&) { writeFile(a / "Contents/Signature/certs", "junk"); },
       kStatusBadSignature, kStatusBadSignature},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each row gets its own bundle, Damaged0, Damaged1 and so on, so no change carries over into
    // the next row.
    fs::path app = makeBundle("Damaged" + std::to_string(n++));
    sign(app, ours);
    c.apply(app, *this);
    EXPECT_EQ(checkValidity(codeAt(app), kUpdateFlags, nullptr), c.strict) << c.name;
    EXPECT_EQ(checkValidity(codeAt(app), kFlagsDefault, nullptr), c.relaxed) << c.name;
  }
}

TEST_F(SignedBundleTest, NestedFlagChecksTheHelpersOwnSignature) {
  fs::path app = makeBundle("Nested");
  sign(app, ours);
  // Break the helper's own seal, and seal the outer bundle without the
  // helper, so only the nested check can notice (unsealed files are allowed
  // when not strict).
  fs::path inner = app / "Contents/Helpers/Inner.app";
  writeText(inner / "Contents/MacOS/helper", "changed after signing");
  // Signing the outer bundle also signs the helpers it finds, which would repair the broken seal.
  // Moving the helper away during that step keeps its old signature, now at odds with its changed
  // file.
  fs::rename(inner, root / "Inner.app");
  sign(app, ours);
  fs::rename(root / "Inner.app", inner);
  EXPECT_EQ(checkValidity(codeAt(inner), kFlagsDefault, nullptr), kStatusSealBroken);
  EXPECT_EQ(checkValidity(codeAt(app), kFlagsDefault, nullptr), kStatusOK);
  EXPECT_EQ(checkValidity(codeAt(app), kCheckNestedCode, nullptr), kStatusSealBroken);
  // Here two reasons apply: the helper's own seal is broken, and its files are not listed in the
  // outer manifest, which strict mode refuses.
  EXPECT_EQ(checkValidity(codeAt(app), kUpdateFlags, nullptr), kStatusSealBroken);
}

TEST_F(SignedBundleTest, StrictRefusesLinksThatLeaveTheBundle) {
  fs::path app = makeBundle("Links");
  fs::create_symlink("/etc/passwd", app / "Contents/Resources/abs");
  // Three steps up from Contents/Resources pass Contents and the bundle itself and end in root, so
  // this link points beside the bundle. Neither target has to exist: signing accepts the links,
  // and only the strict check refuses them.
  fs::create_symlink("../../../outside", app / "Contents/Resources/up");
  fs::create_symlink("a.txt", app / "Contents/Resources/inside");
  sign(app, ours);
  EXPECT_EQ(checkValidity(codeAt(app), kFlagsDefault, nullptr), kStatusOK);
  EXPECT_EQ(checkValidity(codeAt(app), kStrictValidate, nullptr), kStatusSealBroken);

  fs::path tidy = makeBundle("TidyLinks");
  fs::create_symlink("a.txt", tidy / "Contents/Resources/inside");
  // One step up from Resources is still inside Contents, so a relative link with ".." passes the
  // strict check as long as it stays within the bundle.
  fs::create_symlink("../MacOS/tool", tidy / "Contents/Resources/tool");
  sign(tidy, ours);
  EXPECT_EQ(checkValidity(codeAt(tidy), kUpdateFlags, nullptr), kStatusOK);
  // A link's target is sealed, never followed.
  fs::remove(tidy / "Contents/Resources/inside");
  fs::create_symlink("../MacOS/tool", tidy / "Contents/Resources/inside");
  EXPECT_EQ(checkValidity(codeAt(tidy), kFlagsDefault, nullptr), kStatusSealBroken);
}

TEST_F(SignedBundleTest, SymlinkedHelpersAreNotFollowed) {
  fs::path outside = makeBundle("Outside");
  fs::path app = makeBundle("Linked");
  fs::remove_all(app / "Contents/Helpers");
  fs::create_symlink(outside / "Contents/Helpers", app / "Contents/Helpers");
  sign(app, ours);
  // No signature appeared behind the link, so the signer did not walk through it. The nested check
  // below passes for the same reason: following the link would lead it to an unsigned helper.
  // Strict mode still refuses, because the link leaves the bundle.
  EXPECT_FALSE(fs::exists(outside / "Contents/Helpers/Inner.app/Contents/Signature"));
  EXPECT_EQ(checkValidity(codeAt(app), kCheckNestedCode, nullptr), kStatusOK);
  EXPECT_EQ(checkValidity(codeAt(app), kUpdateFlags, nullptr), kStatusSealBroken);
}

TEST_F(SignedBundleTest, AnotherTeamOrIdentifierDoesNotMeetOurRequirement) {
  fs::path mine = makeBundle("Mine");
  sign(mine, ours);
  Requirement dr = requirementOf(mine);

  fs::path other = makeBundle("Other");
  sign(other, theirs);
  // The other team's bundle is valid in itself, so the refusal on the next line can come only from
  // the requirement.
  EXPECT_EQ(checkValidity(codeAt(other), kUpdateFlags, nullptr), kStatusOK);
  EXPECT_EQ(checkValidity(codeAt(other), kUpdateFlags, &dr), kStatusRequirementFailed);

  fs::path renamed = makeBundle("Renamed");
  sign(renamed, ours, "org.test.other");
  EXPECT_EQ(checkValidity(codeAt(renamed), kUpdateFlags, &dr), kStatusRequirementFailed);

  // A certificate that merely claims our team, from another CA, fails too.
  SigningIdentityFiles impostor;
  // The name and team are the same as those SetUp uses for ours. Identifier and team clauses
  // therefore match, and only the hash of the newly made CA can fail the requirement.
  ASSERT_FALSE(makeSigningIdentity(root / "impostor", "Pelio Test", kOurTeam, &impostor));
  fs::path forged = makeBundle("Forged");
  sign(forged, impostor);
  EXPECT_EQ(checkValidity(codeAt(forged), kUpdateFlags, &dr), kStatusRequirementFailed);

  fs::path unsignedApp = makeBundle("Unsigned");
  // A bundle without a signature is reported as unsigned, even when a requirement was passed that
  // it could not meet either.
  EXPECT_EQ(checkValidity(codeAt(unsignedApp), kUpdateFlags, &dr), kStatusUnsigned);
}

TEST_F(SignedBundleTest, UnsignedAndMissingCode) {
  fs::path app = makeBundle("Plain");
  auto info = signingInformation(codeAt(app), kSigningInformation);
  // Asking about unsigned code succeeds and still gives a dictionary, so a caller has to look for
  // a missing identifier and cannot rely on the status.
  EXPECT_EQ(info.status, kStatusOK);
  ASSERT_TRUE(info.dict);
  EXPECT_EQ(info.dict->find(kInfoIdentifier), nullptr);
  EXPECT_EQ(info.dict->find(kInfoCertificates), nullptr);
  Status status = 0;
  EXPECT_FALSE(designatedRequirement(codeAt(app), &status));
  EXPECT_EQ(status, kStatusUnsigned);
  EXPECT_EQ(checkValidity(codeAt(app / "Contents/MacOS/tool"), 0, nullptr), kStatusUnsigned);

  std::string error;
  EXPECT_FALSE(StaticCode::fromPath(root / "nothing.app", &error));
  EXPECT_EQ(error, "cannot open " + (root / "nothing.app").string());
}

TEST_F(SignedBundleTest, SignerRefusesBadInput) {
  fs::path app = makeBundle("Refuse");
  // signBundle returns an error, or nothing on success, so true means that it refused.
  EXPECT_TRUE(signBundle(root / "nothing.app", kAppId, ours));
  EXPECT_TRUE(signBundle(app, "", ours));
  EXPECT_TRUE(signBundle(app, kAppId, {ours.key, theirs.cert, theirs.ca}));  // key does not match
  EXPECT_TRUE(signBundle(app, kAppId, {ours.key, ours.cert, theirs.ca}));    // wrong issuer
  EXPECT_TRUE(signBundle(app, kAppId, {root / "none.pem", ours.cert, ours.ca}));
  // This comes last because the file stays in the bundle. Identifier and identity are good in the
  // next call, so the tab in the file name is the only cause for refusal.
  writeText(app / "Contents/Resources/tab\tname", "x");
  auto err = signBundle(app, kAppId, ours);
  ASSERT_TRUE(err);
  EXPECT_NE(err->text.find("cannot seal"), std::string::npos) << err->text;
}

TEST_F(SignedBundleTest, SelfIsTheMainBundle) {
  fs::path app = makeBundle("Self");
  sign(app, ours);
  // Makes the test bundle count as the running program's own, which copySelf and self then look
  // up.
  setenv("PLAT_BUNDLE", app.c_str(), 1);
  EXPECT_EQ(StaticCode::copySelf(), kStatusOK);
  auto self = StaticCode::self();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->path(), app);
  EXPECT_EQ(checkValidity(*self, kUpdateFlags, nullptr), kStatusOK);
}

TEST_F(SignedBundleTest, KnobsTheAgentUses) {
  fs::path app = makeBundle("Knobs");
  sign(app, ours);
  setenv("PLAT_BUNDLE", app.c_str(), 1);

  // The last argument is how many calls the knob affects. With 1, the next matching call fails and
  // the one after it behaves normally, so the tests below go in pairs. A knob that is set but not
  // used up would reach into a later check.
  knob::set("sec.self", "fail", 1);
  EXPECT_NE(StaticCode::copySelf(), kStatusOK);
  EXPECT_EQ(StaticCode::copySelf(), kStatusOK);

  knob::set("sec.staticSelf", "none", 1);
  EXPECT_FALSE(StaticCode::staticSelf());
  ASSERT_TRUE(StaticCode::staticSelf());
  StaticCode code = *StaticCode::self();

  knob::set("sec.info", "unreadable", 1);
  EXPECT_FALSE(signingInformation(code, kSigningInformation).dict);

  knob::set("sec.info", "noTeam", 1);
  auto noTeam = *signingInformation(code, kSigningInformation).dict;
  EXPECT_EQ(noTeam.find(kInfoTeam), nullptr);
  EXPECT_NE(noTeam.find(kInfoIdentifier), nullptr);

  knob::set("sec.info", "noCerts", 1);
  EXPECT_EQ(signingInformation(code, kSigningInformation).dict->find(kInfoCertificates), nullptr);

  knob::set("sec.info", "emptyCerts", 1);
  auto empty = *signingInformation(code, kSigningInformation).dict;
  ASSERT_NE(empty.find(kInfoCertificates), nullptr);
  // "emptyCerts" keeps the key with an array of no elements, unlike "noCerts", which leaves the
  // key out. Callers meet both forms and have to handle each.
  EXPECT_TRUE(empty.find(kInfoCertificates)->asArray()->empty());
  EXPECT_EQ(signingInformation(code, kSigningInformation).dict->find(kInfoCertificates)->asArray()->size(), 2u);

  knob::set("sec.dr", "none", 1);
  EXPECT_FALSE(designatedRequirement(code));
  auto dr = designatedRequirement(code);
  ASSERT_TRUE(dr);
  // This knob acts when text() is called, not when the requirement is fetched, so dr is obtained
  // first and then asked twice.
  knob::set("sec.drText", "none", 1);
  EXPECT_FALSE(dr->text());
  EXPECT_TRUE(dr->text());

  auto certs = *signingInformation(code, kSigningInformation).dict->find(kInfoCertificates)->asArray();
  auto leaf = *Certificate::fromDER(*certs[0].asBytes());
  knob::set("sec.summary", "none", 1);
  EXPECT_FALSE(leaf.subjectSummary());
  EXPECT_TRUE(leaf.subjectSummary());
  EXPECT_EQ(leaf.der(), *certs[0].asBytes());
}

TEST(Certificate, RefusesBytesThatAreNotOneCertificate) {
  EXPECT_FALSE(Certificate::fromDER({}));
  // Failure comes back as an empty result, for no bytes at all as well as for bytes that hold no
  // certificate.
  EXPECT_FALSE(Certificate::fromDER({0x30, 0x03, 0x02, 0x01, 0x01}));
}

}  // namespace
}  // namespace plat::sec::test
