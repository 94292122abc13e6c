// The capture monitor's object, its run loop and the ingestion of the
// measurements into per-second records.

#include "diagnostics/capture_monitor.h"

#include "stream/stream_pipeline.h"

namespace pelio {

struct CaptureMonitor::RecoveryBox {
  std::mutex lock;
};

CaptureMonitor::Clock CaptureMonitor::Clock::system() { return {}; }

std::shared_ptr<CaptureMonitor::Pipeline> CaptureMonitor::watch(std::shared_ptr<StreamPipeline>) { return nullptr; }

CaptureMonitor::CaptureMonitor(std::shared_ptr<StreamPipeline> p, PSShared* shm, uint32_t vd,
                               std::filesystem::path out, std::vector<std::string> actions, bool cvLink)
    : CaptureMonitor(watch(std::move(p)), shm, vd, std::move(out), std::move(actions), cvLink, Clock::system()) {}

CaptureMonitor::CaptureMonitor(std::shared_ptr<Pipeline> p, PSShared* shm, uint32_t vd, std::filesystem::path out,
                               std::vector<std::string> actions, bool cvLink, Clock clock)
    : p_(std::move(p)),
      shm_(shm),
      vd_(vd),
      vdBounds_(),
      out_(std::move(out)),
      actions_(std::move(actions)),
      clock_(std::make_shared<const Clock>(std::move(clock))),
      rec_(std::make_shared<RecoveryBox>()) {
  (void)cvLink;
}

CaptureMonitor::~CaptureMonitor() = default;

void CaptureMonitor::run(const std::function<bool()>&) {}
bool CaptureMonitor::waitForActions(double) { return true; }
void CaptureMonitor::emit(std::string_view, plat::Dict) {}
void CaptureMonitor::probe(std::string_view) {}
void CaptureMonitor::tick(bool) {}
CaptureMonitor::Counts CaptureMonitor::rate(uint64_t, uint64_t) const { return {}; }
double CaptureMonitor::maxCompleteGap(uint64_t, uint64_t) const { return 0; }
std::optional<double> CaptureMonitor::med(std::vector<double>) { return std::nullopt; }

}  // namespace pelio
