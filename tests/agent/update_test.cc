// The update command: the real program, run from a private copy of its
// signed bundle, updated with good and bad candidates; and the swap's
// failing file steps, which no real file system fails on request.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/json_output.h"
#include "agent/update_command.h"
#include "platform/core/unique_fd.h"
#include "platform/json/json_parser.h"
#include "platform/runtime/file_manager.h"
#include "platform/runtime/spawn.h"
#include "platform/security/bundle.h"
#include "platform/security/code_signing.h"
#include "platform/security/digest.h"
#include "platform/security/requirement.h"
#include "platform/security/signer.h"
#include "platform/security/static_code.h"
#include "tests/support/agent_process.h"
#include "tests/support/files.h"
#include "tests/support/test_env.h"

namespace pelio::test {
namespace {

namespace fs = std::filesystem;
namespace sec = plat::sec;
using Clock = std::chrono::steady_clock;

// The build's signed bundle, and what the build made it with: platsign and
// the build's signing identity beside it in the build tree.
fs::path builtBundle() { return fs::path(PELIO_CAPTURE_PATH).parent_path().parent_path().parent_path(); }
fs::path buildTree() { return builtBundle().parent_path(); }
fs::path platsignTool() { return buildTree() / "tools/platsign/platsign"; }
sec::SigningIdentityFiles buildIdentity() {
  fs::path dir = buildTree() / "signing";
  return {dir / "leaf.key.pem", dir / "leaf.cert.pem", dir / "ca.cert.pem"};
}
std::string bundleIdentifier() { return sec::Bundle(builtBundle()).identifier().value_or(""); }

std::string errorText(int err) { return std::generic_category().message(err); }

// Modes, links and contents preserved, as an installer would.
void copyBundle(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

void writeText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Everything a bundle is: each item's relative path, kind, mode and bytes
// (or link target), so any change to the tree changes the digest.
std::string treeDigest(const fs::path& root) {
  if (!fs::exists(fs::symlink_status(root))) return "(nothing)";
  std::vector<std::string> items;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const fs::file_status st = entry.symlink_status();
    std::string item = fs::relative(entry.path(), root).string() + '\t' +
                       std::to_string(static_cast<int>(st.type())) + '\t' +
                       std::to_string(static_cast<unsigned>(st.permissions())) + '\t';
    if (fs::is_symlink(st)) item += fs::read_symlink(entry.path()).string();
    else if (fs::is_regular_file(st)) item += sec::hexLower(sec::sha256(readFile(entry.path())));
    items.push_back(std::move(item));
  }
  std::sort(items.begin(), items.end());
  std::string all;
  for (const auto& i : items) all += i + '\n';
  return sec::hexLower(sec::sha256(all));
}

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs argv without a shell; its exit status, or -1.
int runTool(const std::vector<std::string>& argv) {
  auto spawned = plat::rt::spawn(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
  auto* p = std::get_if<plat::rt::Process>(&spawned);
  if (p == nullptr) return -1;
  auto st = p->waitExit(60);
  return st && st->exited() ? st->code : -1;
}

int platsign(const fs::path& bundle, const sec::SigningIdentityFiles& id) {
  return runTool({platsignTool().string(), bundle.string(), "--key", id.key.string(), "--cert", id.cert.string(),
                  "--ca", id.ca.string(), "--id", bundleIdentifier()});
}

// A candidate unlike the running build but signed as the build signs: a
// copy with one more sealed file.
fs::path makeNewBuild(const fs::path& at) {
  copyBundle(builtBundle(), at);
  writeText(at / "Contents/Resources/build-marker", "the new build " + at.string());
  EXPECT_EQ(platsign(at, buildIdentity()), 0) << "platsign at " << platsignTool();
  return at;
}

sec::Requirement requirementOf(const fs::path& bundle) {
  auto code = sec::StaticCode::fromPath(bundle);
  EXPECT_TRUE(code) << bundle;
  auto dr = code ? sec::designatedRequirement(*code) : std::nullopt;
  EXPECT_TRUE(dr) << bundle;
  return dr.value_or(sec::Requirement::fromClauses({}));
}

std::string commandJSON(const std::string& id, std::optional<plat::Value> args) {
  plat::Dict command{{"cmd", "update"}, {"id", id}};
  if (args) command["args"] = *args;
  return jsonString(plat::Value(std::move(command)));
}

plat::Dict fromArgs(const std::string& from) { return {{"from", from}}; }

// The real program run from a copy of its bundle at <root>/apps, with the
// directories of an AgentProcess (which is used for those and its helpers
// only, since it always runs the build's own bundle).
class CopiedAgent {
 public:
  CopiedAgent() : apps_(dirs_.root() / "apps"), app_(apps_ / "Pelio Capture.app") {
    copyBundle(builtBundle(), app_);
  }
  ~CopiedAgent() {
    if (process_ && !status_) {
      process_->kill();
      process_->waitExit(5);
    }
  }

  bool start() {
    auto args = dirs_.arguments({});
    args.erase(args.begin());
    plat::UniqueFd err(
        ::open((dirs_.root() / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    auto spawned = plat::rt::spawn((app_ / "Contents/MacOS/pelio-capture").string(), args, -1, err.get());
    if (auto* p = std::get_if<plat::rt::Process>(&spawned)) process_.emplace(std::move(*p));
    return process_ && dirs_.waitForLog("agent start build=", 5.0);
  }

  std::optional<int> waitExit(double seconds) {
    if (status_ || !process_) return status_;
    if (auto st = process_->waitExit(seconds)) status_ = st->exited() ? st->code : -st->signal;
    return status_;
  }

  // Sends the command and waits for its result.
  plat::Value send(const std::string& id, std::optional<plat::Value> args) {
    dirs_.command(id + ".cmd.json", commandJSON(id, std::move(args)));
    fs::path result = dirs_.ctl() / (id + ".result.json");
    if (!dirs_.waitForFile(result, 20.0)) return plat::Value();
    resultSeen_ = Clock::now();
    return plat::json::parse(readFile(result)).value.value_or(plat::Value());
  }

  const AgentProcess& dirs() const { return dirs_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  const fs::path& apps() const { return apps_; }
  const fs::path& app() const { return app_; }
  Clock::time_point resultSeen() const { return resultSeen_; }
  fs::path candidates() const { return dirs_.root() / "candidates"; }

 private:
  AgentProcess dirs_;
  fs::path apps_;
  fs::path app_;
  std::optional<plat::rt::Process> process_;
  std::optional<int> status_;
  Clock::time_point resultSeen_;
};

std::string stringAt(const plat::Value& v, const char* key) {
  const plat::Value* found = v.find(key);
  return found != nullptr && found->isString() ? *found->asString() : "(absent)";
}

TEST(UpdateProcess, ANewBuildTakesOurPlaceAndTheAgentExitsASecondLater) {
  CopiedAgent a;
  const fs::path candidate = makeNewBuild(a.candidates() / "Pelio Capture.app");
  const std::string candidateDigest = treeDigest(candidate);
  ASSERT_NE(candidateDigest, treeDigest(a.app()));
  ASSERT_TRUE(a.start()) << a.dirs().stdErr();
  // A stale staging copy of this very process goes; another process's stays.
  copyBundle(builtBundle(), updateStagingPath(a.app(), a.pid()));
  writeText(a.apps() / ".update-1.app/x", "someone else's");

  a.dirs().command("s.cmd.json", R"({"cmd":"soak-start","id":"s"})");
  ASSERT_TRUE(a.dirs().waitForFile(a.dirs().ctl() / "s.result.json", 10.0));

  plat::Value result = a.send("u", plat::Value(fromArgs(candidate.string())));
  const auto answered = a.resultSeen();
  ASSERT_TRUE(result.isDict()) << a.dirs().agentLog();
  EXPECT_EQ(stringAt(result, "error"), "(absent)");
  EXPECT_EQ(stringAt(result, "updated"), a.app().string());
  EXPECT_EQ(stringAt(result, "from"), candidate.string());
  EXPECT_EQ(stringAt(result, "note"), kUpdateNote);
  EXPECT_EQ(stringAt(result, "cmd"), "update");

  // The exit is one second after the answer, plus at most the exit
  // routine's own bound; the wide upper margin is for a loaded machine.
  EXPECT_EQ(a.waitExit(10.0), 0) << a.dirs().agentLog();
  const double afterAnswer = std::chrono::duration<double>(Clock::now() - answered).count();
  EXPECT_GE(afterAnswer, 0.8);
  EXPECT_LE(afterAnswer, 6.0);

  EXPECT_EQ(treeDigest(a.app()), candidateDigest);
  EXPECT_EQ(treeDigest(candidate), candidateDigest) << "the candidate is copied, not taken";
  EXPECT_EQ(namesIn(a.apps()), (std::vector<std::string>{".update-1.app", "Pelio Capture.app"}));

  const std::string log = a.dirs().agentLog();
  const size_t done = log.find("command u done in ");
  const size_t exiting = log.find(kUpdateExitLine);
  ASSERT_NE(done, std::string::npos) << log;
  ASSERT_NE(exiting, std::string::npos) << log;
  EXPECT_LT(done, exiting);
  const std::string events = a.dirs().eventLog();
  EXPECT_EQ(countOf(events, R"("kind":"soak-stop")"), 1) << events;
  EXPECT_EQ(countOf(events, R"("reason":"update: agent restarts with the new build")"), 1) << events;
}

// Candidates made from the built bundle under `dir`, each a way to fail.
struct Refusal {
  const char* name;
  // The args of the command (nullopt: none at all), given the candidates.
  std::function<std::optional<plat::Value>(const fs::path& dir)> args;
  std::function<std::string(const fs::path& dir)> error;
};

std::vector<Refusal> refusals() {
  auto from = [](const char* name) {
    return [name](const fs::path& dir) { return std::optional<plat::Value>(fromArgs((dir / name).string())); };
  };
  auto fixed = [](plat::Value args) {
    return [args](const fs::path&) { return std::optional<plat::Value>(args); };
  };
  auto text = [](std::string t) { return [t](const fs::path&) { return t; }; };
  auto check = [](plat::Status s) { return [s](const fs::path&) { return kUpdateCheckFailed + std::to_string(s); }; };
  return {
      {"no args", [](const fs::path&) { return std::optional<plat::Value>(); }, text("missing from")},
      {"no from", fixed(plat::Value(plat::Dict{})), text("missing from")},
      {"from a number", fixed(plat::Value(plat::Dict{{"from", 5}})), text("missing from")},
      {"from null", fixed(plat::Value(plat::Dict{{"from", nullptr}})), text("missing from")},
      {"from a list", fixed(plat::Value(plat::Dict{{"from", plat::Array{plat::Value("x")}}})), text("missing from")},
      {"missing path", from("nothing.app"),
       [](const fs::path& dir) { return kUpdateCannotOpen + (dir / "nothing.app").string(); }},
      {"unsigned", from("unsigned.app"), check(sec::kStatusUnsigned)},
      {"executable changed after signing", from("changed.app"), check(sec::kStatusSealBroken)},
      {"signed by another certificate", from("other.app"), check(sec::kStatusRequirementFailed)},
      {"a symlink to a good build", from("link.app"),
       [](const fs::path& dir) { return kUpdateCannotOpen + (dir / "link.app").string(); }},
      // The system calls would see only the part before the NUL.
      {"a good build's path with a NUL after it",
       [](const fs::path& dir) {
         return std::optional<plat::Value>(fromArgs((dir / "good.app").string() + std::string(1, '\0') + "x"));
       },
       [](const fs::path& dir) { return kUpdateCannotOpen + (dir / "good.app").string() + std::string(1, '\0') + "x"; }},
  };
}

void makeBadCandidates(const fs::path& dir) {
  copyBundle(builtBundle(), dir / "unsigned.app");
  fs::remove_all(dir / "unsigned.app/Contents/Signature");

  copyBundle(builtBundle(), dir / "changed.app");
  std::ofstream(dir / "changed.app/Contents/MacOS/pelio-capture", std::ios::binary | std::ios::app) << '\0';

  // Same team, its own CA: the requirement names the build's anchor.
  sec::SigningIdentityFiles other;
  const std::string team = [] {
    const sec::Requirement ours = requirementOf(builtBundle());
    for (const auto& c : ours.clauses())
      if (c.subject == sec::Requirement::Subject::team) return c.value;
    return std::string("OTHERTEAM");
  }();
  ASSERT_EQ(sec::makeSigningIdentity(dir / "other-identity", "Pelio Build", team, &other), std::nullopt);
  copyBundle(builtBundle(), dir / "other.app");
  ASSERT_EQ(platsign(dir / "other.app", other), 0);

  makeNewBuild(dir / "good.app");
  fs::create_directory_symlink(dir / "good.app", dir / "link.app");
}

TEST(UpdateProcess, RefusedCandidatesLeaveTheBundleAsItWasAndTheAgentRunning) {
  CopiedAgent a;
  makeBadCandidates(a.candidates());
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  const std::string before = treeDigest(a.app());
  ASSERT_TRUE(a.start()) << a.dirs().stdErr();
  int n = 0;
  for (const Refusal& r : refusals()) {
    SCOPED_TRACE(r.name);
    plat::Value result = a.send("r" + std::to_string(n++), r.args(a.candidates()));
    ASSERT_TRUE(result.isDict()) << a.dirs().agentLog();
    EXPECT_EQ(stringAt(result, "error"), r.error(a.candidates()));
    EXPECT_EQ(result.find("updated"), nullptr);
    EXPECT_EQ(treeDigest(a.app()), before);
    EXPECT_EQ(namesIn(a.apps()), std::vector<std::string>{"Pelio Capture.app"});
  }
  // Still answering, and it leaves only when told to.
  EXPECT_FALSE(a.waitExit(0.0));
  EXPECT_EQ(a.dirs().agentLog().find(kUpdateExitLine), std::string::npos);
  ::kill(a.pid(), SIGTERM);
  EXPECT_EQ(a.waitExit(5.0), 0);
}

TEST(UpdateProcess, AnUnsignedAgentHasNoRequirementToCheckAgainst) {
  CopiedAgent a;
  fs::remove_all(a.app() / "Contents/Signature");
  const fs::path candidate = makeNewBuild(a.candidates() / "Pelio Capture.app");
  const std::string before = treeDigest(a.app());
  ASSERT_TRUE(a.start()) << a.dirs().stdErr();
  plat::Value result = a.send("u", plat::Value(fromArgs(candidate.string())));
  EXPECT_EQ(stringAt(result, "error"), kUpdateNoRequirement);
  // A path that names no code is still told so first.
  result = a.send("m", plat::Value(fromArgs((a.candidates() / "none.app").string())));
  EXPECT_EQ(stringAt(result, "error"), kUpdateCannotOpen + (a.candidates() / "none.app").string());
  EXPECT_EQ(treeDigest(a.app()), before);
  EXPECT_EQ(namesIn(a.apps()), std::vector<std::string>{"Pelio Capture.app"});
  ::kill(a.pid(), SIGTERM);
  EXPECT_EQ(a.waitExit(5.0), 0);
}

// The swap in this process, with file steps that fail on request.
class InstallCandidate : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failure may log; the agent log must land in this test's directory.
    setenv("HOME", privateRoot().c_str(), 1);
    root = makeTempDir("install");
    bundle = root / "apps/Pelio Capture.app";
    copyBundle(builtBundle(), bundle);
    candidate = makeNewBuild(root / "candidates/Pelio Capture.app");
    requirement = requirementOf(bundle);
    ourDigest = treeDigest(bundle);
    candidateDigest = treeDigest(candidate);
  }

  std::optional<std::string> install(const UpdateFileOps& ops = UpdateFileOps::standard()) {
    return installCandidate(candidate.string(), &requirement, bundle, kPid, ops);
  }

  // The standard operations, with the nth move (from 1) failing with `err`.
  static UpdateFileOps failingMove(std::vector<int> failing, int err) {
    auto ops = UpdateFileOps::standard();
    auto calls = std::make_shared<int>(0);
    ops.move = [calls, failing, err](const fs::path& from, const fs::path& to) -> std::optional<plat::Error> {
      if (std::find(failing.begin(), failing.end(), ++*calls) != failing.end())
        return plat::Error{"posix", err, errorText(err)};
      return plat::rt::moveItem(from, to);
    };
    return ops;
  }

  fs::path staging() const { return updateStagingPath(bundle, kPid); }
  fs::path old() const { return updateOldPath(bundle, kPid); }
  std::vector<std::string> apps() const { return namesIn(bundle.parent_path()); }

  static constexpr pid_t kPid = 4242;
  fs::path root, bundle, candidate;
  sec::Requirement requirement = sec::Requirement::fromClauses({});
  std::string ourDigest, candidateDigest;
};

TEST_F(InstallCandidate, ReplacesTheBundleAndLeavesNoDottedNames) {
  writeText(staging() / "stale", "from an earlier run of this pid");
  EXPECT_EQ(install(), std::nullopt);
  EXPECT_EQ(treeDigest(bundle), candidateDigest);
  EXPECT_EQ(apps(), std::vector<std::string>{"Pelio Capture.app"});
}

TEST_F(InstallCandidate, AFailedFileStepAnswersItsErrorAndNeverLeavesOurPathEmpty) {
  auto failingCopy = UpdateFileOps::standard();
  failingCopy.copy = [](const fs::path&, const fs::path&) -> std::optional<plat::Error> {
    return plat::Error{"posix", ENOSPC, errorText(ENOSPC)};
  };
  struct Case {
    const char* name;
    UpdateFileOps ops;
    std::string error;
    // What is left beside our bundle, and what our path holds.
    std::vector<std::string> names;
    std::string digestAtOurPath;  // "ours", "candidate" or "nothing"
  };
  const std::string staged = ".update-4242.app", oldName = ".old-4242.app", ourName = "Pelio Capture.app";
  std::vector<Case> cases = {
      {"copy fails", failingCopy, "replace failed: " + errorText(ENOSPC), {ourName}, "ours"},
      {"moving ours aside fails", failingMove({1}, EACCES), "replace failed: " + errorText(EACCES),
       {staged, ourName}, "ours"},
      {"moving the copy in fails: ours goes back", failingMove({2}, EIO), "replace failed: " + errorText(EIO),
       {staged, ourName}, "ours"},
      {"moving back fails too", failingMove({2, 3}, EIO), "replace failed: " + errorText(EIO),
       {oldName, staged}, "nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bundle.parent_path());
    copyBundle(builtBundle(), bundle);
    EXPECT_EQ(install(c.ops), c.error);
    EXPECT_EQ(apps(), c.names);
    const std::string expected = c.digestAtOurPath == std::string("ours") ? ourDigest
                                 : c.digestAtOurPath == std::string("candidate") ? candidateDigest
                                                                                 : "(nothing)";
    EXPECT_EQ(treeDigest(bundle), expected);
    if (fs::exists(old())) {
      EXPECT_EQ(treeDigest(old()), ourDigest);
    }
    if (fs::exists(staging())) {
      EXPECT_EQ(treeDigest(staging()), candidateDigest);
    }
  }
}

TEST_F(InstallCandidate, AnOldBundleOfThisPidIsNotReplaced) {
  writeText(old() / "x", "left behind");
  EXPECT_EQ(install(), "replace failed: " + errorText(EEXIST));
  EXPECT_EQ(treeDigest(bundle), ourDigest);
}

// The candidate changes between its check and its copy: what would go in
// place is not what was checked.
TEST_F(InstallCandidate, WhatGoesInPlaceIsWhatWasChecked) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& from)> change;
    std::string error;
  };
  const fs::path elsewhere = root / "elsewhere.app";
  std::vector<Case> cases = {
      {"executable changed",
       [](const fs::path& from) {
         std::ofstream(from / "Contents/MacOS/pelio-capture", std::ios::binary | std::ios::app) << "x";
       },
       kUpdateCheckFailed + std::to_string(sec::kStatusSealBroken)},
      {"replaced by a symlink",
       [elsewhere](const fs::path& from) {
         fs::rename(from, elsewhere);
         fs::create_directory_symlink(elsewhere, from);
       },
       kUpdateCannotOpen + candidate.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(candidate);
    fs::remove_all(elsewhere);
    makeNewBuild(candidate);
    auto ops = UpdateFileOps::standard();
    ops.copy = [&c](const fs::path& from, const fs::path& to) {
      c.change(from);
      return plat::rt::copyItem(from, to);
    };
    EXPECT_EQ(install(ops), c.error);
    EXPECT_EQ(treeDigest(bundle), ourDigest);
    EXPECT_EQ(apps(), std::vector<std::string>{"Pelio Capture.app"});
  }
}

TEST(UpdateCommand, PathsBesideTheBundle) {
  EXPECT_EQ(updateStagingPath("/a/b/Pelio Capture.app", 17), fs::path("/a/b/.update-17.app"));
  EXPECT_EQ(updateOldPath("/a/b/Pelio Capture.app/", 17), fs::path("/a/b/.old-17.app"));
}

}  // namespace
}  // namespace pelio::test
