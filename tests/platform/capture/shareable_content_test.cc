/*
 * Exercises the asynchronous query for displays, windows and applications, both in normal use and
 * under the knobs that make it fail, wait, hang or leave things out. Tests go through ask(), which
 * turns the callback into a value and returns nothing when the wait runs out. Knobs and the
 * capture permission are shared state outside the request, so a test sets them before asking and
 * puts lasting ones back afterwards.
 */
#include "platform/capture/shareable_content.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/capture/capture_error.h"
#include "platform/core/knob.h"
#include "platform/desktop/displays.h"
#include "platform/desktop/permission.h"
#include "platform/runtime/queue.h"
#include "tests/platform/capture/capture_test_support.h"

namespace plat::cap {
namespace {

// What the callback received, together with the label of the queue it ran on and the time since
// the request. The tests expect either content or error to be set, not both.
struct Answer {
  std::optional<ShareableContent> content;
  std::optional<Error> error;
  std::string label;
  std::chrono::steady_clock::duration took{};
};

// One asynchronous content request, waited for. The answer may come after
// the wait gave up, so what it writes lives as long as the request.
std::optional<Answer> ask(bool excludeDesktop = false, bool onScreenOnly = true, double seconds = 3) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Answer> answer;
  };
  // The callback holds its own reference, so a late answer writes into live memory even after
  // ask() has returned.
  auto shared = std::make_shared<Shared>();
  auto start = std::chrono::steady_clock::now();
  shareableContent(excludeDesktop, onScreenOnly,
                   [shared, start](std::optional<ShareableContent> c, std::optional<Error> e) {
                     std::lock_guard lock(shared->mutex);
                     shared->answer = Answer{std::move(c), std::move(e), rt::currentQueueLabel(),
                                             std::chrono::steady_clock::now() - start};
                     shared->cv.notify_all();
                   });
  std::unique_lock lock(shared->mutex);
  // The predicate also covers an answer that came before the wait began, when the notification has
  // already passed.
  shared->cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return shared->answer.has_value(); });
  // The lock is still held while the result is copied, so a late callback cannot write at the same
  // moment. An empty result means the time ran out.
  return shared->answer;
}

class ShareableContentTest : public test::CaptureTest {};

TEST_F(ShareableContentTest, ListsDisplaysAndWindowsOnAFrameworkThread) {
  auto window = addWindow(Rect{{4, 4}, {20, 10}}, 0xFF0000FFu);
  auto answer = ask();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->label, "capture.fw");
  ASSERT_TRUE(answer->content) << answer->error->description();
  EXPECT_FALSE(answer->error);
  auto d = answer->content->display(display());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, 64);
  EXPECT_EQ(d->height, 40);
  EXPECT_EQ(d->frame, desk::bounds(display()));
  bool found = false;
  for (const auto& w : answer->content->windows) {
    // Other windows may be listed too, so the test looks for its own by id instead of checking the
    // size of the list.
    if (w.windowID != window) continue;
    found = true;
    EXPECT_EQ(w.owningApplication.processID, 4242);
    EXPECT_EQ(w.owningApplication.applicationName, "capture-test");
    EXPECT_TRUE(w.onScreen);
  }
  EXPECT_TRUE(found);
  bool app = false;
  for (const auto& a : answer->content->applications) app |= a.applicationName == "capture-test";
  EXPECT_TRUE(app);
}

TEST_F(ShareableContentTest, WithoutPermissionTheAnswerIsAnError) {
  desk::setCapturePermitted(false);
  auto answer = ask();
  // Permission is given back before the first ASSERT, because a failing ASSERT returns from the
  // test and would leave it switched off.
  desk::setCapturePermitted(true);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->content);
  ASSERT_TRUE(answer->error);
  EXPECT_EQ(answer->error->code, kErrUserDeclined);
  EXPECT_EQ(answer->error->text, kTextNotPermitted);
}

TEST_F(ShareableContentTest, ErrorAndDelayKnobs) {
  // The value carries the code and the text of the error, and the last argument limits the knob to
  // one use.
  knob::set("cap.content", "error:-3805:content went away", 1);
  auto failed = ask();
  ASSERT_TRUE(failed && failed->error);
  EXPECT_EQ(failed->error->code, -3805);
  EXPECT_EQ(failed->error->text, "content went away");
  auto next = ask();  // one use only
  ASSERT_TRUE(next && next->content);

  knob::set("cap.content", "delay:150", 1);
  auto slow = ask();
  ASSERT_TRUE(slow && slow->content);
  // The limit is 10 ms below the set delay to leave room for timer tolerance.
  EXPECT_GE(slow->took, std::chrono::milliseconds(140));
}

TEST_F(ShareableContentTest, HangKnobBlocksOnlyItsAnswerUntilReleased) {
  knob::set("cap.content", "hang");
  // The wait is cut to 0.2 s because this answer is expected to stay away. The knob has no use
  // count, so it must be cleared before the next request.
  EXPECT_FALSE(ask(false, true, 0.2));
  knob::clear("cap.content");
  auto answer = ask();
  ASSERT_TRUE(answer && answer->content);
}

TEST_F(ShareableContentTest, HideEmptyAndNoMainKnobs) {
  // The number after the colon counts requests: the display is missing from two answers and back
  // in the third.
  knob::set("cap.content.hide", std::to_string(display()) + ":2");
  EXPECT_FALSE(ask()->content->display(display()));
  EXPECT_FALSE(ask()->content->display(display()));
  EXPECT_TRUE(ask()->content->display(display()));

  // With "never" the display does not come back by itself, so the knob has to be cleared.
  knob::set("cap.content.hide", std::to_string(display()) + ":never");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(ask()->content->display(display()));
  knob::clear("cap.content.hide");

  knob::set("cap.content.empty", "1", 1);
  auto empty = ask();
  EXPECT_TRUE(empty->content->displays.empty());
  EXPECT_TRUE(empty->content->windows.empty());

  knob::set("cap.content.noMain", "1", 1);
  auto noMain = ask();
  EXPECT_FALSE(noMain->content->display(desk::mainDisplay()));
  // The test display is not the main one, so it must still be listed.
  EXPECT_TRUE(noMain->content->display(display()));
}

TEST_F(ShareableContentTest, DesktopWindowsAndHiddenWindowsAreLeftOutWhenAsked) {
  auto below = addWindow(Rect{{0, 0}, {64, 40}}, 0xFF000000u, -2147483623);
  auto hidden = addWindow(Rect{{0, 0}, {8, 8}}, 0xFF000000u);
  ASSERT_TRUE(desk::hideWindow(hidden));
  auto has = [](const ShareableContent& c, uint32_t id) {
    for (const auto& w : c.windows)
      if (w.windowID == id) return true;
    return false;
  };
  auto all = ask(false, false);
  EXPECT_TRUE(has(*all->content, below));
  EXPECT_TRUE(has(*all->content, hidden));
  // Both flags are set, and either window has its own reason to go: below is a desktop window,
  // hidden is off screen.
  auto trimmed = ask(true, true);
  EXPECT_FALSE(has(*trimmed->content, below));
  EXPECT_FALSE(has(*trimmed->content, hidden));
}

}  // namespace
}  // namespace plat::cap
