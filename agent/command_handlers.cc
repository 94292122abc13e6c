#include "agent/agent.h"
#include "agent/update_command.h"

namespace pelio {

// One line per handler; each is set here when its command is built. Until
// then the dispatcher answers that the command is not available.
CommandHandlers CommandHandlers::standard() {
  CommandHandlers h;
  h.status = nullptr;           // cmdStatus
  h.selftestRuntime = nullptr;  // the runtime self-test (needs the cursor watch)
  h.requestAccess = nullptr;    // cmdRequestAccess
  h.update = [](const plat::Dict& args, const std::string&) { return cmdUpdate(args); };
  h.modes = nullptr;            // cmdModes
  h.run = nullptr;              // cmdRun
  h.cursor = nullptr;           // cmdCursor
  h.stream = nullptr;           // cmdStream
  h.session = nullptr;          // cmdSession
  return h;
}

}  // namespace pelio
