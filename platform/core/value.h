#pragma once

// A property-list-like value: what the platform's dictionaries, attachments,
// window lists and signing information carry. Kinds never convert into each
// other (a bool is not an int is not a double), so callers and tests see
// exactly the kind that was stored.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace plat {

class Value;
using Array = std::vector<Value>;
using Dict = std::map<std::string, Value, std::less<>>;
using Bytes = std::vector<uint8_t>;

class Value {
 public:
  enum class Kind { null, boolean, integer, real, string, bytes, array, dict };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(int i) : data_(int64_t{i}) {}
  Value(unsigned i) : data_(int64_t{i}) {}
  Value(long i) : data_(int64_t{i}) {}
  Value(long long i) : data_(int64_t{i}) {}
  Value(unsigned long i) : data_(static_cast<int64_t>(i)) {}
  Value(unsigned long long i) : data_(static_cast<int64_t>(i)) {}
  Value(double d) : data_(d) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(Bytes b) : data_(std::move(b)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Dict d) : data_(std::move(d)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool isNull() const { return kind() == Kind::null; }
  bool isBool() const { return kind() == Kind::boolean; }
  bool isInt() const { return kind() == Kind::integer; }
  bool isDouble() const { return kind() == Kind::real; }
  bool isNumber() const { return isInt() || isDouble(); }
  bool isString() const { return kind() == Kind::string; }
  bool isBytes() const { return kind() == Kind::bytes; }
  bool isArray() const { return kind() == Kind::array; }
  bool isDict() const { return kind() == Kind::dict; }

  // Typed reads: nullopt (or nullptr) when the kind differs.
  std::optional<bool> asBool() const;
  std::optional<int64_t> asInt() const;
  std::optional<double> asDouble() const;
  // An integer or a double, as a double.
  std::optional<double> asNumber() const;
  const std::string* asString() const { return std::get_if<std::string>(&data_); }
  const Bytes* asBytes() const { return std::get_if<Bytes>(&data_); }
  const Array* asArray() const { return std::get_if<Array>(&data_); }
  const Dict* asDict() const { return std::get_if<Dict>(&data_); }
  Array* asArray() { return std::get_if<Array>(&data_); }
  Dict* asDict() { return std::get_if<Dict>(&data_); }

  // Dictionary member lookup; nullptr when this is not a dict or the key is absent.
  const Value* find(std::string_view key) const;
  // Dictionary member for writing; turns a null value into an empty dict first.
  Value& operator[](std::string_view key);

  // The plain textual description: integers in decimal, doubles in their
  // shortest round-trip form (integral ones without a fraction), bools as
  // "1"/"0", strings as they are, containers in a bracketed form.
  std::string description() const;

  friend bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, Bytes, Array, Dict> data_;
};

// Shortest decimal text that reads back as the same double; integral values
// print without a fraction ("60"), non-finite ones as "nan", "inf", "-inf".
std::string formatDouble(double d);

}  // namespace plat
