#include "platform/security/property_list.h"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>

#include "platform/security/file_io.h"

namespace plat::sec {
namespace {

struct PlistFree { void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); } };
using PlistPtr = std::unique_ptr<void, PlistFree>;
struct MallocFree { void operator()(void* p) const { std::free(p); } };
using CString = std::unique_ptr<char, MallocFree>;

// Property lists nest shallowly; deeper input is refused rather than
// recursing without bound.
constexpr int kMaxDepth = 256;

std::optional<Value> toValue(plist_t node, int depth) {
  if (node == nullptr || depth > kMaxDepth) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return Value(b != 0);
    }
    case PLIST_UINT: {
      // libplist 2.2 keeps every integer as 64 raw bits; negative ones were
      // stored in two's complement.
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      return Value(static_cast<int64_t>(u));
    }
    case PLIST_UID: {
      uint64_t u = 0;
      plist_get_uid_val(node, &u);
      return Value(static_cast<int64_t>(u));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return Value(d);
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      return Value(static_cast<double>(sec) + usec / 1e6);
    }
    case PLIST_STRING:
    case PLIST_KEY: {
      uint64_t len = 0;
      const char* p = plist_get_string_ptr(node, &len);
      return Value(std::string(p ? p : "", p ? len : 0));
    }
    case PLIST_DATA: {
      uint64_t len = 0;
      const char* p = plist_get_data_ptr(node, &len);
      const auto* b = reinterpret_cast<const uint8_t*>(p);
      return Value(p ? Bytes(b, b + len) : Bytes{});
    }
    case PLIST_ARRAY: {
      Array a;
      const uint32_t n = plist_array_get_size(node);
      for (uint32_t i = 0; i < n; ++i) {
        auto e = toValue(plist_array_get_item(node, i), depth + 1);
        if (!e) return std::nullopt;
        a.push_back(std::move(*e));
      }
      return Value(std::move(a));
    }
    case PLIST_DICT: {
      Dict d;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      std::unique_ptr<void, MallocFree> iterOwner(it);
      for (;;) {
        char* rawKey = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &rawKey, &item);
        CString key(rawKey);
        if (item == nullptr) break;
        auto e = toValue(item, depth + 1);
        if (!e) return std::nullopt;
        d[key ? key.get() : ""] = std::move(*e);
      }
      return Value(std::move(d));
    }
    default:
      return std::nullopt;
  }
}

plist_t fromValue(const Value& v, int depth) {
  if (depth > kMaxDepth) return nullptr;
  switch (v.kind()) {
    case Value::Kind::null: return nullptr;
    case Value::Kind::boolean: return plist_new_bool(*v.asBool() ? 1 : 0);
    case Value::Kind::integer: return plist_new_uint(static_cast<uint64_t>(*v.asInt()));
    case Value::Kind::real: return plist_new_real(*v.asDouble());
    case Value::Kind::string: return plist_new_string(v.asString()->c_str());
    case Value::Kind::bytes: {
      const Bytes& b = *v.asBytes();
      return plist_new_data(reinterpret_cast<const char*>(b.data()), b.size());
    }
    case Value::Kind::array: {
      PlistPtr a(plist_new_array());
      for (const auto& e : *v.asArray()) {
        plist_t item = fromValue(e, depth + 1);
        if (item == nullptr) return nullptr;
        plist_array_append_item(a.get(), item);
      }
      return a.release();
    }
    case Value::Kind::dict: {
      PlistPtr d(plist_new_dict());
      for (const auto& [k, e] : *v.asDict()) {
        if (k.find('\0') != std::string::npos) return nullptr;
        plist_t item = fromValue(e, depth + 1);
        if (item == nullptr) return nullptr;
        plist_dict_set_item(d.get(), k.c_str(), item);
      }
      return d.release();
    }
  }
  return nullptr;
}

}  // namespace

std::optional<Value> parsePropertyList(std::string_view bytes, std::string* error) {
  auto fail = [&](const char* text) -> std::optional<Value> {
    if (error) *error = text;
    return std::nullopt;
  };
  if (bytes.empty()) return fail("empty property list");
  if (bytes.size() > UINT32_MAX) return fail("property list too large");
  plist_t raw = nullptr;
  // libplist 2.2 returns nothing here: a null result is the only failure sign.
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
  PlistPtr root(raw);
  if (!root) return fail("not a property list");
  auto v = toValue(root.get(), 0);
  if (!v) return fail("property list holds an unsupported value");
  return v;
}

std::optional<Value> readPropertyList(const std::filesystem::path& file, std::string* error) {
  auto bytes = readSmallFile(file, 16u << 20);
  if (!bytes) {
    if (error) *error = "cannot read " + file.string();
    return std::nullopt;
  }
  return parsePropertyList(*bytes, error);
}

std::optional<std::string> serializePropertyList(const Value& v, PlistFormat format) {
  PlistPtr root(fromValue(v, 0));
  if (!root) return std::nullopt;
  char* out = nullptr;
  uint32_t len = 0;
  if (format == PlistFormat::xml) {
    plist_to_xml(root.get(), &out, &len);
  } else {
    plist_to_bin(root.get(), &out, &len);
  }
  if (out == nullptr) return std::nullopt;
  std::string text(out, len);
  if (format == PlistFormat::xml) {
    plist_to_xml_free(out);
  } else {
    plist_to_bin_free(out);
  }
  return text;
}

}  // namespace plat::sec
