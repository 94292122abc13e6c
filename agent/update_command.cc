#include "agent/update_command.h"

#include "agent/agent.h"

namespace pelio {

plat::Dict cmdUpdate(const plat::Dict&) { return notAvailable("update"); }

}  // namespace pelio
