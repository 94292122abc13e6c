/*
 * Drives the camera's provider in-process while no host answers, with a simulated client attached
 * directly to it. Each fixture test builds a new provider on a port from freePort() and checks
 * what the client reads, receives or causes to be logged. Start, stop and client changes run as
 * posted work on the engine's queue, so several tests call engine().statistics() as a barrier
 * before they count log lines. A CaptureSink has to exist before the action whose lines it counts.
 * The last test needs no fixture, because there the provider ends the process while it is being
 * built.
 */
#include "camera/provider.h"

#include <gtest/gtest.h>

#include "platform/clock/clock.h"
#include "platform/core/knob.h"
#include "tests/camera/session_fixture.h"
#include "tests/camera/test_ports.h"

namespace pelio::camera::test {
namespace {

namespace camhost = plat::camhost;

// The camera with no host at all: everything still answers.
class NoHost : public ::testing::Test {
 protected:
  // Must stay declared before client: client's initializer calls source->provider(), and members
  // are destroyed in reverse order, so the client goes away while its provider still exists.
  std::unique_ptr<PelioProviderSource> source = makeProvider(freePort());
  camhost::Client client{source->provider(), 4242, "com.example.viewer"};
  Engine& engine() { return *source->deviceSource().engine(); }
};

TEST_F(NoHost, IdentityAndFormats) {
  const auto& provider = *source->provider();
  ASSERT_EQ(provider.devices().size(), 1u);
  const camhost::Device& device = *provider.devices()[0];
  EXPECT_EQ(device.localizedName(), "Pelio Camera");
  EXPECT_EQ(device.deviceID().text(), "3F7C2D10-58B4-4E27-A1C9-2D5E8B0F4A61");
  EXPECT_FALSE(device.legacyDeviceID());
  ASSERT_EQ(device.streams().size(), 1u);
  const camhost::Stream& stream = *device.streams()[0];
  EXPECT_EQ(stream.localizedName(), "Pelio Camera");
  EXPECT_EQ(stream.streamID().text(), "3F7C2D10-58B4-4E27-A1C9-2D5E8B0F4A62");
  EXPECT_EQ(stream.direction(), camhost::StreamDirection::source);
  EXPECT_EQ(stream.clockType(), camhost::ClockType::hostTime);

  // The order matters, since selectFormat takes a position in this list: 0 is 1280x720 and 1 is
  // 1920x1080. Equal minimum and maximum durations of 1/30 s pin both formats to 30 frames a
  // second.
  auto formats = client.formats();
  ASSERT_EQ(formats.size(), 2u);
  const plat::media::VideoDimensions sizes[] = {{1280, 720}, {1920, 1080}};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(formats[i].format->codec(), plat::media::kPixelFormat420v);
    EXPECT_EQ(formats[i].format->dimensions(), sizes[i]);
    EXPECT_EQ(formats[i].minFrameDuration, plat::clock::TimeValue::make(1, 30));
    EXPECT_EQ(formats[i].maxFrameDuration, plat::clock::TimeValue::make(1, 30));
    EXPECT_FALSE(formats[i].validFrameDurations);
  }
}

TEST_F(NoHost, PropertiesAnswerOnlyWhatIsAsked) {
  auto p = client.providerProperties({camhost::Property::providerManufacturer});
  EXPECT_EQ(p.manufacturer, "Pelio");
  // An empty request leaves the manufacturer unset, though the provider has one to give.
  EXPECT_FALSE(client.providerProperties({}).manufacturer);
  auto d = client.deviceProperties({camhost::Property::deviceTransportType, camhost::Property::deviceModel});
  EXPECT_EQ(d.transportType, camhost::kTransportTypeVirtual);
  EXPECT_EQ(d.model, "Pelio Camera");
  EXPECT_FALSE(client.deviceProperties({camhost::Property::deviceIsSuspended}).model);
  auto s = client.streamProperties({camhost::Property::streamActiveFormatIndex,
                                    camhost::Property::streamFrameDuration});
  EXPECT_EQ(s.activeFormatIndex, 0);
  EXPECT_EQ(s.frameDuration, plat::clock::TimeValue::make(1, 30));
  auto none = client.streamProperties({camhost::Property::streamMaxFrameDuration});
  EXPECT_FALSE(none.activeFormatIndex);
  EXPECT_FALSE(none.frameDuration);
}

TEST_F(NoHost, OutOfRangeFormatIndexesChangeNothing) {
  plat::oslog::CaptureSink log;
  // Index 0 is in range but already active, so it too must leave the format as it was. The call
  // returns true even for -1, so only reading the index back shows whether a selection took
  // effect.
  for (int64_t index : {int64_t{2}, int64_t{-1}, int64_t{5}, int64_t{0}}) {
    EXPECT_TRUE(client.selectFormat(index));
    EXPECT_EQ(client.activeFormatIndex(), 0) << index;
  }
  EXPECT_TRUE(client.selectFormat(1));
  // Selecting the active format again is accepted but logs nothing, hence the single line expected
  // below.
  EXPECT_TRUE(client.selectFormat(1));
  EXPECT_EQ(client.activeFormatIndex(), 1);
  EXPECT_EQ(log.count("format 1920x1080"), 1u);
}

TEST_F(NoHost, CardAt30HzWithoutAHostAndTotalsOnStop) {
  plat::oslog::CaptureSink log;
  ASSERT_EQ(client.attach(), camhost::Client::AttachResult::attached);
  EXPECT_EQ(log.count("start requested by com.example.viewer (pid 4242)"), 1u);
  // The first tick renders the card; the rate counts from there.
  ASSERT_TRUE(client.sink().waitFor(1, 2000ms));
  // Read from the platform clock in nanoseconds, the unit of the window passed to countBetween.
  // One second at 30 Hz should give about 30 samples; 25 to 33 leaves room for timer jitter.
  uint64_t from = plat::clock::ticksToNs(plat::clock::now());
  std::this_thread::sleep_for(1000ms);
  client.detach();
  uint64_t n = client.sink().countBetween(from, from + 1'000'000'000);
  EXPECT_GE(n, 25u);
  EXPECT_LE(n, 33u);
  auto stats = engine().statistics();
  int64_t cards = *stats.find("sentCard")->second.asInt();
  // The engine's total may run ahead of what the client received, but must not fall below it.
  EXPECT_GE(static_cast<uint64_t>(cards), client.sink().count());
  EXPECT_EQ(*stats.find("streaming")->second.asBool(), false);
  EXPECT_EQ(log.count("stream stopped (live 0, card " + std::to_string(cards) + ")"), 1u);
  // Stopping again, while not streaming, does nothing.
  engine().stop();
  // Lets the second stop run first; without this wait the count could still be 1 simply because
  // nothing had happened yet.
  engine().statistics();
  EXPECT_EQ(log.countContaining("stream stopped"), 1u);
}

TEST_F(NoHost, ClientsWithoutSigningIdentityAreNamedByPid) {
  plat::oslog::CaptureSink log;
  camhost::Client anonymous(source->provider(), 777, std::nullopt);
  ASSERT_EQ(client.attach(), camhost::Client::AttachResult::attached);
  ASSERT_EQ(anonymous.attach(), camhost::Client::AttachResult::attached);
  // A missing identity has two fallbacks: "?" in this request line, and "pid 777" in the engine's
  // client list.
  EXPECT_EQ(log.count("start requested by ? (pid 777)"), 1u);
  engine().statistics();  // lets the posted work run
  EXPECT_EQ(log.count("streaming clients: com.example.viewer, pid 777"), 1u);
  anonymous.detach();
  client.detach();
  engine().statistics();
  // The list is logged once more, empty, after the last client leaves. Only the exact line counts,
  // not the longer ones that name clients.
  EXPECT_EQ(log.count("streaming clients: "), 1u);
  EXPECT_EQ(engineClient({0, 9, std::nullopt}).app, "pid 9");
}

TEST_F(NoHost, FormatChangeShowsTheCardInTheNewSize) {
  ASSERT_EQ(client.attach(), camhost::Client::AttachResult::attached);
  ASSERT_TRUE(client.sink().waitFor(2, 1000ms));
  EXPECT_EQ(client.sink().last()->width, 1280u);
  client.selectFormat(1);
  auto until = std::chrono::steady_clock::now() + 1000ms;
  // Samples in the old size may still arrive after the switch, so poll for the new width. On
  // timeout the loop just ends and the height check fails.
  while (client.sink().last()->width != 1920 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(client.sink().last()->height, 1080u);
  // The size alone would not tell the card from a blank picture; the background luma near the
  // corner does.
  EXPECT_NEAR(lumaAt(client.sink().lastSample(), 10, 10), kCardCornerLuma, 3);
}

TEST_F(NoHost, StartingTwiceMakesOneTimer) {
  plat::oslog::CaptureSink log;
  // Starts the engine directly, with no client attached. The second start must find it streaming
  // and do nothing.
  engine().start();
  engine().start();
  engine().statistics();
  EXPECT_EQ(log.countContaining("stream started"), 1u);
  engine().stop();
}

// The framework's synchronous format read waits for the engine's queue; a
// busy engine queue delays it but never deadlocks it.
TEST_F(NoHost, PropertyReadWhileTheEngineQueueIsBusyCompletes) {
  // The clock is read only after this work is posted, so part of the 300 ms may already have
  // passed; the 200 ms bound below allows for that.
  engine().queue().async([] { std::this_thread::sleep_for(300ms); });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.activeFormatIndex(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

using ProviderDeathTest = ::testing::Test;

TEST_F(ProviderDeathTest, RefusedDeviceOrStreamEndsTheProcess) {
  // This style runs each death statement in a re-executed child process, so threads in the parent
  // do no harm and the knobs set inside the statements never reach it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        plat::knob::set("cam.addDevice", "fail:no devices today");
        makeProvider(freePort());
      },
      "addDevice: Error Domain=org.pelio.camhost Code=-1 \"no devices today\"");
  // Has a child of its own where the addDevice knob is not set, so construction gets as far as
  // adding the stream.
  EXPECT_DEATH(
      {
        plat::knob::set("cam.addStream", "fail:no streams today");
        makeProvider(freePort());
      },
      "addStream: .*no streams today");
}

}  // namespace
}  // namespace pelio::camera::test
