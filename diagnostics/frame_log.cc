/*
 * Hands out rows of a table sized once and renders the used ones as CSV text. claim() advances the
 * count before the caller fills the row, so the count alone does not show that a row is complete.
 * csv() walks the fixed columns by index and looks up the sparse `dirty` and `extra` entries for
 * each row.
 */
#include "diagnostics/frame_log.h"

#include <algorithm>
#include <charconv>

#include "diagnostics/truncated_int.h"

namespace pelio {

namespace {

// Clamped before the cast, since -1 turned into size_t would ask for an enormous column.
size_t rowsFor(int64_t cap) { return cap > 0 ? static_cast<size_t>(cap) : 0; }

template <typename T>
void appendInt(std::string& out, T v) {
  // A 64-bit integer needs at most 20 characters, sign included, so the conversion cannot run out
  // of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

FrameLog::FrameLog(int64_t cap)
    : phase(rowsFor(cap), 0),
      status(rowsFor(cap), -1),
      displayTime(rowsFor(cap), 0),
      arrival(rowsFor(cap), 0),
      pts(rowsFor(cap), 0),
      submit(rowsFor(cap), 0),
      encOut(rowsFor(cap), 0),
      readDone(rowsFor(cap), 0),
      encBytes(rowsFor(cap), 0),
      encStatus(rowsFor(cap), 0),
      key(rowsFor(cap), false),
      counter(rowsFor(cap), -1),
      cap_(static_cast<int64_t>(rowsFor(cap))) {}

std::optional<size_t> FrameLog::claim() {
  // One writer: a plain read-modify-write of our own count is enough.
  const int64_t n = n_.load(std::memory_order_relaxed);
  // With cap 2, successive calls give 0, 1 and then none, and the count stays at 2.
  if (n >= cap_) return std::nullopt;
  n_.store(n + 1, std::memory_order_release);
  return static_cast<size_t>(n);
}

std::string FrameLog::csv() const {
  const size_t rows = static_cast<size_t>(std::min(cap_, n()));
  std::string out(kFrameLogHeader);
  out.reserve(out.size() + rows * 120);
  for (size_t i = 0; i < rows; ++i) {
    appendInt(out, i);
    out += ',';
    appendInt(out, int{phase[i]});
    out += ',';
    appendInt(out, int{status[i]});
    for (uint64_t t : {displayTime[i], arrival[i], pts[i], submit[i], encOut[i], readDone[i]}) {
      out += ',';
      appendInt(out, t);
    }
    out += ',';
    appendInt(out, encBytes[i]);
    out += ',';
    appendInt(out, encStatus[i]);
    out += key[i] ? ",1," : ",0,";
    appendInt(out, counter[i]);
    out += ',';
    auto d = dirty.find(i);
    // Keeps a missing entry apart from an empty list: the first gives "-1,," and the second "0,,".
    // One rectangle at 10,20 of size 30 by 40 gives "1,10:20:30:40,".
    if (d == dirty.end()) {
      out += "-1,";
    } else {
      appendInt(out, d->second.size());
      out += ',';
      bool first = true;
      for (const plat::Rect& r : d->second) {
        if (!first) out += ';';
        first = false;
        appendInt(out, truncatedInt(r.origin.x));
        out += ':';
        appendInt(out, truncatedInt(r.origin.y));
        out += ':';
        appendInt(out, truncatedInt(r.size.width));
        out += ':';
        appendInt(out, truncatedInt(r.size.height));
      }
    }
    out += ',';
    if (auto e = extra.find(i); e != extra.end()) out += e->second;
    out += '\n';
  }
  return out;
}

}  // namespace pelio
