/*
 * Typed reads, dictionary access and text output for the variant behind Value. Reads never convert
 * between kinds, except that asNumber widens an integer to double; description recurses through
 * containers.
 */
#include "platform/core/value.h"

#include <charconv>
#include <cmath>

namespace plat {

std::optional<bool> Value::asBool() const {
  if (auto* b = std::get_if<bool>(&data_)) return *b;
  return std::nullopt;
}

std::optional<int64_t> Value::asInt() const {
  if (auto* i = std::get_if<int64_t>(&data_)) return *i;
  return std::nullopt;
}

std::optional<double> Value::asDouble() const {
  if (auto* d = std::get_if<double>(&data_)) return *d;
  return std::nullopt;
}

std::optional<double> Value::asNumber() const {
  if (auto* i = std::get_if<int64_t>(&data_)) return static_cast<double>(*i);
  return asDouble();
}

const Value* Value::find(std::string_view key) const {
  auto* d = asDict();
  if (d == nullptr) return nullptr;
  auto it = d->find(key);
  return it == d->end() ? nullptr : &it->second;
}

// A missing key is inserted with a null value. A value that is neither null nor a dict makes
// std::get throw std::bad_variant_access.
Value& Value::operator[](std::string_view key) {
  if (isNull()) data_ = Dict{};
  auto& d = std::get<Dict>(data_);
  auto it = d.find(key);
  if (it == d.end()) it = d.emplace(std::string(key), Value()).first;
  return it->second;
}

std::string formatDouble(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  // Below 1e17 an integral value fits long long and prints as plain digits, 60.0 as "60". The cast
  // loses the sign of zero, so "-0" is restored by hand.
  if (d == std::trunc(d) && std::fabs(d) < 1e17) {
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(d));
    std::string text(buf, r.ptr);
    if (d == 0 && std::signbit(d)) text = "-0";
    return text;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

std::string Value::description() const {
  switch (kind()) {
    case Kind::null: return "<null>";
    case Kind::boolean: return *asBool() ? "1" : "0";
    case Kind::integer: return std::to_string(*asInt());
    case Kind::real: return formatDouble(*asDouble());
    case Kind::string: return *asString();
    case Kind::bytes: {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string text = "<";
      const Bytes& b = *asBytes();
      // A space goes before every fourth byte but the first: five bytes 1 to 5 print as "<01020304
      // 05>".
      for (size_t i = 0; i < b.size(); ++i) {
        if (i > 0 && i % 4 == 0) text += ' ';
        text += kHex[b[i] >> 4];
        text += kHex[b[i] & 15];
      }
      return text + ">";
    }
    case Kind::array: {
      std::string text = "(";
      bool first = true;
      for (const auto& v : *asArray()) {
        text += first ? "" : ", ";
        text += v.description();
        first = false;
      }
      return text + ")";
    }
    case Kind::dict: {
      std::string text = "{";
      // Entries come in key order, as Dict is a sorted map, and each ends in "; ": one entry gives
      // "{a = 1; }".
      for (const auto& [k, v] : *asDict()) text += k + " = " + v.description() + "; ";
      return text + "}";
    }
  }
  return {};
}

}  // namespace plat
