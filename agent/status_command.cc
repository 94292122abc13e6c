#include "agent/status_command.h"

#include "agent/agent.h"

namespace pelio {

plat::Dict cmdStatus(Agent&) { return notAvailable("status"); }

plat::Dict cmdRequestAccess() { return notAvailable("request-access"); }

}  // namespace pelio
