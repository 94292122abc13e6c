#include "platform/json/json_parser.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

namespace plat::json {
namespace {

// Deeper input is refused: the Value tree is destroyed recursively.
constexpr size_t kMaxDepth = 512;

// Builds the Value directly from nlohmann's SAX events, so integer, double
// and boolean stay as the text wrote them.
class Builder {
 public:
  using string_t = std::string;
  using binary_t = nlohmann::json::binary_t;

  bool null() { return put(Value()); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(int64_t i) { return put(Value(i)); }
  bool number_unsigned(uint64_t u) {
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return put(Value(static_cast<double>(u)));
    return put(Value(static_cast<int64_t>(u)));
  }
  bool number_float(double d, const string_t&) { return put(Value(d)); }
  bool string(string_t& s) { return put(Value(std::move(s))); }
  bool binary(binary_t&) { return fail("binary data is not JSON"); }

  bool start_object(size_t) { return push(Value(Dict{})); }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return pop(); }
  bool start_array(size_t) { return push(Value(Array{})); }
  bool end_array() { return pop(); }

  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string text = ex.what();
    if (auto close = text.find("] "); !text.empty() && text[0] == '[' && close != std::string::npos)
      text.erase(0, close + 2);
    // The text quotes the bytes last read, which may be the invalid input
    // itself; callers put it into JSON results and logs, so keep it ASCII.
    for (char& c : text)
      if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    return fail(text);
  }

  std::optional<Value> result() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  struct Open {
    Value value;
    std::string key;  // the key this container goes under, in a dict parent
  };

  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Value& top = stack_.back().value;
    if (auto* a = top.asArray()) {
      a->push_back(std::move(v));
    } else {
      // Last occurrence of a duplicate key wins.
      (*top.asDict())[std::move(key_)] = std::move(v);
    }
    return true;
  }

  bool push(Value container) {
    if (stack_.size() >= kMaxDepth) return fail("nesting deeper than 512 levels");
    stack_.push_back({std::move(container), std::move(key_)});
    return true;
  }

  bool pop() {
    Open done = std::move(stack_.back());
    stack_.pop_back();
    key_ = std::move(done.key);
    return put(std::move(done.value));
  }

  std::vector<Open> stack_;
  std::string key_;
  std::optional<Value> root_;
  std::string error_;
};

}  // namespace

ParseResult parse(std::string_view text, TopLevel top) {
  Builder builder;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                   nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    // The SAX path reports through parse_error; this is for allocation failures.
    return {std::nullopt, std::string("cannot parse JSON: ") + e.what()};
  }
  if (!ok) {
    std::string error = builder.error();
    return {std::nullopt, error.empty() ? "cannot parse JSON" : error};
  }
  auto value = builder.result();
  if (!value) return {std::nullopt, "cannot parse JSON: no value"};
  if (top == TopLevel::container && !value->isArray() && !value->isDict())
    return {std::nullopt, "JSON text is not an object or an array"};
  return {std::move(value), {}};
}

}  // namespace plat::json
