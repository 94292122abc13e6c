#pragma once

// The camera-extension service: it takes the extension's provider and makes
// its cameras visible to clients.
//
// For running the real program from the shell, startService() also attaches
// the clients named by PLAT_CAMERA_CLIENTS ("PID:SIGNINGID,PID,..."; an entry
// without ":" has no signing identifier) to the first stream of the first
// device, and, when PLAT_CAMERA_CLIENT_DIR names a directory, writes for each
// of them once a second what it received: "client-<pid>.json" (compact JSON
// with "frames", "width", "height", "pixelFormat", "lastHostNs") and
// "client-<pid>.png" (the last picture), both replaced atomically.
//
// Threads: any thread; the registry is guarded by a mutex.

#include <memory>
#include <vector>

#include "platform/camhost/provider.h"

namespace plat::camhost {

void startService(std::shared_ptr<Provider> provider);

// Providers started in this process, in order.
std::vector<std::shared_ptr<Provider>> startedProviders();

// Detaches the environment's clients and forgets every provider (tests).
void stopService();

}  // namespace plat::camhost
