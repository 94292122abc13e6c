#include "agent/command_file.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <utility>

#include "platform/json/json_parser.h"
#include "platform/json/utf8.h"

namespace pelio {

bool isCommandFileName(std::string_view name) {
  return name.size() >= kCommandSuffix.size() &&
         name.substr(name.size() - kCommandSuffix.size()) == kCommandSuffix;
}

std::string claimedName(std::string_view commandFileName) {
  std::string_view base = commandFileName;
  if (isCommandFileName(base)) base.remove_suffix(kCommandSuffix.size());
  // A leading dot starts a hidden name, not an extension: ".cmd.json" has
  // only the one extension "json".
  if (base.empty()) base = commandFileName.substr(0, commandFileName.size() - std::string_view(".json").size());
  return std::string(base) + "." + std::string(kClaimedExtension);
}

std::string resultName(std::string_view id) { return std::string(id) + std::string(kResultSuffix); }

bool isPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && plat::json::isValidUTF8(name);
}

namespace {

// One pass from the left: what a removal joins up ("x.cmd.cmd.json.json"
// gives "x.cmd.json") is not removed again.
std::string defaultId(std::string_view fileName) {
  std::string id;
  size_t from = 0;
  for (size_t at; (at = fileName.find(kCommandSuffix, from)) != std::string_view::npos; from = at + kCommandSuffix.size())
    id.append(fileName.substr(from, at - from));
  id.append(fileName.substr(from));
  return id;
}

// The key names are sorted by: the NFC form in UTF-8, whose byte order is
// the order of scalar values.
bool isAscii(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ASCII is its own composed form: ICU is only asked about the rest, which
// keeps a poll over a large control directory cheap.
std::string nameOrderKey(std::string_view name) {
  if (isAscii(name) || !plat::json::isValidUTF8(name)) return std::string(name);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || nfc == nullptr) return std::string(name);
  icu::UnicodeString composed =
      nfc->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size()))),
                     status);
  if (U_FAILURE(status)) return std::string(name);
  std::string key;
  composed.toUTF8String(key);
  return key;
}

}  // namespace

std::optional<CommandFile> parseCommandFile(std::string_view fileName, std::string_view text) {
  auto parsed = plat::json::parse(text);
  if (!parsed.value || !parsed.value->isDict()) return std::nullopt;
  const plat::Value& top = *parsed.value;
  const plat::Value* cmd = top.find("cmd");
  if (cmd == nullptr || !cmd->isString()) return std::nullopt;
  CommandFile file;
  file.cmd = *cmd->asString();
  const plat::Value* id = top.find("id");
  file.id = id != nullptr && id->isString() ? *id->asString() : defaultId(fileName);
  if (!isPlainFileName(file.id)) return std::nullopt;
  if (const plat::Value* args = top.find("args"); args != nullptr && args->isDict()) file.args = *args->asDict();
  return file;
}

std::optional<size_t> firstCommandName(const std::vector<std::string>& names) {
  std::optional<size_t> best;
  std::string bestKey;
  for (size_t i = 0; i < names.size(); ++i) {
    // Strictly less, so the first of equal names wins as in the stable sort.
    if (isAscii(names[i])) {
      if (!best || names[i] < bestKey) {
        best = i;
        bestKey = names[i];
      }
      continue;
    }
    std::string key = nameOrderKey(names[i]);
    if (!best || key < bestKey) {
      best = i;
      bestKey = std::move(key);
    }
  }
  return best;
}

void sortCommandNames(std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(names.size());
  for (auto& n : names) keyed.emplace_back(nameOrderKey(n), std::move(n));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  names.clear();
  for (auto& [key, name] : keyed) names.push_back(std::move(name));
}

}  // namespace pelio
