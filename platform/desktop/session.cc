/*
 * Turns the session flags kept in the desktop file into a dictionary, with knobs able to replace
 * either flag or suppress the result. Knobs are taken before the lock is acquired; setSession
 * writes both flags under one lock, so a reader gets a matching pair.
 */
#include "platform/desktop/session.h"

#include "platform/desktop/desk_knobs.h"
#include "platform/desktop/desktop_store.h"

namespace plat::desk {

using namespace detail;

namespace {
// Text other than these three words means false, while an unset knob gives nullopt and leaves the
// stored flag in charge.
std::optional<bool> boolKnob(std::string_view name) {
  auto v = dknob::take(name);
  if (!v) return std::nullopt;
  return *v == "1" || *v == "true" || *v == "yes";
}
}  // namespace

std::optional<Value> sessionDictionary() {
  if (auto v = dknob::take("desk.session"); v && (*v == "nil" || *v == "null")) return std::nullopt;
  auto lockedKnob = boolKnob("desk.session.locked");
  auto consoleKnob = boolKnob("desk.session.onConsole");
  auto wrong = dknob::take("desk.session.wrongKind");
  bool locked, onConsole;
  {
    Guard g;
    locked = g->screenLocked != 0;
    onConsole = g->onConsole != 0;
  }
  Dict d;
  d[std::string(kSessionScreenIsLockedKey)] = Value(lockedKnob.value_or(locked));
  d[std::string(kSessionOnConsoleKey)] = Value(consoleKnob.value_or(onConsole));
  d[std::string(kSessionUserNameKey)] = Value("user");
  // Written last, so it can also replace one of the three keys above.
  if (wrong) d[*wrong] = Value("wrong kind");
  return Value(std::move(d));
}

void setSession(bool screenLocked, bool onConsole) {
  Guard g;
  g->screenLocked = screenLocked ? 1 : 0;
  g->onConsole = onConsole ? 1 : 0;
  g.touch();
}

}  // namespace plat::desk
