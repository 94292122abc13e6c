// The build's signing path end to end: an identity made by the build's
// openssl-CLI script, the platsign tool, and the platform's checker.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/security/bundle.h"
#include "platform/security/certificate.h"
#include "platform/security/code_signing.h"
#include "platform/security/file_io.h"
#include "tests/support/test_env.h"

// posix_spawn takes the environment as an argument; passing this one lets the child inherit ours.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace plat::sec;
using plat::kStatusOK;

// Runs argv; gives the exit status, with stderr captured into *err.
int run(const std::vector<std::string>& args, std::string* err = nullptr) {
  // Every run writes to this same file and truncates it first, so *err holds the messages of the
  // latest run alone.
  const fs::path errFile = pelio::test::privateRoot() / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  // The pointers borrow the strings in `args`, which outlive the spawn; the cast is there because
  // posix_spawn wants char*.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so the first word has to be a path to the program.
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (err) *err = plat::readSmallFile(errFile, kMaxSealFileBytes).value_or("");
  // A child ended by a signal gives -1, like a failed spawn, so neither can pass for one of the
  // tool's own statuses.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void writeText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, so the text is on file before a
  // tool is started to read it.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Gives each test its own identity and an application bundle, not yet signed, that has one helper
// nested inside.
class PlatsignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = pelio::test::makeTempDir("platsign");
    ids = root / "signing";
    // cmake takes the -D values before -P, since the script sees only variables defined ahead of
    // it. OPENSSL_CLI_PATH is a string literal that joins the one before it.
    ASSERT_EQ(run({CMAKE_COMMAND_PATH, "-DDIR=" + ids.string(), "-DTEAM=BUILDTEAM", "-DOPENSSL=" OPENSSL_CLI_PATH,
                   "-P", MAKE_IDENTITY_SCRIPT}),
              0);
    app = root / "Pelio Capture.app";
    writeText(app / "Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>org.pelio.capture</string></dict></plist>");
    // These tests never run the executables, so a few letters do, and other letters count as a
    // changed program.
    writeText(app / "Contents/MacOS/pelio-capture", "exe");
    writeText(app / "Contents/Helpers/Motion.app/Contents/MacOS/motion", "helper");
  }

  // --id and its value stay last: BadArgumentsAndFailures cuts the final two words to get a
  // command without them.
  std::vector<std::string> signArgs(const fs::path& bundle) {
    return {PLATSIGN_PATH, bundle.string(), "--key", (ids / "leaf.key.pem").string(),
            "--cert", (ids / "leaf.cert.pem").string(), "--ca", (ids / "ca.cert.pem").string(),
            "--id", "org.pelio.capture"};
  }

  fs::path root, ids, app;
};

TEST_F(PlatsignTest, SignsBundleAndNestedHelperWithTheBuildsIdentity) {
  EXPECT_FALSE(fs::exists(ids / ".new"));
  // The private key must not be readable by the group.
  EXPECT_EQ(fs::status(ids / "leaf.key.pem").permissions() & fs::perms::group_read, fs::perms::none);

  ASSERT_EQ(run(signArgs(app)), 0);
  auto code = *StaticCode::fromPath(app);
  // With kCheckNestedCode the helper has to check out too, so this covers both signatures made by
  // the one run.
  EXPECT_EQ(checkValidity(code, kCheckAllArchitectures | kCheckNestedCode | kStrictValidate, nullptr), kStatusOK);
  auto dr = designatedRequirement(code);
  ASSERT_TRUE(dr);
  // rfind with position 0 can match only at the start, which makes this a prefix test. What
  // follows the opening quote of the anchor is left uncompared.
  EXPECT_EQ(dr->text()->rfind(R"(identifier "org.pelio.capture" and team "BUILDTEAM" and anchor H")", 0), 0u)
      << *dr->text();

  auto info = *signingInformation(code, kSigningInformation).dict;
  auto leaf = Certificate::fromDER(*info.find(kInfoCertificates)->asArray()->front().asBytes());
  ASSERT_TRUE(leaf);
  // The team in the brackets is the -DTEAM value that SetUp() gave to the script.
  EXPECT_EQ(leaf->subjectSummary(), "Pelio Build (BUILDTEAM)");

  // A helper without an Info.plist is named after the outer identifier.
  auto inner = *StaticCode::fromPath(app / "Contents/Helpers/Motion.app");
  EXPECT_EQ(*signingInformation(inner, kSigningInformation).dict->find(kInfoIdentifier)->asString(),
            "org.pelio.capture.Motion");
  // The helper's own identifier ends in ".Motion", so it cannot meet the outer bundle's
  // requirement. The status names the requirement, not the seal.
  EXPECT_EQ(checkValidity(inner, kStrictValidate, dr ? &*dr : nullptr), kStatusRequirementFailed);

  // Re-signing after the executable changed makes the bundle valid again.
  writeText(app / "Contents/MacOS/pelio-capture", "new exe");
  // The StaticCode was made before the file changed, yet the check has to notice the new content.
  EXPECT_EQ(checkValidity(code, 0, nullptr), kStatusSealBroken);
  ASSERT_EQ(run(signArgs(app)), 0);
  // `dr` dates from the first signing; the new signature meets it because identifier and identity
  // are the same.
  EXPECT_EQ(checkValidity(code, kCheckNestedCode | kStrictValidate, &*dr), kStatusOK);
}

TEST_F(PlatsignTest, BadArgumentsAndFailures) {
  std::string err;
  EXPECT_EQ(run({PLATSIGN_PATH}, &err), 2);
  EXPECT_NE(err.find("usage:"), std::string::npos);
  EXPECT_EQ(run({PLATSIGN_PATH, app.string(), "--key"}, &err), 2);
  EXPECT_NE(err.find("--key needs a value"), std::string::npos) << err;
  EXPECT_EQ(run({PLATSIGN_PATH, app.string(), "--bogus"}, &err), 2);
  auto noId = signArgs(app);
  // Drops "--id" and its value, leaving an otherwise complete command.
  noId.resize(noId.size() - 2);
  EXPECT_EQ(run(noId, &err), 2);

  // From here the arguments are well formed and the work itself fails, so the status is 1 instead
  // of 2.
  EXPECT_EQ(run(signArgs(root / "missing.app"), &err), 1);
  EXPECT_NE(err.find("not a bundle"), std::string::npos) << err;
  EXPECT_EQ(run({PLATSIGN_PATH, "--verify", app.string()}, &err), 1);  // unsigned
  ASSERT_EQ(run(signArgs(app)), 0);
  EXPECT_EQ(run({PLATSIGN_PATH, "--verify", app.string(), "--strict"}), 0);
}

}  // namespace
