/*
 * Reads typed values out of a dictionary of arguments. The lookups go through find and then test
 * the value's kind; the forms with a fallback build on the optional ones, except boolean, which
 * accepts more than flag does. Whole numbers pass through integralNumber, which the resize decoder
 * shares.
 */
#include "session/session_args.h"

#include <cmath>

namespace pelio {

std::optional<int64_t> integralNumber(const plat::Value& v) {
  // Integers return before any double is involved, so 9007199254740993 (2^53 + 1) keeps its last
  // digit.
  if (auto i = v.asInt()) return *i;
  auto d = v.asDouble();
  if (!d || !std::isfinite(*d) || std::trunc(*d) != *d) return std::nullopt;
  // -2^63 and 2^63 are exact doubles; the range between them (2^63 itself
  // excluded) is what converts to int64_t without undefined behaviour.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  // The largest int64_t has no exact double and would round up to 2^63, hence >= for the upper
  // bound.
  if (*d < -kTwoTo63 || *d >= kTwoTo63) return std::nullopt;
  return static_cast<int64_t>(*d);
}

const plat::Value* SessionArgs::find(std::string_view key) const {
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &it->second;
}

std::optional<std::string> SessionArgs::text(std::string_view key) const {
  if (const plat::Value* v = find(key))
    if (const std::string* s = v->asString()) return *s;
  return std::nullopt;
}

std::string SessionArgs::text(std::string_view key, std::string_view fallback) const {
  // A text that is present but empty is returned as it is, not replaced by the fallback.
  if (auto s = text(key)) return std::move(*s);
  return std::string(fallback);
}

double SessionArgs::floating(std::string_view key, double fallback) const { return number(key).value_or(fallback); }

std::optional<double> SessionArgs::number(std::string_view key) const {
  if (const plat::Value* v = find(key)) return v->asNumber();
  return std::nullopt;
}

int64_t SessionArgs::integer(std::string_view key, int64_t fallback) const { return integer(key).value_or(fallback); }

// Nothing is rounded: 3.5 gives nullopt, so the form above answers with its fallback.
std::optional<int64_t> SessionArgs::integer(std::string_view key) const {
  if (const plat::Value* v = find(key)) return integralNumber(*v);
  return std::nullopt;
}

std::optional<bool> SessionArgs::flag(std::string_view key) const {
  if (const plat::Value* v = find(key)) return v->asBool();
  return std::nullopt;
}

bool SessionArgs::boolean(std::string_view key, bool fallback) const {
  const plat::Value* v = find(key);
  if (v == nullptr) return fallback;
  if (auto b = v->asBool()) return *b;
  // Hosts that write flags as numbers say 1 and 0; any other number is not a
  // flag at all and takes the default like any other kind.
  if (auto i = integralNumber(*v)) {
    if (*i == 1) return true;
    if (*i == 0) return false;
  }
  return fallback;
}

// Returns a copy, which the caller may extend without changing the arguments.
plat::Dict SessionArgs::object(std::string_view key) const {
  if (const plat::Value* v = find(key))
    if (const plat::Dict* d = v->asDict()) return *d;
  return {};
}

// All or nothing: [1, 2.5] gives nullopt, not [1]. An empty array gives an empty vector, distinct
// from a missing key.
std::optional<std::vector<int64_t>> SessionArgs::integers(std::string_view key) const {
  const plat::Value* v = find(key);
  if (v == nullptr) return std::nullopt;
  const plat::Array* a = v->asArray();
  if (a == nullptr) return std::nullopt;
  std::vector<int64_t> out;
  out.reserve(a->size());
  for (const plat::Value& e : *a) {
    auto i = integralNumber(e);
    if (!i) return std::nullopt;
    out.push_back(*i);
  }
  return out;
}

}  // namespace pelio
