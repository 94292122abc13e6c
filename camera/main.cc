// PelioCameraExtension: publishes "Pelio Camera" and then only runs the main
// loop; the camera framework and the engine do the rest on their queues.

#include <csignal>
#include <memory>

#include "camera/bundle_version.h"
#include "camera/log.h"
#include "camera/provider.h"
#include "platform/camhost/service.h"
#include "platform/runtime/main_loop.h"
#include "platform/runtime/standard_fds.h"

namespace {

// Kept for the life of the process.
pelio::camera::PelioProviderSource* providerSource = nullptr;

}  // namespace

int main() {
  // Before anything opens a file: a descriptor 0-2 closed at exec would go
  // to the first file opened, and log lines meant for standard error with it.
  plat::rt::openMissingStandardFds();
  // The log stand-in writes to standard error; a reader that goes away (a
  // closed pipe) must give failed writes, not end the camera.
  std::signal(SIGPIPE, SIG_IGN);
  providerSource = pelio::camera::makeProvider().release();
  plat::camhost::startService(providerSource->provider());
  std::string build = pelio::camera::bundleVersion();
  pelio::camera::providerLog().info("Pelio Camera extension started (build %s)", build.c_str());
  plat::rt::MainLoop::run();
  return 0;
}
