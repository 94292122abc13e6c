#include "agent/build_id.h"

#include "platform/security/bundle.h"

// Defines PELIO_COMPILED_BUILD_ID; made by the build, never in the sources.
#include "build_stamp.h"

namespace pelio {

std::optional<std::string> compiledBuildID() {
#ifdef PELIO_COMPILED_BUILD_ID
  return std::string(PELIO_COMPILED_BUILD_ID);
#else
  return std::nullopt;
#endif
}

std::string buildID(const std::optional<std::string>& compiled, const plat::Value& info) {
  if (compiled) return *compiled;
  if (const plat::Value* v = info.find("PSBuildID"); v != nullptr && v->isString()) return *v->asString();
  return "?";
}

std::string buildID() {
  auto compiled = compiledBuildID();
  if (compiled) return *compiled;
  return buildID(std::nullopt, plat::sec::Bundle::main().info());
}

}  // namespace pelio
