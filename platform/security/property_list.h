#pragma once

// Property lists (XML or binary) to and from plat::Value, through libplist.
// Dates and UIDs have no Value kind: a date becomes its seconds since
// 2001-01-01 as a double, a UID its integer.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/value.h"

namespace plat::sec {

enum class PlistFormat { xml, binary };

// nullopt (and *error set) when the bytes are neither form.
std::optional<Value> parsePropertyList(std::string_view bytes, std::string* error = nullptr);
std::optional<Value> readPropertyList(const std::filesystem::path& file, std::string* error = nullptr);

// nullopt for a value a property list cannot hold (null, or a non-UTF-8 key).
std::optional<std::string> serializePropertyList(const Value& v, PlistFormat format);

}  // namespace plat::sec
