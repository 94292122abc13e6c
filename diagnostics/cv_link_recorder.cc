/*
 * Collects the timestamps of a display link's callbacks until the owner drains them. The link's
 * thread appends under the lock, and any other thread takes the list under the same lock.
 */
#include "diagnostics/cv_link_recorder.h"

#include <utility>

#include "agent/time_base.h"

namespace pelio {

std::optional<double> nominalPeriodMs(const plat::desk::DisplayLink& link) {
  const plat::clock::TimeValue period = link.nominalPeriod();
  // Keeps out a zero divisor. A period of 1001/60000 gives about 16.68 ms.
  if (period.timescale < 1) return std::nullopt;
  return static_cast<double>(period.value) / static_cast<double>(period.timescale) * 1000.0;
}

std::unique_ptr<CVLinkRecorder> CVLinkRecorder::create(uint32_t display) {
  plat::desk::DisplayLink::CreateResult made = plat::desk::DisplayLink::create(display);
  if (made.status != plat::kStatusOK || !made.link) return nullptr;
  auto rec = std::make_unique<CVLinkRecorder>(Key{}, std::move(made.link));
  // The callback may use the recorder without holding it: the destructor
  // stops the link, which waits for a callback under way, before any
  // field goes.
  CVLinkRecorder* self = rec.get();
  if (rec->link_->start([self](uint64_t nowTicks, uint64_t outTicks) { self->record(nowTicks, outTicks); }) !=
      plat::kStatusOK)
    return nullptr;
  return rec;
}

CVLinkRecorder::CVLinkRecorder(Key, std::unique_ptr<plat::desk::DisplayLink> link) : link_(std::move(link)) {}

CVLinkRecorder::~CVLinkRecorder() { link_->stop(); }

void CVLinkRecorder::record(uint64_t nowTicks, uint64_t outTicks) {
  // Read before taking the lock, so waiting for a drain does not make the callback look late.
  const uint64_t cb = hostNs(now());
  const Tick tick{cb, hostNs(nowTicks), hostNs(outTicks)};
  std::lock_guard g(lock_);
  ticks_.push_back(tick);
}

std::vector<CVLinkRecorder::Tick> CVLinkRecorder::drain() {
  std::lock_guard g(lock_);
  // Copied rather than moved out: clear() then keeps the capacity, and the callback seldom has to
  // allocate while holding the lock.
  std::vector<Tick> out(ticks_.begin(), ticks_.end());
  ticks_.clear();
  return out;
}

double CVLinkRecorder::actualPeriodMs() const { return link_->actualPeriod() * 1000.0; }

// The qualifier is needed because the member of the same name hides the free function.
double CVLinkRecorder::nominalPeriodMs() const { return pelio::nominalPeriodMs(*link_).value_or(0); }

void CVLinkRecorder::stop() { link_->stop(); }

}  // namespace pelio
