#include "diagnostics/soak.h"

#include <unistd.h>

#include "agent/build_id.h"
#include "agent/json_output.h"
#include "agent/log.h"
#include "agent/paths.h"
#include "platform/desktop/permission.h"

namespace pelio {

Soak::Soak()
    : out_(Paths::logs() / "soak.log"), q_("soak.frames", plat::rt::Qos::defaultQos) {}

bool Soak::active() const {
  std::lock_guard g(stateLock_);
  return active_;
}

void Soak::start() {
  {
    std::lock_guard g(stateLock_);
    if (active_) return;
    active_ = true;
  }
  emit(kEventSoakStart, {{"preflight", plat::desk::capturePermitted()}, {"build", buildID()}});
}

void Soak::stop(std::string_view reason) {
  {
    std::lock_guard g(stateLock_);
    active_ = false;
  }
  emit(kEventSoakStop, {{"reason", std::string(reason)}});
}

void Soak::emit(std::string_view kind, plat::Dict fields) {
  fields["ts"] = isoNow();
  fields["kind"] = std::string(kind);
  fields["pid"] = static_cast<int64_t>(::getpid());
  out_.write(jsonString(plat::Value(std::move(fields))));
}

}  // namespace pelio
