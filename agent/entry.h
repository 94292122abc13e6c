#pragma once

namespace pelio {

// The process entry of pelio-capture: a self-test chosen by its switch, or
// the agent in the application loop. Returns only if that loop ends.
int captureMain(int argc, char** argv);

}  // namespace pelio
