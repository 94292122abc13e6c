#include "tests/stream/e2e/e2e_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "agent/json_output.h"
#include "platform/capture/recorder.h"
#include "platform/core/knob.h"
#include "platform/core/unique_fd.h"
#include "platform/desktop/desktop_admin.h"
#include "platform/desktop/displays.h"
#include "platform/json/json_parser.h"
#include "stream/link_msg.h"
#include "tests/support/test_env.h"

namespace pelio::test {

namespace fs = std::filesystem;

bool slowBuild() {
#ifdef PELIO_E2E_TSAN
  return true;
#else
  return false;
#endif
}

double cueStart() { return slowBuild() ? 2.0 : 1.0; }

std::string cue(const std::string& what, double after) {
  return what + "@" + std::to_string(cueStart() + after);
}

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace

// ---- SenderProcess ----

SenderProcess::SenderProcess(const std::vector<std::string>& cues)
    : dir_(makeTempDir("sender")), socket_((dir_ / "s.sock").string()) {
  std::vector<std::string> args = {"--socket", socket_, "--seconds", "60"};
  for (const auto& cue : cues) {
    args.push_back("--send");
    args.push_back(cue);
  }
  plat::UniqueFd out(::open((dir_ / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  plat::UniqueFd err(::open((dir_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  auto spawned = plat::rt::spawn(PELIO_SENDER_PATH, args, out.get(), err.get());
  if (auto* p = std::get_if<plat::rt::Process>(&spawned)) process_.emplace(std::move(*p));
}

SenderProcess::~SenderProcess() {
  if (process_ && !status_) {
    process_->kill();
    process_->waitExit(5);
  }
}

bool SenderProcess::waitListening(double seconds) const {
  return waitUntil(
      [&] {
        struct stat st{};
        return ::lstat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
      },
      seconds);
}

std::optional<plat::Value> SenderProcess::summary(double seconds) {
  if (!process_) return std::nullopt;
  if (!status_) {
    auto st = process_->waitExit(seconds);
    if (!st) return std::nullopt;
    status_ = st->exited() ? st->code : -st->signal;
  }
  std::string out = slurp(dir_ / "stdout.txt");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  out = out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
  auto parsed = plat::json::parse(out);
  if (!parsed || !parsed.value->isDict()) return std::nullopt;
  return *parsed.value;
}

std::string SenderProcess::stdErr() const { return slurp(dir_ / "stderr.txt"); }

// ---- MovingDisplay ----

void paintTexture(plat::desk::WindowNumber window) {
  auto s = plat::desk::surface(window);
  if (!s) return;
  for (uint32_t y = 0; y < s->height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(s->pixels + size_t(y) * s->bytesPerRow);
    for (uint32_t x = 0; x < s->width; ++x) {
      // 4-pixel checks over slow colour ramps, with a diagonal line every
      // 16 pixels: edges in every macroblock, in luma and in chroma.
      const uint32_t check = ((x >> 2) ^ (y >> 2)) & 1 ? 0x60 : 0;
      const uint32_t b = (x * 255 / std::max(1u, s->width) + check) & 0xFF;
      const uint32_t g = (y * 255 / std::max(1u, s->height) + check) & 0xFF;
      const uint32_t r = ((x + y) % 16 == 0) ? 0xFF : (0x80 + check) & 0xFF;
      row[x] = 0xFF000000u | (r << 16) | (g << 8) | b;
    }
  }
  const plat::desk::RectPx whole[] = {{0, 0, int32_t(s->width), int32_t(s->height)}};
  plat::desk::commit(window, whole);
}

// ---- StreamE2ETest ----

void StreamE2ETest::SetUp() {
  usePrivatePaths();
  ASSERT_FALSE(plat::desk::openDesktop().has_value());
  plat::knob::clearAll();
}

void StreamE2ETest::TearDown() {
  if (!ended_ && (p_ || link_)) end();
  p_.reset();
  enc_.reset();
  link_.reset();
  display_.reset();
  EXPECT_TRUE(waitUntil([] { return plat::cap::recorder().liveStreams().empty(); }));
  EXPECT_EQ(audit_.delta(), 0) << "pixel-buffer locks left outstanding";
  plat::knob::clearAll();
}

void StreamE2ETest::begin(const Setup& setup) {
  setup_ = setup;
  display_ = std::make_unique<peers::MovingDisplay>(setup.width, setup.height,
                                                    peers::MovingDisplay::Names{"Stream e2e", "stream-e2e"}, paintTexture);
  ASSERT_TRUE(display_->ok()) << display_->error();
  sender_ = std::make_unique<SenderProcess>(setup.cues);
  ASSERT_TRUE(sender_->spawned()) << "the sender did not start";
  ASSERT_TRUE(sender_->waitListening()) << sender_->stdErr();
  link_ = StreamLink::connect(sender_->socketPath(), 2.0);
  ASSERT_TRUE(link_) << "no link to " << sender_->socketPath();
  connectedAt_ = std::chrono::steady_clock::now();
  link_->setOnClose([closes = closes_] { closes->fetch_add(1, std::memory_order_acq_rel); });

  std::vector<StripeSpec> stripes = setup.stripes;
  if (stripes.empty()) stripes = streamStripes(plat::Dict{}, setup.height);
  if (setup.fake) {
    plat::knob::set("media.enc.fake", "1");
  } else {
    plat::knob::clear("media.enc.fake");
  }
  // The viewer session's settings: no expected rate, keys only on request,
  // data-rate limits on.
  enc_ = StripeEncoders::create(setup.codec, setup.width, stripes, setup.bitrate, 0, 100000, true, false);
  ASSERT_TRUE(enc_) << "no encoders";
  p_ = StreamPipeline::create(enc_, link_, setup.width, 2.0, nullptr, 8192);
  p_->setReadCode(false);
  p_->setFrameIntervalS(1.0 / 120);
  link_->startReader();

  plat::Array rows;
  for (const auto& s : stripes) rows.emplace_back(plat::Dict{{"y", plat::Value(s.y)}, {"h", plat::Value(s.h)}});
  const plat::Dict config{{"codec", plat::Value(setup.codec)},
                          {"width", plat::Value(setup.width)},
                          {"height", plat::Value(setup.height)},
                          {"scale", plat::Value(2.0)},
                          {"stripes", plat::Value(std::move(rows))}};
  const std::string text = jsonString(plat::Value(config));
  link_->send(LinkMsg::config, plat::Bytes(text.begin(), text.end()));
}

CaptureOptions StreamE2ETest::options() const {
  CaptureOptions o;
  o.pixelFormat = "420v";
  o.width = setup_.width;
  o.height = setup_.height;
  o.minFrameInterval = 1.0 / 120;
  o.queueDepth = 3;
  return o;
}

std::string StreamE2ETest::start(double timeout) {
  try {
    p_->start(display_->id(), options(), timeout);
  } catch (const std::exception& e) {
    return e.what();
  }
  const bool first = !started_;
  started_ = true;
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - connectedAt_).count();
  if (first && !setup_.cues.empty() && took >= cueStart()) {
    return "started " + std::to_string(took) + " s after the connection, after the sender's first cue";
  }
  return "";
}

bool StreamE2ETest::waitDelivered(int64_t n, double seconds) const {
  return waitUntil([&] { return link_->deliveredFrames() >= n; }, seconds);
}

plat::Value StreamE2ETest::end() {
  ended_ = true;
  if (display_) display_->stopMoving();
  if (p_) {
    EXPECT_TRUE(p_->abandonCapture());
    EXPECT_TRUE(waitIdle(*p_, 10));
  }
  if (enc_) enc_->finish();
  // Stripe completions still queued on q hold their frames.
  if (p_) onQ(*p_, [] {});
  if (link_) link_->finish();
  if (!sender_) return plat::Value();
  auto summary = sender_->summary(15);
  EXPECT_TRUE(summary) << "no summary from the sender; its errors: " << sender_->stdErr();
  return summary.value_or(plat::Value());
}

// ---- The summary ----

int64_t intOf(const plat::Value& v, std::string_view key) {
  const plat::Value* f = v.find(key);
  return f && f->asInt() ? *f->asInt() : -1;
}

std::vector<int64_t> intsOf(const plat::Value& v, std::string_view key) {
  std::vector<int64_t> out;
  const plat::Value* f = v.find(key);
  if (f && f->asArray())
    for (const auto& e : *f->asArray()) out.push_back(e.asInt().value_or(-1));
  return out;
}

std::vector<plat::Value> requestsOf(const plat::Value& summary, std::string_view what) {
  std::vector<plat::Value> out;
  const plat::Value* all = summary.find("requests");
  if (!all || !all->asArray()) return out;
  for (const auto& r : *all->asArray()) {
    const plat::Value* w = r.find("what");
    if (w && w->asString() && *w->asString() == what) out.push_back(r);
  }
  return out;
}

}  // namespace pelio::test
