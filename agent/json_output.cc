#include "agent/json_output.h"

#include "agent/file_io.h"
#include "platform/json/json_writer.h"

namespace pelio {

std::string jsonString(const plat::Value& value) {
  if (auto text = plat::json::write(value, plat::json::Form::compact)) return *text;
  return value.description();
}

void writeJSON(const plat::Value& value, const std::filesystem::path& file) {
  std::string bytes;
  if (auto text = plat::json::write(value, plat::json::Form::pretty))
    bytes = std::move(*text);
  else
    bytes = value.description();
  writeFileReplacing(file, bytes);
}

}  // namespace pelio
