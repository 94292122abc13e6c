#include "stream/stream_log.h"

#include <algorithm>
#include <charconv>
#include <type_traits>

namespace pelio {
namespace {

template <class T>
void appendNumber(std::string& out, T value) {
  char text[24];
  // Widened first so that 8-bit cells print as numbers, not characters.
  auto wide = static_cast<std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>>(value);
  auto [end, ec] = std::to_chars(text, text + sizeof text, wide);
  (void)ec;  // 24 characters hold every 64-bit number
  out.append(text, end);
}

template <class T>
void appendCell(std::string& out, const LogColumn<T>& column, int64_t row) {
  out.push_back(',');
  appendNumber(out, column[row]);
}

}  // namespace

StreamLog::StripeColumns::StripeColumns(int64_t cap)
    : enc(cap, 0), bytes(cap, 0), flags(cap, 0), token(cap, -1), vtStatus(cap, 0), info(cap, 0) {}

StreamLog::StreamLog(int64_t cap, int64_t stripes)
    : phase(cap, 0),
      status(cap, -1),
      action(cap, 0),
      gen(cap, 0),
      arrival(cap, 0),
      displayTime(cap, 0),
      commit(cap, 0),
      submit(cap, 0),
      counter(cap, -1),
      frame(cap, -1),
      cap_(cap > 0 ? cap : 0) {
  this->stripes.reserve(static_cast<size_t>(std::max<int64_t>(stripes, 0)));
  for (int64_t i = 0; i < stripes; ++i) this->stripes.emplace_back(cap_);
}

std::optional<int64_t> StreamLog::claim() {
  std::lock_guard g(lock_);
  int64_t n = n_.load(std::memory_order_relaxed);
  if (n < cap_) {
    n_.store(n + 1, std::memory_order_relaxed);
    return n;
  }
  if (wraps_ && cap_ > 0) {
    n_.store(1, std::memory_order_relaxed);
    return 0;
  }
  return std::nullopt;
}

int64_t StreamLog::count() const {
  std::lock_guard g(lock_);
  return n_.load(std::memory_order_relaxed);
}

void StreamLog::setWraps(bool wraps) {
  std::lock_guard g(lock_);
  wraps_ = wraps;
}

bool StreamLog::wraps() const {
  std::lock_guard g(lock_);
  return wraps_;
}

std::string StreamLog::csv(std::optional<std::pair<int64_t, int64_t>> rows) const {
  const int64_t used = std::min(cap_, n_.load(std::memory_order_relaxed));
  int64_t lower = 0;
  int64_t upper = used;
  if (rows) {
    lower = std::min(std::max<int64_t>(rows->first, 0), used);
    upper = std::min(rows->second, used);
  }

  std::string out;
  out.reserve(kStreamLogHeader.size() + 64 * stripes.size() + kCsvCharsPerRow * static_cast<size_t>(used));
  out.append(kStreamLogHeader);
  for (size_t i = 0; i < stripes.size(); ++i) {
    std::string n = std::to_string(i);
    out += ",enc" + n + "_ns,bytes" + n + ",flags" + n + ",token" + n + ",vt_status" + n + ",info" + n;
  }
  out.push_back('\n');

  for (int64_t r = lower; r < upper; ++r) {
    appendNumber(out, r);
    appendCell(out, phase, r);
    appendCell(out, status, r);
    appendCell(out, action, r);
    appendCell(out, arrival, r);
    appendCell(out, displayTime, r);
    appendCell(out, counter, r);
    appendCell(out, commit, r);
    appendCell(out, frame, r);
    appendCell(out, submit, r);
    appendCell(out, gen, r);
    for (const StripeColumns& s : stripes) {
      appendCell(out, s.enc, r);
      appendCell(out, s.bytes, r);
      appendCell(out, s.flags, r);
      appendCell(out, s.token, r);
      appendCell(out, s.vtStatus, r);
      appendCell(out, s.info, r);
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace pelio
