/*
 * Reads one string from the main bundle's info dictionary.
 */
#include "camera/bundle_version.h"

#include "platform/security/bundle.h"

namespace pelio::camera {

std::string bundleVersion() {
  plat::Value info = plat::sec::Bundle::main().info();
  // info stays a local because v and s point into it.
  if (const plat::Value* v = info.find("CFBundleVersion")) {
    if (const std::string* s = v->asString()) return *s;
  }
  return "?";
}

}  // namespace pelio::camera
