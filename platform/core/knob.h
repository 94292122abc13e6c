#pragma once

// Test controls ("knobs"): named faults that tests inject into the platform
// stand-ins. The product never sets one. A knob has a text value and a use
// count (-1 = until cleared; n = the next n reads see it, then it is gone).
//
// Knobs live in-process until the desktop is opened; the desktop then
// installs its shared store, so a test tool in another process can steer
// this one. PLAT_KNOBS="a=1;b=x" is applied when the first store is made;
// "name@N=value" sets a knob for its next N reads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plat::knob {

void set(std::string_view name, std::string_view value, int uses = -1);
void clear(std::string_view name);
void clearAll();

// The knob's value, counting down one use. Cheap when no knob is set.
std::optional<std::string> take(std::string_view name);
// The value without counting down a use.
std::optional<std::string> peek(std::string_view name);
// take() as an integer; nullopt when absent or not an integer.
std::optional<int64_t> takeInt(std::string_view name);
// True when the knob is set (any value but "0"), counting down one use.
bool enabled(std::string_view name);

// Values "hang" (until the knob is cleared or changed, e.g. by
// `platctl release NAME`) and "hang:MS" (that many milliseconds) block the
// calling thread; returns true when it hung. Never call it under a lock that
// another process or the compositor needs.
bool isHang(std::string_view value);
bool hangIfAsked(std::string_view name, std::string_view value);

// What is set now, for tools and tests.
std::vector<std::pair<std::string, std::string>> list();

// The storage behind the registry.
class Store {
 public:
  virtual ~Store() = default;
  virtual void set(std::string_view name, std::string_view value, int uses) = 0;
  virtual void clear(std::string_view name) = 0;
  virtual void clearAll() = 0;
  virtual std::optional<std::string> read(std::string_view name, bool consume) = 0;
  // False only when certainly nothing is set: lets the hot path skip locking.
  virtual bool mayHaveAny() const = 0;
  virtual std::vector<std::pair<std::string, std::string>> list() = 0;
};

// Replaces the store (the desktop's shared one); knobs already set in the
// old store are copied over. The store must live for the rest of the process.
void installStore(Store* store);

// Parses "a=1;b@2=x" and sets each ("@N": for N reads); malformed entries
// are skipped.
void applySpec(std::string_view spec);

}  // namespace plat::knob
