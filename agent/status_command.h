#pragma once

// The "status" and "request-access" commands: what the agent, its build and
// signature, the capture permission, the soak test and every on-line
// display look like now; and asking for the capture permission, then trying
// it on the shareable content.
//
// Threads: the command's task (status also from the display-notification
// test on the main thread). No state.

#include "platform/core/value.h"

namespace pelio {

class Agent;

// {"pid", "build", "bundle", "bundleID", "preflight", "signing",
// "soakActive", "soakFlag", "os", "uptimeS", "displays"}.
plat::Dict cmdStatus(Agent& agent);

// {"preflightBefore", "requestResult", "shareableContent", "preflightAfter"};
// waits for the content query.
plat::Dict cmdRequestAccess();

}  // namespace pelio
