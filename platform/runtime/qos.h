#pragma once

// Quality-of-service classes. Recorded on queues and tasks so that logs and
// tests can read them back; scheduling ignores them.

namespace plat::rt {

enum class Qos {
  userInteractive,
  userInitiated,
  defaultQos,  // the original platform's "default" class
  utility,
  background,
  unspecified,
};

const char* qosName(Qos qos);

}  // namespace plat::rt
