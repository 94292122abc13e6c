#include "agent/agent.h"
#include "agent/modes_command.h"
#include "agent/runtime_self_test.h"
#include "agent/status_command.h"
#include "agent/update_command.h"
#include "diagnostics/cursor_command.h"
#include "diagnostics/stream_command.h"
#include "diagnostics/run_command.h"
#include "session/session_command.h"

namespace pelio {

// One line per handler; each is set here when its command is built. Until
// then the dispatcher answers that the command is not available.
CommandHandlers CommandHandlers::standard() {
  CommandHandlers h;
  // The process-wide agent: the dispatcher runs only inside it.
  h.status = [](const plat::Dict&, const std::string&) { return cmdStatus(*agent()); };
  h.selftestRuntime = [](const plat::Dict&, const std::string&) { return cmdSelfTestRuntime(); };
  h.requestAccess = [](const plat::Dict&, const std::string&) { return cmdRequestAccess(); };
  h.update = [](const plat::Dict& args, const std::string&) { return cmdUpdate(args); };
  h.modes = [](const plat::Dict& args, const std::string&) {
    Agent* a = agent();
    return cmdModes(args, [a] { return a->parentHasExited(); });
  };
  h.run = [](const plat::Dict& args, const std::string& id) {
    Agent* a = agent();
    return cmdRun(args, id, [a] { return a->parentHasExited(); });
  };
  h.cursor = [](const plat::Dict& args, const std::string& id) {
    Agent* a = agent();
    return cmdCursor(args, id, [a] { return a->parentHasExited(); });
  };
  h.stream = [](const plat::Dict& args, const std::string& id) {
    Agent* a = agent();
    return cmdStream(args, id, [a] { return a->parentHasExited(); });
  };
  h.session = [](const plat::Dict& args, const std::string& id) {
    Agent* a = agent();
    SessionHost host{.parentHasExited = [a] { return a->parentHasExited(); },
                     .emit = [a](std::string_view kind, plat::Dict fields) { a->soak().emit(kind, std::move(fields)); }};
    return cmdSession(args, id, host);
  };
  return h;
}

}  // namespace pelio
