// Still pictures through the shared still buffer in a running session: the
// agent creates the buffer exclusively under the name the host gave, for
// this user only, and copies the current picture into it when the sender
// pulls a still or, armed, when the picture next changes; the sender reads
// the bytes there. The buffer is gone once the session ends (also when the
// agent is told to leave), and a name that already exists ends the session
// without touching that object.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "agent/json_output.h"
#include "platform/core/unique_fd.h"
#include "platform/desktop/compose.h"
#include "platform/desktop/displays.h"
#include "platform/desktop/window.h"
#include "tests/session/e2e/session_fixture.h"
#include "tests/support/test_time.h"

namespace pelio::test {
namespace {

namespace fs = std::filesystem;

// max(width × height, 3840 × 2400) × 4 bytes, whatever the display's size.
constexpr int64_t kBufferBytes = int64_t{3840} * 2400 * 4;
constexpr int64_t kWidth = 640, kHeight = 400;

// FNV-1a over the bytes, as the sender digests a still, in its text form.
std::string digestOf(const uint8_t* bytes, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= bytes[i];
    h *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return hex;
}

// The digest of the display's picture as a capture without the cursor sees it.
std::string pictureDigest(uint32_t display) {
  std::vector<uint8_t> pixels(size_t(kWidth * kHeight * 4));
  plat::desk::PixelTarget target{pixels.data(), size_t(kWidth * 4), uint32_t(kWidth), uint32_t(kHeight)};
  if (!plat::desk::composeDisplay(display, target, false)) return "no picture";
  return digestOf(pixels.data(), pixels.size());
}

// The digest of the picture at the start of the still buffer, read as the
// sender would.
std::string bufferDigest(const std::string& name) {
  plat::UniqueFd fd(::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0));
  if (!fd) return "no buffer";
  const size_t n = size_t(kWidth * kHeight * 4);
  void* p = ::mmap(nullptr, n, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (p == MAP_FAILED) return "no mapping";
  std::string d = digestOf(static_cast<const uint8_t*>(p), n);
  ::munmap(p, n);
  return d;
}

fs::path shmFile(const std::string& name) { return fs::path("/dev/shm") / name.substr(1); }

class StillBufferTest : public SessionE2ETest {
 protected:
  void SetUp() override {
    name_ = "/pelio-e2e-still-" + std::to_string(::getpid());
    ::shm_unlink(name_.c_str());
    SessionE2ETest::SetUp();
  }
  void TearDown() override {
    SessionE2ETest::TearDown();
    ::shm_unlink(name_.c_str());
  }

  plat::Dict stillSession() const {
    plat::Dict args = smallDisplay(kWidth, kHeight);
    args["stillBuf"] = plat::Value(name_);
    return args;
  }

