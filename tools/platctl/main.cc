// platctl: look at and steer the shared desktop from the shell. People use
// it to see what the agent sees; tests of other processes use it to steer.
// Exit status: 0 done, 1 the desktop refused, 2 usage error.

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/core/knob.h"
#include "platform/desktop/cursor.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/desktop_admin.h"
#include "platform/desktop/displays.h"
#include "platform/desktop/permission.h"
#include "platform/desktop/power.h"
#include "platform/desktop/session.h"
#include "platform/desktop/window.h"
#include "platform/json/json_writer.h"
#include "tools/platctl/args.h"

namespace platctl {
namespace {

using plat::Value;
namespace desk = plat::desk;
namespace admin = plat::desk::admin;

// Help prints this on standard output, a usage error prints it on standard error. The commands are
// matched by hand in run() and the cmd functions, so a new one has to be added in both places.
constexpr const char* kUsage = R"(usage: platctl COMMAND ...
  init | reset | show
  display add [--name N] [--vendor V] [--product P] [--serial S] [--points WxH] [--pixels WxH]
              [--hz HZ[,HZ...]] [--origin X,Y] [--builtin]
  display remove ID [--after MS] | replug ID | sleep ID | wake ID | move ID X,Y
  display set-mode ID MODEID [--after MS] | flags ID [--online on|off] [--active on|off] [--asleep on|off]
  display mirror ID OF             (OF 0 stops mirroring)
  vd add-foreign [--vendor V] [--product P] --serial N [--vanish-after MS] | vd terminate ID
  displace DX,DY
  window add --display D --bounds X,Y,W,H [--owner NAME] [--pid P] [--layer L] [--alpha A]
             [--fill 0xAARRGGBB] [--transparent]
  window move N X,Y[,W,H] | window remove N | window front N | window hide N | window show N
  cursor set WxH [--size-pt WxH] [--hot X,Y] [--fill 0xAARRGGBB | --noise] | cursor bump
  pointer [X,Y]
  permission [on|off]
  session [--locked on|off] [--console on|off]
  knob [NAME=VALUE ...] [--uses N] | knob --clear NAME | knob --clear-all
  release NAME
  assertions
  png DISPLAY FILE [--no-cursor]
)";

// Gives back the exit status for a refusal, so that a command can end with `return fail(...)`.
int fail(const std::string& what) {
  std::fprintf(stderr, "platctl: %s\n", what.c_str());
  return 1;
}

void printJSON(const Value& v) {
  auto text = plat::json::write(v, plat::json::Form::pretty, plat::json::TopLevel::any);
  // When the writer gives no text, the value's description is printed in its place, so there is
  // still some output.
  std::printf("%s\n", text ? text->c_str() : v.description().c_str());
}

// Reads 64 bits and then checks the range, so that -1 and 0x100000000 are refused instead of
// wrapping to another valid number.
uint32_t u32(const std::string& text, const char* what) {
  int64_t v = Args::integer(text, what);
  if (v < 0 || v > 0xFFFFFFFFll) throw UsageError(std::string(what) + " is out of range");
  return static_cast<uint32_t>(v);
}

// `add` is handled first and returns, as it has no ID to read. The other verbs share the ID in
// word 2 and the result in `ok`, which the last line turns into an exit status.
int cmdDisplay(const Args& a) {
  const std::string& verb = a.word(1, "display command");
  if (verb == "add") {
    admin::DisplaySpec spec;
    spec.name = a.option("name").value_or("Display");
    if (auto v = a.option("vendor")) spec.vendor = u32(*v, "vendor");
    if (auto v = a.option("product")) spec.product = u32(*v, "product");
    if (auto v = a.option("serial")) spec.serial = u32(*v, "serial");
    spec.builtin = a.has("builtin");
    auto pts = Args::numbers(a.option("points").value_or("1920x1080"), 2, "points");
    // Without --pixels the mode has one pixel per point.
    auto pxs = a.option("pixels") ? Args::numbers(*a.option("pixels"), 2, "pixels") : pts;
    std::vector<double> rates;
    std::string hz = a.option("hz").value_or("60");
    // Walks the comma-separated rates. For "60,30" the first round takes "60" and sets start to 3;
    // the second finds no comma, takes "30" and leaves. There `end - start` is a huge count, which
    // substr cuts to the rest of the string. A trailing comma leaves an empty part, which number()
    // refuses.
    for (size_t start = 0; start <= hz.size();) {
      size_t end = hz.find(',', start);
      rates.push_back(Args::number(hz.substr(start, end - start), "hz"));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    for (double r : rates) {
      // Every rate becomes a mode of the same size. The sizes must be at least 1 before they are
      // cut to whole numbers; a rate of 0 is let through, a negative one is not.
      if (pts[0] < 1 || pts[1] < 1 || pxs[0] < 1 || pxs[1] < 1 || r < 0) throw UsageError("bad mode");
      spec.modes.push_back(desk::Mode{uint32_t(pts[0]), uint32_t(pts[1]), uint32_t(pxs[0]), uint32_t(pxs[1]), r, 3,
                                      true, 0, false});
    }
    if (auto o = a.option("origin")) {
      auto p = Args::numbers(*o, 2, "origin");
      spec.origin = plat::Point{p[0], p[1]};
    }
    desk::DisplayId id = admin::addDisplay(spec);
    if (id == 0) return fail("no room for another display");
    // The bare ID on standard output is what a script captures for its later commands.
    std::printf("%u\n", id);
    return 0;
  }
  desk::DisplayId id = u32(a.word(2, "display id"), "display id");
  bool ok = false;
  if (verb == "remove") {
    ok = admin::removeDisplay(id, a.option("after") ? u32(*a.option("after"), "after") : 0);
  } else if (verb == "replug") {
    desk::DisplayId n = admin::replugDisplay(id);
    if (n == 0) return fail("no display " + std::to_string(id));
    std::printf("%u\n", n);
    return 0;
  } else if (verb == "sleep" || verb == "wake") {
    ok = admin::setAsleep(id, verb == "sleep");
  } else if (verb == "move") {
    auto p = Args::numbers(a.word(3, "origin"), 2, "origin");
    ok = admin::setOrigin(id, plat::Point{p[0], p[1]});
  } else if (verb == "set-mode") {
    int64_t mode = Args::integer(a.word(3, "mode id"), "mode id");
    ok = admin::setCurrentMode(id, static_cast<int32_t>(mode), a.option("after") ? u32(*a.option("after"), "after") : 0);
  } else if (verb == "flags") {
    // Asking for the modes serves as a test that the display exists, so `flags` with an unknown ID
    // is refused even when no option is given.
    ok = desk::allModes(id, true).has_value();
    // The setter stands left of `&& ok`, so it runs even after an earlier failure, while one
    // failure still makes the whole command fail. The flags are applied in this order, not the
    // order typed, and a malformed --active value ends the command after --online has taken
    // effect.
    if (auto v = a.option("online")) ok = admin::setOnline(id, Args::boolean(*v, "online")) && ok;
    if (auto v = a.option("active")) ok = admin::setActive(id, Args::boolean(*v, "active")) && ok;
    if (auto v = a.option("asleep")) ok = admin::setAsleep(id, Args::boolean(*v, "asleep")) && ok;
  } else if (verb == "mirror") {
    ok = admin::setMirror(id, u32(a.word(3, "mirrored display"), "mirrored display"));
  } else {
    throw UsageError("unknown display command " + verb);
  }
  return ok ? 0 : fail("display " + std::to_string(id) + ": refused");
}

int cmdVirtual(const Args& a) {
  const std::string& verb = a.word(1, "vd command");
  if (verb == "add-foreign") {
    uint32_t vendor = u32(a.option("vendor").value_or("0x5045"), "vendor");
    uint32_t product = u32(a.option("product").value_or("0x5350"), "product");
    auto serial = a.option("serial");
    if (!serial) throw UsageError("vd add-foreign needs --serial");
    // Stays empty without --vanish-after, which keeps "no time given" apart from a time of 0.
    std::optional<uint32_t> vanish;
    if (auto v = a.option("vanish-after")) vanish = u32(*v, "vanish-after");
    desk::DisplayId id = admin::addForeignVirtual(vendor, product, u32(*serial, "serial"), vanish,
                                                  a.option("name").value_or("Pelio"));
    if (id == 0) return fail("no room for another display");
    std::printf("%u\n", id);
    return 0;
  }
  if (verb == "terminate") {
    desk::DisplayId id = u32(a.word(2, "display id"), "display id");
    return admin::terminateVirtual(id) ? 0 : fail("no virtual display " + std::to_string(id));
  }
  throw UsageError("unknown vd command " + verb);
}

// Built like cmdDisplay: `add` returns early with the new window number, and the other verbs read
// the number from word 2 and report through `ok`.
int cmdWindow(const Args& a) {
  const std::string& verb = a.word(1, "window command");
  if (verb == "add") {
    auto display = a.option("display");
    auto bounds = a.option("bounds");
    if (!display || !bounds) throw UsageError("window add needs --display and --bounds");
    auto b = Args::numbers(*bounds, 4, "bounds");
    // The colour is 0xAARRGGBB, so the default is opaque white.
    uint32_t fill = u32(a.option("fill").value_or("0xFFFFFFFF"), "fill");
    int32_t pid = static_cast<int32_t>(Args::integer(a.option("pid").value_or("0"), "pid"));
    desk::WindowNumber n = admin::addWindow(pid, a.option("owner").value_or("platctl"), u32(*display, "display"),
                                            plat::Rect{{b[0], b[1]}, {b[2], b[3]}},
                                            static_cast<int32_t>(Args::integer(a.option("layer").value_or("0"), "layer")),
                                            Args::number(a.option("alpha").value_or("1"), "alpha"), !a.has("transparent"),
                                            fill);
    if (n == 0) return fail("window refused (unknown display or no room)");
    std::printf("%u\n", n);
    return 0;
  }
  desk::WindowNumber n = u32(a.word(2, "window number"), "window number");
  bool ok = false;
  if (verb == "move") {
    std::string text = a.word(3, "position");
    // Commas tell a move from a move with resize: "5,6" has 2 parts and "5,6,70,80" has 4. Other
    // counts are read as 2 numbers, so "5,6,70" is a usage error.
    size_t parts = 1 + static_cast<size_t>(std::count(text.begin(), text.end(), ','));
    auto v = Args::numbers(text, parts == 4 ? 4 : 2, "position");
    auto info = desk::window(n);
    if (!info) return fail("no window " + std::to_string(n));
    // Starting from the window's present bounds keeps its size when only a position is given.
    plat::Rect r = info->boundsPt;
    r.origin = plat::Point{v[0], v[1]};
    if (v.size() == 4) r.size = plat::Size{v[2], v[3]};
    ok = desk::setBounds(n, r);
  } else if (verb == "remove") {
    ok = desk::destroyWindow(n);
  } else if (verb == "front") {
    ok = desk::orderFront(n);
  } else if (verb == "hide") {
    ok = desk::hideWindow(n);
  } else if (verb == "show") {
    ok = desk::showWindow(n);
  } else {
    throw UsageError("unknown window command " + verb);
  }
  return ok ? 0 : fail("window " + std::to_string(n) + ": refused");
}

int cmdCursor(const Args& a) {
  const std::string& verb = a.word(1, "cursor command");
  if (verb == "bump") {
    desk::bumpCursorSeed();
    std::printf("%d\n", desk::cursorSeed());
    return 0;
  }
  if (verb != "set") throw UsageError("unknown cursor command " + verb);
  auto px = Args::numbers(a.word(2, "pixel size"), 2, "pixel size");
  // Checked while the sizes are still doubles, so a negative or huge value reaches neither the
  // casts nor the buffer allocation below.
  if (px[0] < 1 || px[1] < 1 || px[0] > desk::kMaxCursorPixels || px[1] > desk::kMaxCursorPixels)
    throw UsageError("cursor pixel size must be 1...1024");
  uint32_t w = uint32_t(px[0]), h = uint32_t(px[1]);
  // The size in points defaults to half the pixels, as on a display with two pixels per point:
  // 64x64 pixels become 32x32 points. The hot spot defaults to the origin.
  auto pt = a.option("size-pt") ? Args::numbers(*a.option("size-pt"), 2, "size-pt") : std::vector<double>{px[0] / 2, px[1] / 2};
  auto hot = a.option("hot") ? Args::numbers(*a.option("hot"), 2, "hot") : std::vector<double>{0, 0};
  // Four bytes per pixel; widening w first makes the whole product a size_t.
  std::vector<uint8_t> rgba(size_t(w) * h * 4);
  if (a.has("noise")) {
    // The fixed seed makes the noise repeatable: the same pixel size gives the same bytes on each
    // run.
    std::mt19937 rng(12345);
    for (auto& b : rgba) b = static_cast<uint8_t>(rng());
  } else {
    uint32_t fill = u32(a.option("fill").value_or("0xFF000000"), "fill");
    // Reorders 0xAARRGGBB into the bytes R, G, B, A; each cast keeps the low eight bits.
    // 0x80FF4000 is stored as FF 40 00 80.
    for (size_t i = 0; i < size_t(w) * h; ++i) {
      rgba[i * 4 + 0] = uint8_t(fill >> 16);
      rgba[i * 4 + 1] = uint8_t(fill >> 8);
      rgba[i * 4 + 2] = uint8_t(fill);
      rgba[i * 4 + 3] = uint8_t(fill >> 24);
    }
  }
  if (!desk::setCursor(rgba.data(), w, h, plat::Size{pt[0], pt[1]}, plat::Point{hot[0], hot[1]}))
    return fail("cursor refused");
  std::printf("%d\n", desk::cursorSeed());
  return 0;
}

// --clear and then --clear-all are looked at first and return, so NAME=VALUE words given beside
// them are not used.
int cmdKnob(const Args& a) {
  if (auto name = a.option("clear")) {
    plat::knob::clear(*name);
    return 0;
  }
  if (a.has("clear-all")) {
    plat::knob::clearAll();
    return 0;
  }
  int uses = static_cast<int>(Args::integer(a.option("uses").value_or("-1"), "uses"));
  // The count includes the word "knob" itself, so 1 means that nothing was given to set and the
  // knobs are listed.
  if (a.count() == 1) {
    for (const auto& [k, v] : plat::knob::list()) std::printf("%s=%s\n", k.c_str(), v.c_str());
    return 0;
  }
  for (size_t i = 1; i < a.count(); ++i) {
    const std::string& item = a.word(i, "knob");
    // Splits at the first '=', so "A=b=c" sets A to "b=c", and "A=" sets an empty text. Items take
    // effect one by one: "A=1 oops" sets A and then ends as a usage error.
    auto eq = item.find('=');
    if (eq == std::string::npos || eq == 0) throw UsageError("knob needs NAME=VALUE, not \"" + item + "\"");
    plat::knob::set(item.substr(0, eq), item.substr(eq + 1), uses);
  }
  return 0;
}

// Runs one command and returns its exit status. `init` comes before the common openDesktop()
// because it must cope with a desktop that does not open; the commands after that call can count
// on an open one.
int run(const std::vector<std::string>& words) {
  // Every option without a value must be named here. Otherwise it would swallow the next word: in
  // "display add --builtin --name Side", "--name" would become the value of builtin.
  Args a(words, {"builtin", "transparent", "noise", "no-cursor", "clear-all"});
  const std::string& cmd = a.word(0, "command");
  if (cmd == "help" || cmd == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (cmd == "init") {
    // A desktop of another layout or timebase is replaced: that is what init is for.
    if (auto err = desk::openDesktop()) {
      std::fprintf(stderr, "platctl: %s; making a new one\n", err->text.c_str());
      ::unlink(desk::desktopPath().c_str());
      // With the old file unlinked, this open has to start a new desktop; if that fails too, the
      // command gives up.
      if (auto again = desk::openDesktop()) return fail(again->text);
    }
    // The path goes to standard output and the notice above to standard error, so a script can
    // capture the path alone.
    std::printf("%s\n", desk::desktopPath().c_str());
    return 0;
  }
  // Comes before the command word is matched, so an unknown command exits with 1, not 2, when the
  // desktop cannot be opened.
  if (auto err = desk::openDesktop()) return fail(err->text);
  if (cmd == "reset") {
    if (auto err = admin::reset()) return fail(err->text);
    return 0;
  }
  if (cmd == "show") {
    printJSON(admin::state());
    return 0;
  }
  if (cmd == "display") return cmdDisplay(a);
  if (cmd == "vd") return cmdVirtual(a);
  if (cmd == "displace") {
    auto d = Args::numbers(a.word(1, "offset"), 2, "offset");
    admin::displace(d[0], d[1]);
    return 0;
  }
  if (cmd == "window") return cmdWindow(a);
  if (cmd == "cursor") return cmdCursor(a);
  if (cmd == "pointer") {
    // With a position the pointer is moved and nothing is printed; without one its location is
    // printed in the same X,Y form.
    if (a.count() > 1) {
      auto p = Args::numbers(a.word(1, "position"), 2, "position");
      plat::Status s = desk::warpPointer(plat::Point{p[0], p[1]});
      return s == 0 ? 0 : fail("warp failed: " + std::to_string(s));
    }
    auto p = desk::pointerLocation();
    if (!p) return fail("no pointer event");
    std::printf("%s,%s\n", plat::formatDouble(p->x).c_str(), plat::formatDouble(p->y).c_str());
    return 0;
  }
  if (cmd == "permission") {
    if (a.count() > 1) desk::setCapturePermitted(Args::boolean(a.word(1, "permission"), "permission"));
    // Read back after any change, so the output is the desktop's state and not an echo of the
    // argument.
    std::printf("%s\n", desk::capturePermitted() ? "on" : "off");
    return 0;
  }
  if (cmd == "session") {
    auto dict = desk::sessionDictionary();
    bool locked = false, console = true;
    {
      // setSession() takes both flags at once, so the stored ones are loaded first; "--locked on"
      // alone then leaves the console flag as it was. A flag missing from the state counts as
      // unlocked or on the console.
      Value stored = admin::state();
      if (auto* s = stored.find("session")) {
        locked = s->find("locked")->asBool().value_or(false);
        console = s->find("onConsole")->asBool().value_or(true);
      }
    }
    if (auto v = a.option("locked")) locked = Args::boolean(*v, "locked");
    if (auto v = a.option("console")) console = Args::boolean(*v, "console");
    // Without either option nothing is written and the command only reports.
    if (a.option("locked") || a.option("console")) admin::setSession(locked, console);
    // Asked for again, since the session may just have changed; when there is no dictionary, a
    // default Value is printed.
    printJSON(desk::sessionDictionary().value_or(Value()));
    (void)dict;
    return 0;
  }
  if (cmd == "knob") return cmdKnob(a);
  if (cmd == "release") {
    admin::releaseKnob(a.word(1, "knob name"));
    return 0;
  }
  if (cmd == "assertions") {
    printJSON(*admin::state().find("assertions"));
    return 0;
  }
  if (cmd == "png") {
    desk::DisplayId id = u32(a.word(1, "display id"), "display id");
    if (auto err = admin::writePNG(id, a.word(2, "file"), !a.has("no-cursor"))) return fail(err->text);
    return 0;
  }
  throw UsageError("unknown command " + cmd);
}

}  // namespace
}  // namespace platctl

int main(int argc, char** argv) {
  // With SIGPIPE ignored, a reader that closes the pipe early makes a write fail instead of
  // killing the tool.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> words(argv + 1, argv + argc);
  if (words.empty()) {
    std::fputs(platctl::kUsage, stderr);
    return 2;
  }
  try {
    // A UsageError may come from the parser or from deep inside a command; either way it ends as
    // status 2 with the message ahead of the usage text.
    return platctl::run(words);
  } catch (const platctl::UsageError& e) {
    std::fprintf(stderr, "platctl: %s\n%s", e.what(), platctl::kUsage);
    return 2;
  }
}
