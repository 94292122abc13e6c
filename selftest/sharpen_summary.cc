/*
 * Turns result rows into report text without changing them: summaryLine() asks rowText() for each
 * summary kind, which finds the newest matching row and formats its stripes. Absent values become
 * placeholders, so a failed stripe or a run without bursts still gives a complete line.
 */
#include "selftest/sharpen_summary.h"

#include "agent/number_text.h"
#include "selftest/self_test_text.h"

namespace pelio {

namespace {

// A number in its shortest decimal form, or "-" when it is absent.
std::string numberOrDash(const plat::Value* v) {
  auto n = v ? v->asNumber() : std::nullopt;
  return n ? numberText(*n) : "-";
}

std::string entryText(const plat::Value& entry) {
  auto bytes = entry.find("bytes") ? entry.find("bytes")->asInt() : std::nullopt;
  // Whole kilobytes by integer division: 412999 bytes print as 412kB and 999 as 0kB.
  return numberOrDash(entry.find("psnrY")) + "/" + numberOrDash(entry.find("worstBlockY")) + " " +
         (bytes ? std::to_string(*bytes / 1000) : "-") + "kB " + numberOrDash(entry.find("encMs")) + "ms";
}

// Searches from the back because kinds repeat within a session: of its four swipes, the closing
// one supplies "swipe-last". The result points into `rows` and is valid only while that array is
// unchanged.
const plat::Value* lastOfKind(const plat::Array& rows, std::string_view kind) {
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    const plat::Value* k = it->find("kind");
    if (k && k->asString() && *k->asString() == kind) return &*it;
  }
  return nullptr;
}

// The list as written in the summary: numbers in their shortest form.
std::string numberList(const plat::Value& list) {
  const plat::Array* items = list.asArray();
  if (!items) return list.description();
  std::vector<std::string> texts;
  for (const plat::Value& item : *items) texts.push_back(numberOrDash(&item));
  return plainList(texts);
}

}  // namespace

const std::vector<std::string>& summaryKinds() {
  static const std::vector<std::string> kinds = {"start",         "sharpen-start", "swipe-last",
                                                 "sharpen-swipe", "sharpen-blink", "sharpen-swipe3"};
  return kinds;
}

std::string rowText(const plat::Array& rows, std::string_view kind) {
  const plat::Value* row = lastOfKind(rows, kind);
  if (!row) return std::string(kind) + ": -";
  const plat::Value* psnrY = row->find("psnrY");
  std::vector<std::string> entries;
  const plat::Value* stripes = row->find("stripes");
  if (stripes && stripes->asArray())
    for (const plat::Value& entry : *stripes->asArray()) entries.push_back(entryText(entry));
  // A missing picture PSNR and a null one both print as <null>, unlike the "-" of a stripe's own
  // values.
  return std::string(kind) + " " + (psnrY && psnrY->isNumber() ? numberOrDash(psnrY) : "<null>") + " dB " +
         plainList(entries);
}

std::string summaryLine(const SummaryLineParts& p) {
  std::string line = p.codec + " " + numberText(p.mbps) + " Mbit/s " + p.planText;
  if (p.limits) line += " limits";
  // Without stripeMbps the word "split" still appears, with nothing after it.
  if (p.split) line += " split " + (p.stripeMbps ? numberList(*p.stripeMbps) : "");
  line += ": ";
  const plat::Array none;
  const std::vector<std::string>& kinds = summaryKinds();
  // Null rows count as an empty array, so each kind prints as "<kind>: -".
  for (size_t i = 0; i < kinds.size(); ++i) line += (i > 0 ? " | " : "") + rowText(p.rows ? *p.rows : none, kinds[i]);
  return line;
}

std::string splitLine(std::string_view label, const std::vector<double>& weights,
                      const std::vector<int64_t>& burstBytes) {
  std::vector<std::string> w, b;
  for (double x : weights) w.push_back(fixedDecimals(x, 3));
  for (int64_t x : burstBytes) b.push_back(std::to_string(x));
  return "  " + std::string(label) + ": split " + quotedList(w) + " after burst bytes " + plainList(b);
}

}  // namespace pelio