  std::string name_;
};

TEST_F(StillBufferTest, PulledAndArmedStillsArriveThroughTheBufferAndItGoesWithTheSession) {
  const double pullAt = 2.5, armAt = 5.0;
  startSender({.cues = {cueAt("still-pull", pullAt), cueAt("still-arm", armAt)}, .stillBuf = name_});
  runSession(stillSession());
  ASSERT_TRUE(waitStreaming("640x400")) << agent_.agentLog();
  // The sender accepted the link before the session streamed.
  const auto streaming = SteadyClock::now();
  const auto displays = pelioDisplays();
  ASSERT_EQ(displays.size(), 1u);
  const uint32_t display = displays.front();

  struct stat st{};
  ASSERT_EQ(::stat(shmFile(name_).c_str(), &st), 0) << "no shared still buffer under " << name_;
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the buffer is for this user alone";
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(int64_t(st.st_size), kBufferBytes);

  // Nothing moves on the display: the pulled still is the picture shown.
  const std::string still = pictureDigest(display);
  EXPECT_TRUE(eventually([&] { return bufferDigest(name_) == still; }, wait(pullAt) + wait(5)))
      << "the pulled picture never reached the buffer";

  // A window drawn, but not yet seen (alpha 0), before the arm: once the arm
  // is surely in, showing it is the one change, and that picture is exported
  // into the buffer in place of being encoded. (Drawn after the arm, the
  // still empty window would be the changed picture.)
  const plat::Rect b = plat::desk::bounds(display);
  const uint32_t window = plat::desk::createWindow(::getpid(), "e2e", display,
                                                   plat::Rect{{b.origin.x + 40, b.origin.y + 60}, {120, 80}}, 0, 0.0,
                                                   true);
  ASSERT_NE(window, 0u);
  auto surface = plat::desk::surface(window);
  ASSERT_TRUE(surface.has_value());
  for (uint32_t y = 0; y < surface->height; ++y)
    for (uint32_t x = 0; x < surface->width; ++x)
      std::memcpy(surface->pixels + y * surface->bytesPerRow + x * 4, "\x20\x90\xe0\xff", 4);
  ASSERT_TRUE(plat::desk::commit(window));
  // The arm goes out at most the start-up's length before streaming + armAt.
  ASSERT_LT(secondsSince(streaming), wait(armAt) - wait(1)) << "the window was not ready before the arm";
  const double armedAfter = wait(armAt) + wait(1.5);
  while (secondsSince(streaming) < armedAfter) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(plat::desk::setAlpha(window, 1.0));
  const std::string changed = pictureDigest(display);
  ASSERT_NE(changed, still);
  EXPECT_TRUE(eventually([&] { return bufferDigest(name_) == changed; }, wait(5)))
      << "the armed slot did not export the changed picture";
  std::this_thread::sleep_for(std::chrono::duration<double>(wait(0.5)));
  cancel();

  const plat::Value r = result();
  expectTornDown(r, kWithdrawn);
  EXPECT_FALSE(fs::exists(shmFile(name_))) << "the still buffer outlived its session";
  const plat::Value* pipeline = r.find("pipeline");
  ASSERT_NE(pipeline, nullptr);
  EXPECT_EQ(intOf(*pipeline, "stillCopies"), 2) << jsonString(*pipeline);

  const plat::Value summary = senderSummary();
  ASSERT_TRUE(summary.isDict());
  EXPECT_EQ(intOf(summary, "stillsRead"), 2) << jsonString(summary);
  EXPECT_EQ(intOf(summary, "stillReadErrors"), 0) << textOf(summary, "lastStillError");
  EXPECT_EQ(textOf(summary, "lastStillDigest"), changed) << "the sender read other bytes than the display showed";
  for (const char* what : {"still-pull", "still-arm"}) {
    auto requests = requestsOf(summary, what);
    ASSERT_EQ(requests.size(), 1u) << what;
    EXPECT_EQ(requests[0].find("stillFrameAfterRequest")->asBool(), true) << what << " went unanswered";
  }
  const plat::Value* config = summary.find("lastConfig");
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->find("stillBuf")->asBool(), true);
  EXPECT_EQ(textOf(*config, "sharpen"), "off") << "no sharpening with stills";
  EXPECT_EQ(intOf(summary, "decodeErrors"), 0);
  EXPECT_EQ(sender_->exitStatus(), 0) << sender_->stdErr();
  expectAgentAnswers();
}

TEST_F(StillBufferTest, TheBufferGoesWhenTheAgentIsToldToLeave) {
  startSender({.stillBuf = name_});
  runSession(stillSession());
  ASSERT_TRUE(waitStreaming("640x400")) << agent_.agentLog();
  ASSERT_TRUE(fs::exists(shmFile(name_)));
  agent_.signal(SIGTERM);
  EXPECT_EQ(agent_.waitExit(wait(10)), 0) << agent_.agentLog();
  const plat::Value r = result();
  expectTornDown(r, kWithdrawn);
  EXPECT_FALSE(fs::exists(shmFile(name_))) << "the still buffer outlived the agent";
}

TEST_F(StillBufferTest, ANameThatExistsEndsTheSessionAndIsLeftAlone) {
  // Someone else's object, with contents of its own.
  {
    plat::UniqueFd fd(::shm_open(name_.c_str(), O_CREAT | O_EXCL | O_RDWR, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(fd.get(), "theirs", 6), 6);
  }
  startSender();
  runSession(stillSession());
  const plat::Value r = result();
  expectTornDown(r, "cannot map shared still capture buffer");
  EXPECT_FALSE(has(r, "error")) << jsonString(r);
  EXPECT_FALSE(has(r, "failure"));
  EXPECT_FALSE(has(r, "pipeline")) << "the session ended before its pipeline";
  EXPECT_FALSE(has(r, "cursorImagesSent"));

  struct stat st{};
  ASSERT_EQ(::stat(shmFile(name_).c_str(), &st), 0) << "the agent removed an object it did not make";
  EXPECT_EQ(st.st_size, 6);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  expectAgentAnswers();
}

}  // namespace
}  // namespace pelio::test
