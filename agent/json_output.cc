#include "agent/json_output.h"

#include <fcntl.h>
#include <stdio.h>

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
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  plat::UniqueFd fd = openFileForWriting(tmp, O_TRUNC);
  if (!fd) return;
  bool whole = plat::writeAll(fd.get(), bytes);
  fd.reset();
  // A short write must not replace a complete older file.
  if (!whole) return;
  // rename(2) replaces the target atomically, or puts the file there when
  // none exists yet: the replace and the move in one step.
  ::rename(tmp.c_str(), file.c_str());
}

}  // namespace pelio
