// The windows over a rectangle, as texts, on a private desktop: positions
// relative to the rectangle, truncation, defaults for what the window
// server leaves out, and lists it cannot give.

#include "diagnostics/windows_on.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/knob.h"
#include "platform/desktop/displays.h"
#include "platform/desktop/window.h"

namespace pelio {
namespace {

namespace desk = plat::desk;
using Texts = std::vector<std::string>;

class WindowsOnTest : public testing::Test {
 protected:
  void TearDown() override { plat::knob::clearAll(); }

  desk::WindowNumber make(std::string_view owner, plat::Rect bounds, int32_t layer = 0, double alpha = 1.0) {
    desk::WindowNumber n = desk::createWindow(4321, owner, desk::mainDisplay(), bounds, layer, alpha, true);
    EXPECT_NE(n, 0u);
    return n;
  }

  // Below the default desktop's menu bar (0, 0, 1512, 24).
  const plat::Rect below_{{0, 40}, {1512, 900}};
};

TEST_F(WindowsOnTest, PositionsAreRelativeToTheRectangleFrontToBack) {
  make("Mail", {{100, 50}, {300, 200}});
  make("Notes", {{500, 400}, {200.9, 100.2}}, 3, 0.5);
  make("Far", {{1400, 900}, {50, 50}});

  // The window server's order: the menu bar's layer in front.
  EXPECT_EQ(windowsOn({{0, -25}, {1000, 700}}),
            (Texts{"Window Server|24|0,25,1512,24|1.0", "Notes|3|500,425,200,100|0.5", "Mail|0|100,75,300,200|1.0"}));
  EXPECT_EQ(windowsOn({{1000, 800}, {512, 182}}), (Texts{"Far|0|400,100,50,50|1.0"}));
  EXPECT_EQ(windowsOn({{2000, 0}, {100, 100}}), Texts{}) << "nothing over an empty part of the desktop";
}

TEST_F(WindowsOnTest, FractionsTruncateTowardZeroAndEdgesDoNotCount) {
  make("Right", {{10.7, 100.2}, {50.9, 50}});
  make("Left", {{-10.7, 300}, {100, 20.5}});
  make("Touching", {{0, 660}, {100, 40}});  // begins where the rectangle ends

  const plat::Rect r{{0, 40}, {1512, 620}};
  EXPECT_EQ(windowsOn(r), (Texts{"Left|0|-10,260,100,20|1.0", "Right|0|10,60,50,50|1.0"}));
}

TEST_F(WindowsOnTest, MissingOrUnreadableValuesTakeTheirDefaults) {
  const desk::WindowNumber n = make("Mail", {{100, 100}, {300, 200}}, 5, 0.25);
  const std::string prefix = "desk.window." + std::to_string(n);
  struct Case {
    const char* knob;
    std::string value;
    Texts expected;
  };
  const Case cases[] = {
      {nullptr, "", {"Mail|5|100,60,300,200|0.25"}},
      {".omit", std::string(desk::kWindowOwnerNameKey) + "," + std::string(desk::kWindowLayerKey) + "," +
                    std::string(desk::kWindowAlphaKey),
       {"|0|100,60,300,200|1.0"}},
      {".wrongKind", std::string(desk::kWindowLayerKey), {"Mail|0|100,60,300,200|0.25"}},
      {".wrongKind", std::string(desk::kWindowAlphaKey), {"Mail|5|100,60,300,200|1.0"}},
      // The zero rectangle at the origin meets nothing.
      {".omit", std::string(desk::kWindowBoundsKey), {}},
      {".wrongKind", std::string(desk::kWindowBoundsKey), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.knob ? c.knob : "") + (" " + c.value));
    if (c.knob) plat::knob::set(prefix + c.knob, c.value, 1);
    EXPECT_EQ(windowsOn(below_), c.expected);
  }
}

TEST_F(WindowsOnTest, NoReadableListGivesNoWindows) {
  const desk::WindowNumber n = make("Mail", {{100, 100}, {300, 200}});
  ASSERT_EQ(windowsOn(below_).size(), 1u);
  for (const char* form : {"null", "notArray"}) {
    SCOPED_TRACE(form);
    plat::knob::set("desk.windows", form, 1);
    EXPECT_EQ(windowsOn(below_), Texts{});
  }
  make("Other", {{600, 100}, {10, 10}});
  plat::knob::set("desk.window." + std::to_string(n) + ".notDict", "1", 1);
  EXPECT_EQ(windowsOn(below_), Texts{}) << "one entry that is no dictionary spoils the list";
  EXPECT_EQ(windowsOn(below_).size(), 2u);
}

}  // namespace
}  // namespace pelio
