#include "agent/online_displays.h"

#include <gtest/gtest.h>

#include "platform/core/knob.h"
#include "platform/desktop/desktop_admin.h"
#include "platform/desktop/displays.h"

namespace pelio {
namespace {

namespace desk = plat::desk;

TEST(OnlineDisplays, AtMost32InTheWindowServersOrder) {
  desk::admin::DisplaySpec spec;
  spec.modes.push_back(desk::Mode{640, 480, 640, 480, 60});
  while (desk::onlineDisplays(64).count < 34) ASSERT_NE(desk::admin::addDisplay(spec), 0u);
  auto all = desk::onlineDisplays(64).ids;
  std::vector<uint32_t> first32(all.begin(), all.begin() + 32);
  EXPECT_EQ(onlineDisplays(), first32);
}

TEST(OnlineDisplays, AFailedQueryGivesNone) {
  EXPECT_FALSE(onlineDisplays().empty());
  plat::knob::set("desk.online", "fail");
  EXPECT_TRUE(onlineDisplays().empty());
  plat::knob::clear("desk.online");
}

}  // namespace
}  // namespace pelio
