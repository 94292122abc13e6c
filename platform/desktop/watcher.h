#pragma once

// The process's watcher thread (internal): it waits on the desktop's futex
// word and turns changes made by any process into onReconfigure calls and
// virtual-display termination calls. It runs only while something is
// registered, and applies due timed changes while it waits.

#include <functional>

#include "platform/desktop/displays.h"
#include "platform/desktop/virtual_display.h"
#include "platform/runtime/queue.h"

namespace plat::desk::detail {

// The handler runs on `queue` once, when display `id` is removed by
// anything but unwatchTermination's caller (platctl vd terminate, display remove).
void watchTermination(DisplayId id, rt::Queue queue, TerminationHandler handler);
void unwatchTermination(DisplayId id);

}  // namespace plat::desk::detail
