#include "agent/status_command.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "agent/agent.h"
#include "agent/build_id.h"
#include "agent/online_displays.h"
#include "agent/paths.h"
#include "agent/signing_info.h"
#include "display/display_descriptions.h"
#include "platform/capture/shareable_content.h"
#include "platform/desktop/permission.h"
#include "platform/runtime/process_info.h"
#include "platform/runtime/promise.h"
#include "platform/security/bundle.h"

namespace pelio {

namespace {

// A content query that never answers (a hung capture framework) must not
// hold the command loop for ever; ten seconds is far beyond a real answer.
constexpr double kContentAnswerSeconds = 10.0;
constexpr char kNoAnswer[] = "error: no answer";

}  // namespace

plat::Dict cmdStatus(Agent& agent) {
  plat::Dict result;
  result["pid"] = static_cast<int64_t>(plat::rt::pid());
  result["build"] = buildID();
  plat::sec::Bundle bundle = plat::sec::Bundle::main();
  result["bundle"] = bundle.path().string();
  result["bundleID"] = bundle.identifier().value_or("?");
  result["preflight"] = plat::desk::capturePermitted();
  result["signing"] = signingInfo();
  result["soakActive"] = agent.soak().active();
  // The error_code form: a support directory that cannot be searched means
  // no flag file, not a failed command.
  std::error_code ec;
  result["soakFlag"] = std::filesystem::exists(Paths::soakFlag(), ec);
  result["os"] = plat::rt::osVersionString();
  auto up = std::chrono::system_clock::now() - agent.started();
  result["uptimeS"] = static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(up).count());
  plat::Array displays;
  for (uint32_t id : onlineDisplays()) {
    plat::Dict d = displayJSON(id);
    d.erase("modes");
    displays.emplace_back(std::move(d));
  }
  result["displays"] = std::move(displays);
  return result;
}

plat::Dict cmdRequestAccess() {
  plat::Dict result;
  result["preflightBefore"] = plat::desk::capturePermitted();
  result["requestResult"] = plat::desk::requestCapturePermission();
  // The answer comes on the capture framework's thread; the promise's state
  // outlives a wait that gave up, so a late answer lands harmlessly.
  plat::rt::Promise<std::string> answer;
  plat::cap::shareableContent(false, true, [answer](std::optional<plat::cap::ShareableContent> content,
                                                    std::optional<plat::Error> error) {
    if (content) {
      answer.fulfill("ok: " + std::to_string(content->displays.size()) + " displays, " +
                     std::to_string(content->windows.size()) + " windows");
    } else {
      answer.fulfill("error: " + (error ? error->description() : std::string("no content")));
    }
  });
  result["shareableContent"] = answer.wait(kContentAnswerSeconds).value_or(kNoAnswer);
  result["preflightAfter"] = plat::desk::capturePermitted();
  return result;
}

}  // namespace pelio
