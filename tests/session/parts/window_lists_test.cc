// Window snapshots of this process's private desktop (its own windows, made
// with the owners and bounds each case needs) and the comparison of
// snapshots as plain lists.

#include "session/window_lists.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/core/knob.h"
#include "platform/desktop/window.h"

namespace pelio {
namespace {

using plat::Array;
using plat::Dict;
using plat::Value;

Value entry(std::string owner, int64_t pid, int64_t number, int64_t layer, Array bounds) {
  return Dict{{"owner", owner}, {"pid", pid}, {"number", number}, {"layer", layer}, {"bounds", bounds}};
}

Value moved(std::string owner, int64_t layer, Array bounds) {
  return Dict{{"owner", owner}, {"layer", layer}, {"bounds", bounds}};
}

const Value* find(const Array& snapshot, int64_t number) {
  for (const Value& e : snapshot)
    if (e.find("number") && e.find("number")->asInt() == number) return &e;
  return nullptr;
}

TEST(MovedWindowsTest, ReportsOtherProcessesWindowsWhosePlaceOrSizeChanged) {
  const int64_t us = 4242;
  const Value mail = entry("Mail", 300, 11, 0, {10, 20, 800, 600});
  const Value term = entry("Terminal", 301, 12, 3, {0, 0, 640, 480});
  const Value ours = entry("pelio", us, 13, 0, {5, 5, 50, 50});
  struct Case {
    const char* name;
    Array before, after, expected;
  };
  const Case cases[] = {
      {"equal lists", {mail, term, ours}, {mail, term, ours}, {}},
      {"x moved by one point",
       {mail, term},
       {entry("Mail", 300, 11, 0, {11, 20, 800, 600}), term},
       {moved("Mail", 0, {11, 20, 800, 600})}},
      {"size alone changed",
       {mail, term},
       {mail, entry("Terminal", 301, 12, 3, {0, 0, 641, 480})},
       {moved("Terminal", 3, {0, 0, 641, 480})}},
      {"owner and layer come from the later list",
       {mail},
       {entry("Mail 2", 999, 11, 8, {0, 0, 1, 1})},
       {moved("Mail 2", 8, {0, 0, 1, 1})}},
      {"our window moved", {ours}, {entry("pelio", us, 13, 0, {500, 5, 50, 50})}, {}},
      {"only in the later list", {mail}, {mail, term}, {}},
      {"only in the earlier list", {mail, term}, {term}, {}},
      {"in the later list's order",
       {mail, term},
       {entry("Terminal", 301, 12, 3, {1, 0, 640, 480}), entry("Mail", 300, 11, 0, {9, 20, 800, 600})},
       {moved("Terminal", 3, {1, 0, 640, 480}), moved("Mail", 0, {9, 20, 800, 600})}},
      {"a later duplicate in the earlier list wins",
       {mail, entry("Mail", 300, 11, 0, {99, 20, 800, 600})},
       {mail},
       {moved("Mail", 0, {10, 20, 800, 600})}},
      {"unreadable earlier bounds forget the window",
       {mail, Dict{{"owner", "Mail"}, {"pid", 300}, {"number", 11}, {"layer", 0}, {"bounds", "wide"}}},
       {entry("Mail", 300, 11, 0, {1, 2, 3, 4})},
       {}},
      {"earlier empty list", {}, {mail, term}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Value(movedWindows(c.before, c.after, {us})).description(), Value(c.expected).description());
  }
}

TEST(MovedWindowsTest, EntriesNotMadeBySnapshotsDoNotFail) {
  const Value good = entry("Mail", 300, 11, 0, {10, 20, 800, 600});
  const Array odd = {
      Value("a string"),
      Value(),
      Value(Dict{}),
      Value(Dict{{"number", "11"}, {"bounds", Array{1, 2, 3, 4}}}),
      Value(Dict{{"number", 11}}),
      Value(Dict{{"number", 11}, {"bounds", "wide"}}),
      Value(Dict{{"number", 11}, {"pid", "300"}, {"bounds", Array{1.5, 2, 3, 4}}}),
      Value(Dict{{"number", 11}, {"bounds", Array{1, 2}}}),
  };
  for (const Value& v : odd) {
    SCOPED_TRACE(v.description());
    EXPECT_NO_FATAL_FAILURE(movedWindows({v}, {good}, {}));
    Array result = movedWindows({good}, {v}, {});
    for (const Value& m : result) {
      ASSERT_TRUE(m.isDict());
      EXPECT_EQ(m.asDict()->size(), 3u);
    }
  }
}

class WindowSnapshotTest : public testing::Test {
 protected:
  plat::desk::WindowNumber make(int32_t pid, std::string_view owner, plat::Rect bounds, int32_t layer = 0) {
    plat::desk::WindowNumber n = plat::desk::createWindow(pid, owner, 1, bounds, layer, 1, true);
    EXPECT_NE(n, 0u);
    return n;
  }
};

TEST_F(WindowSnapshotTest, ListsOnScreenWindowsFrontToBackWithTruncatedBounds) {
  auto back = make(501, "", plat::Rect{{-0.5, 10.9}, {100.0, 50.2}});
  auto front = make(502, "Editor", plat::Rect{{20, 30}, {300.7, 200.2}}, 3);
  auto hidden = make(503, "Hidden", plat::Rect{{0, 0}, {10, 10}});
  plat::desk::hideWindow(hidden);

  Array snapshot = windowSnapshot();
  EXPECT_FALSE(find(snapshot, hidden));
  const Value* b = find(snapshot, back);
  const Value* f = find(snapshot, front);
  ASSERT_TRUE(b && f);
  EXPECT_LT(f, b);  // front to back
  EXPECT_EQ(*b, entry("", 501, back, 0, {0, 10, 100, 50}));
  EXPECT_EQ(*f, entry("Editor", 502, front, 3, {20, 30, 300, 200}));
  for (const Value& e : snapshot) EXPECT_EQ(e.asDict()->size(), 5u) << e.description();
}

TEST_F(WindowSnapshotTest, MovedWindowsBetweenTwoSnapshots) {
  auto other = make(601, "Mail", plat::Rect{{100, 100}, {400, 300}});
  auto ours = make(static_cast<int32_t>(getpid()), "pelio", plat::Rect{{0, 0}, {50, 50}});
  auto resized = make(602, "Notes", plat::Rect{{10, 10}, {200, 200}});
  Array before = windowSnapshot();
  EXPECT_TRUE(movedWindows(before, windowSnapshot(), {getpid()}).empty());

  plat::desk::setBounds(other, plat::Rect{{101, 100}, {400, 300}});
  plat::desk::setBounds(ours, plat::Rect{{500, 0}, {50, 50}});
  plat::desk::setBounds(resized, plat::Rect{{10, 10}, {201, 200}});
  auto late = make(603, "Late", plat::Rect{{0, 0}, {20, 20}});
  (void)late;
  Array result = movedWindows(before, windowSnapshot(), {getpid()});
  EXPECT_EQ(Value(result), Value(Array{moved("Notes", 0, {10, 10, 201, 200}), moved("Mail", 0, {101, 100, 400, 300})}))
      << Value(result).description();
}

TEST_F(WindowSnapshotTest, NoListGivesAnEmptySnapshotAndNoMoves) {
  make(701, "Mail", plat::Rect{{0, 0}, {100, 100}});
  Array before = windowSnapshot();
  ASSERT_FALSE(before.empty());
  for (const char* form : {"null", "notArray"}) {
    SCOPED_TRACE(form);
    plat::knob::set("desk.windows", form, 1);
    Array none = windowSnapshot();
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(movedWindows(before, none, {}).empty());
    EXPECT_TRUE(movedWindows(none, before, {}).empty());
  }
}

TEST_F(WindowSnapshotTest, MissingOrOddKeysTakeTheirDefaults) {
  namespace d = plat::desk;
  struct Case {
    const char* knob;
    std::string value;
    Value expected;
  };
  auto n = make(801, "Mail", plat::Rect{{1, 2}, {30, 40}}, 5);
  const int64_t num = n;
  const std::string p = "desk.window." + std::to_string(n);
  const Case cases[] = {
      {".omit", std::string(d::kWindowOwnerNameKey), entry("", 801, num, 5, {1, 2, 30, 40})},
      {".omit", std::string(d::kWindowBoundsKey) + "," + std::string(d::kWindowLayerKey), entry("Mail", 801, num, 0, {0, 0, 0, 0})},
      {".omit", std::string(d::kWindowOwnerPIDKey), entry("Mail", 0, num, 5, {1, 2, 30, 40})},
      {".wrongKind", std::string(d::kWindowBoundsKey), entry("Mail", 801, num, 5, {0, 0, 0, 0})},
      {".wrongKind", std::string(d::kWindowLayerKey), entry("Mail", 801, num, 0, {1, 2, 30, 40})},
      {".wrongKind", std::string(d::kWindowNumberKey), entry("Mail", 801, 0, 5, {1, 2, 30, 40})},
      {".wrongKind", std::string(d::kWindowOwnerPIDKey), entry("Mail", 0, num, 5, {1, 2, 30, 40})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.knob + (" " + c.value));
    plat::knob::set(p + c.knob, c.value, 1);
    Array snapshot = windowSnapshot();
    auto it = std::find(snapshot.begin(), snapshot.end(), c.expected);
    EXPECT_NE(it, snapshot.end()) << Value(snapshot).description();
    EXPECT_NO_FATAL_FAILURE(movedWindows(snapshot, windowSnapshot(), {}));
  }
}

TEST_F(WindowSnapshotTest, AnEntryThatIsNoDictionaryMakesTheListUnreadable) {
  auto n = make(901, "Mail", plat::Rect{{1, 2}, {30, 40}});
  Array before = windowSnapshot();
  plat::knob::set("desk.window." + std::to_string(n) + ".notDict", "1", 1);
  Array after = windowSnapshot();
  EXPECT_TRUE(after.empty());
  EXPECT_TRUE(movedWindows(before, after, {}).empty());
}

}  // namespace
}  // namespace pelio
