/*
 * Turns a Value tree into JSON text in two passes. The first walks the whole tree and rejects
 * anything that has no JSON form; the second recurses over the same tree and appends to one
 * string. The second pass has no error path, so it must run only on a tree the first has accepted.
 */
#include "platform/json/json_writer.h"

#include <cmath>

#include "platform/json/utf8.h"

namespace plat::json {
namespace {

// Values nested deeper than this are refused rather than risking the stack.
constexpr int kMaxDepth = 512;

// The root is at depth 0 and each container adds one, so a scalar inside 512 nested arrays sits at
// depth 512 and still passes. This bound also limits the recursion of Writer, which has no check
// of its own.
bool validAt(const Value& v, int depth) {
  if (depth > kMaxDepth) return false;
  switch (v.kind()) {
    case Value::Kind::null:
    case Value::Kind::boolean:
    case Value::Kind::integer:
      return true;
    case Value::Kind::real:
      return std::isfinite(*v.asDouble());
    case Value::Kind::string:
      return isValidUTF8(*v.asString());
    case Value::Kind::bytes:
      return false;
    case Value::Kind::array:
      for (const auto& e : *v.asArray())
        if (!validAt(e, depth + 1)) return false;
      return true;
    case Value::Kind::dict:
      for (const auto& [k, e] : *v.asDict())
        if (!isValidUTF8(k) || !validAt(e, depth + 1)) return false;
      return true;
  }
  return false;
}

// Works byte by byte on valid UTF-8: every byte of a multi-byte character is 0x80 or above, so
// none can match an escape and all are copied unchanged.
void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    // Where char is signed, a byte such as 0xC3 would be negative, pass the c < 0x20 test and
    // index kHex out of range.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

class Writer {
 public:
  explicit Writer(Form form) : pretty_(form == Form::pretty) {}

  void value(const Value& v, int level) {
    switch (v.kind()) {
      case Value::Kind::null: out_ += "null"; break;
      case Value::Kind::boolean: out_ += *v.asBool() ? "true" : "false"; break;
      case Value::Kind::integer: out_ += std::to_string(*v.asInt()); break;
      case Value::Kind::real: out_ += formatDouble(*v.asDouble()); break;
      case Value::Kind::string: appendString(out_, *v.asString()); break;
      case Value::Kind::bytes: break;  // refused by validAt before writing
      case Value::Kind::array: array(*v.asArray(), level); break;
      case Value::Kind::dict: dict(*v.asDict(), level); break;
    }
  }

  // Moves the text out, so call it once, after value().
  std::string take() { return std::move(out_); }

 private:
  // The original writes an empty container pretty as open, blank line,
  // close; kept so hosts diffing files see the same bytes.
  void open(char bracket) {
    out_ += bracket;
    if (pretty_) out_ += '\n';
  }
  void close(char bracket, int level) {
    if (pretty_) {
      out_ += '\n';
      indent(level);
    }
    out_ += bracket;
  }
  // Runs before each element, so no comma trails the last one. Pretty [1,2] becomes "[\n", "  1",
  // ",\n", "  2", "\n]".
  void separator(bool& first, int level) {
    if (!first) out_ += pretty_ ? ",\n" : ",";
    first = false;
    if (pretty_) indent(level);
  }
  void indent(int level) { out_.append(static_cast<size_t>(level) * 2, ' '); }

  void array(const Array& a, int level) {
    open('[');
    bool first = true;
    for (const auto& e : a) {
      separator(first, level + 1);
      value(e, level + 1);
    }
    close(']', level);
  }

  void dict(const Dict& d, int level) {
    open('{');
    bool first = true;
    // std::map<std::string> orders by bytes: the sorted-keys order.
    for (const auto& [k, e] : d) {
      separator(first, level + 1);
      appendString(out_, k);
      out_ += pretty_ ? " : " : ":";
      value(e, level + 1);
    }
    close('}', level);
  }

  bool pretty_;
  std::string out_;
};

}  // namespace

bool isValid(const Value& v, TopLevel top) {
  if (top == TopLevel::container && !v.isArray() && !v.isDict()) return false;
  return validAt(v, 0);
}

std::optional<std::string> write(const Value& v, Form form, TopLevel top) {
  // Checking the whole tree first is what rules out partial text.
  if (!isValid(v, top)) return std::nullopt;
  Writer w(form);
  w.value(v, 0);
  return w.take();
}

std::optional<std::string> formatNumber(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  return formatDouble(d);
}

}  // namespace plat::json
