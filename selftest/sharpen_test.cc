// The sharpen self-test: two synthetic desktops, a probe of the session's
// QP and quality properties, then the same scripted session once per
// sharpening plan through real stripe encoders, each stripe decoded and
// compared, a summary line per plan, and a JSON report with PNG crops.

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "agent/ensure_dir.h"
#include "agent/json_output.h"
#include "selftest/render_desktop.h"
#include "selftest/self_test_end.h"
#include "selftest/self_test_text.h"
#include "selftest/self_tests.h"
#include "selftest/sharpen_args.h"
#include "selftest/sharpen_probe.h"
#include "selftest/sharpen_run.h"

namespace pelio {

namespace {

namespace media = plat::media;

constexpr int64_t kMaxKeyInterval = 100'000;

std::string failure(const std::string& what) { return "sharpen selftest: " + what; }

// Tabs become four spaces in the windows' lines.
std::vector<std::string> windowLines(const std::filesystem::path& file) {
  std::vector<std::string> lines = textLines(file);
  for (std::string& line : lines)
    for (size_t at = line.find('\t'); at != std::string::npos; at = line.find('\t', at + 4)) line.replace(at, 1, "    ");
  return lines;
}

std::shared_ptr<StripeEncoders> makeEncoders(const SharpenArgs& a, bool limits) {
  return StripeEncoders::create(a.codec, kFrameWidth, sharpenStripes(), a.mbps * 1'000'000, 0, kMaxKeyInterval, limits,
                                false);
}

// Silently nothing when the probe's encoders cannot be made.
void probe(const SharpenArgs& a) {
  std::shared_ptr<StripeEncoders> enc = makeEncoders(a, false);
  if (!enc) return;
  if (media::CompressionSessionRef session = enc->session(0)) {
    std::vector<std::string> lines = probeSessionProperties(*session);
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) text += (i > 0 ? "\n" : "") + lines[i];
    sayLine(text);
  }
  enc->finish();
}

plat::Dict planRun(const SharpenInputs& inputs, const std::string& planText) {
  std::optional<SharpenPlan> plan = SharpenPlan::parse(planText);
  std::shared_ptr<StripeEncoders> enc = makeEncoders(inputs.args, inputs.args.limits);
  if (!enc) {
    sayLine("encoder sessions failed");
    endSelfTest(1);
  }
  SharpenRun run(inputs, planText, plan, enc);
  run.play();
  plat::Dict record = run.record();
  sayLine(run.summaryLine());
  return record;
}

}  // namespace

void selfTestSharpen(const std::vector<std::string>& arguments) {
  auto parsed = parseSharpenArgs(arguments);
  if (auto* refused = std::get_if<SharpenRefusal>(&parsed)) failSelfTest(failure(refused->reason));
  const SharpenArgs& a = std::get<SharpenArgs>(parsed);
  ensureDir(a.outDir);
  const std::vector<std::string> lines = windowLines(a.textFile);

  const auto started = std::chrono::steady_clock::now();
  std::optional<Frame> desktopA = renderDesktop(a.wallpaperA, lines, 0);
  std::optional<Frame> desktopB = renderDesktop(a.wallpaperB, lines, 1);
  require(desktopA && desktopB, failure("the desktops cannot be rendered"));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  sayLine("rendered both Spaces in " + fixedDecimals(took.count(), 2) + " s");

  media::PixelBufferPoolResult pool =
      media::PixelBufferPool::create(media::kPixelFormat420v, size_t(kFrameWidth), size_t(kFrameHeight));
  probe(a);

  const SharpenInputs inputs{.args = a, .a = *desktopA, .b = *desktopB, .pool = pool.pool.get()};
  plat::Array runs;
  for (const std::string& planText : a.plans) runs.push_back(planRun(inputs, planText));
  writeJSON(plat::Dict{{"runs", std::move(runs)}}, a.reportFile());
  endSelfTest(0);
}

}  // namespace pelio
