/*
 * Turns a knob's value into an error or into nothing.
 */
#include "platform/camhost/knob_refusal.h"

#include <string>

#include "platform/core/knob.h"

namespace plat::camhost {

std::optional<Error> knobRefusal(std::string_view name) {
  auto value = knob::take(name);
  if (!value || *value == "0") return std::nullopt;
  std::string text = "the camera service refused the request";
  // "fail:busy" gives "busy"; plain "fail" keeps the generic text.
  if (value->rfind("fail:", 0) == 0) text = value->substr(5);
  return Error{"org.pelio.camhost", -1, text};
}

}  // namespace plat::camhost
