#include "agent/modes_command.h"

#include "agent/agent.h"

namespace pelio {

plat::Dict cmdModes(const plat::Dict&, const std::function<bool()>&) { return notAvailable("modes"); }

}  // namespace pelio
