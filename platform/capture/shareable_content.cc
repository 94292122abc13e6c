/*
 * Builds one snapshot of displays, windows and their owners, with knobs that alter the answer.
 * shareableContent() moves the work to a framework queue and sits out any delay or hang there,
 * then calls currentShareableContent(). That one looks for an injected error first, then the
 * permission, then gathers. The snapshot therefore shows the desktop as it is after the wait, not
 * at the time of the request.
 */
#include "platform/capture/shareable_content.h"

#include <charconv>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/capture/capture_error.h"
#include "platform/capture/framework_queue.h"
#include "platform/core/knob.h"
#include "platform/desktop/displays.h"
#include "platform/desktop/permission.h"
#include "platform/desktop/window.h"

namespace plat::cap {

namespace {

// The whole text must be one number: "12x" stops short of the end and gives nullopt, as do empty
// text, a leading plus sign and values beyond 64 bits.
std::optional<int64_t> parseInt(std::string_view text) {
  int64_t out = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return out;
}

// cap.content.hide=<id>:<n>|<id>:never counts answers from when the knob got
// its value: a new value starts the count again. Gives the display to leave
// out of this answer, and counts the answer.
std::optional<uint32_t> displayToHide() {
  static std::mutex mutex;
  static std::string seenValue;
  static int64_t answers = 0;
  auto value = knob::peek("cap.content.hide");
  std::lock_guard lock(mutex);
  // Removing the knob forgets its value, so setting the same text again later starts a new count,
  // provided an answer was asked for in between.
  if (!value) {
    seenValue.clear();
    answers = 0;
    return std::nullopt;
  }
  if (*value != seenValue) {
    seenValue = *value;
    answers = 0;
  }
  ++answers;
  auto colon = value->find(':');
  if (colon == std::string::npos) return std::nullopt;
  auto id = parseInt(std::string_view(*value).substr(0, colon));
  if (!id || *id < 0) return std::nullopt;
  std::string_view count = std::string_view(*value).substr(colon + 1);
  if (count == "never") return static_cast<uint32_t>(*id);
  auto n = parseInt(count);
  // With "7:2" answers 1 and 2 leave out display 7 and the third shows it again; "7:0" hides
  // nothing.
  if (n && answers <= *n) return static_cast<uint32_t>(*id);
  return std::nullopt;
}

}  // namespace

std::optional<ShareableDisplay> ShareableContent::display(uint32_t displayID) const {
  for (const auto& d : displays)
    if (d.displayID == displayID) return d;
  return std::nullopt;
}

std::optional<ShareableContent> currentShareableContent(bool excludeDesktopWindows,
                                                        bool onScreenOnly, Error* error) {
  auto failWith = [&](Error e) -> std::optional<ShareableContent> {
    if (error) *error = std::move(e);
    return std::nullopt;
  };
  if (auto injected = knob::peek("cap.content"); injected && injected->starts_with("error:")) {
    // Taken only once the value is known to be an error, so a delay or hang meant for
    // shareableContent() is left in place.
    knob::take("cap.content");
    std::string_view rest = std::string_view(*injected).substr(6);
    // Only the first colon splits, so the text may hold more of them: "error:5:a:b" gives code 5
    // and "a:b". Without a second colon the text is kTextInjected, and an unreadable code becomes
    // kErrInternal.
    auto colon = rest.find(':');
    auto code = parseInt(rest.substr(0, colon));
    std::string text(colon == std::string_view::npos ? std::string_view(kTextInjected) : rest.substr(colon + 1));
    return failWith(makeError(code.value_or(kErrInternal), text));
  }
  // An injected error wins over a missing permission, but the empty-content knob below still needs
  // the permission.
  if (!desk::capturePermitted()) return failWith(makeError(kErrUserDeclined, kTextNotPermitted));

  ShareableContent content;
  if (knob::enabled("cap.content.empty")) return content;
  const bool noMain = knob::enabled("cap.content.noMain");
  const desk::DisplayId mainId = desk::mainDisplay();
  // Asked once per answer, because the call itself counts. Answers that ended above, with an error
  // or as empty content, do not use up the count.
  const std::optional<uint32_t> hidden = displayToHide();
  auto online = desk::onlineDisplays(64);
  for (desk::DisplayId id : online.ids) {
    if (noMain && id == mainId) continue;
    if (hidden && *hidden == id) continue;
    auto mode = desk::currentMode(id);
    // Without a current mode there is no size to report, so the display is left out.
    if (!mode) continue;
    ShareableDisplay d;
    d.displayID = id;
    d.width = mode->pointWidth;
    d.height = mode->pointHeight;
    d.frame = desk::bounds(id);
    content.displays.push_back(d);
  }
  std::set<std::pair<int32_t, std::string>> owners;
  for (const auto& w : desk::windows(onScreenOnly)) {
    if (excludeDesktopWindows && w.layer < 0) continue;
    ShareableWindow sw;
    sw.windowID = w.number;
    sw.owningApplication = {w.ownerPID, w.ownerName};
    sw.frame = w.boundsPt;
    sw.windowLayer = w.layer;
    sw.onScreen = w.onScreen;
    content.windows.push_back(sw);
    // Keyed by process id and name together: one process with windows under two names is listed
    // twice. Applications come in the order of their first listed window.
    if (owners.emplace(w.ownerPID, w.ownerName).second) {
      content.applications.push_back(sw.owningApplication);
    }
  }
  return content;
}

void shareableContent(bool excludeDesktopWindows, bool onScreenOnly, ShareableContentHandler handler) {
  rt::Queue fw = makeFrameworkQueue();
  fw.async([excludeDesktopWindows, onScreenOnly, handler = std::move(handler)] {
    if (auto v = knob::peek("cap.content")) {
      if (knob::isHang(*v)) {
        knob::hangIfAsked("cap.content", *v);
      } else if (v->starts_with("delay:")) {
        knob::take("cap.content");
        // The knob is taken even when the number is unreadable, zero or negative; the answer then
        // comes without a wait.
        if (auto ms = parseInt(std::string_view(*v).substr(6)); ms && *ms > 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
      }
    }
    Error error;
    auto content = currentShareableContent(excludeDesktopWindows, onScreenOnly, &error);
    if (content) {
      handler(std::move(content), std::nullopt);
    } else {
      handler(std::nullopt, std::move(error));
    }
  });
}

}  // namespace plat::cap
