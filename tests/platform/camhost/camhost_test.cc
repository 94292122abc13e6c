/*
 * Runs the camera host in-process against fake provider, device and stream sources. Clients attach
 * through the provider, the fakes note the calls they receive in a shared Recorder, and the tests
 * compare those notes in order. Samples sent on the stream are read back from the sinks of the
 * clients. The last test lets the service create its clients from environment variables and checks
 * the files they write.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/camhost/client.h"
#include "platform/camhost/framework_queue.h"
#include "platform/camhost/service.h"
#include "platform/clock/clock.h"
#include "platform/core/knob.h"
#include "platform/json/json_parser.h"
#include "platform/media/png.h"
#include "platform/runtime/serial_queue.h"
#include "tests/support/test_env.h"

namespace plat::camhost {
namespace {

using namespace std::chrono_literals;

// A camera whose sources record every call in order.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> calls;
  // Locked because notes can come from the framework queue or an observer thread while the test
  // thread reads them.
  void note(std::string call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(std::move(call));
  }
  // Empties the list as it reads it, so the next expectation covers only the calls made since this
  // one.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(calls, {});
  }
};

class FakeStreamSource : public StreamSource {
 public:
  explicit FakeStreamSource(Recorder& r) : r_(r) {
    // The stream is given this source by reference, so the source has to stay alive while the
    // stream can still call it.
    stream = std::make_shared<Stream>("cam", Uuid(), StreamDirection::source, ClockType::hostTime, *this);
  }
  const std::vector<StreamFormat>& formats() override { return formats_; }
  PropertySet availableProperties() override { return {Property::streamActiveFormatIndex}; }
  StreamProperties streamProperties(const PropertySet& p) override {
    // This check is what ties property reads to the framework queue: a read from any other place
    // fails the test that caused it.
    EXPECT_TRUE(frameworkQueue().isCurrent());
    StreamProperties out;
    if (p.count(Property::streamActiveFormatIndex)) out.activeFormatIndex = index;
    return out;
  }
  bool setStreamProperties(const StreamProperties& p) override {
    // Only 0 and 1 are accepted. Another index is ignored, yet the setter still returns true, so a
    // caller learns the outcome only by reading the property back.
    if (p.activeFormatIndex && *p.activeFormatIndex >= 0 && *p.activeFormatIndex < 2) {
      index = *p.activeFormatIndex;
    }
    return true;
  }
  bool authorizedToStartStream(const ClientInfo& c) override {
    r_.note("authorized " + std::to_string(c.pid));
    // Pid 666 passes the connection and is turned away here; pid 13 is already refused in
    // connectClient. Together they cover both stages of an attach.
    return c.pid != 666;
  }
  bool startStream() override {
    r_.note("start");
    return true;
  }
  bool stopStream() override {
    r_.note("stop");
    return true;
  }
  std::shared_ptr<Stream> stream;
  int64_t index = 0;

 private:
  Recorder& r_;
  std::vector<StreamFormat> formats_;
};

class FakeDeviceSource : public DeviceSource {
 public:
  PropertySet availableProperties() override { return {}; }
  DeviceProperties deviceProperties(const PropertySet&) override { return {}; }
  bool setDeviceProperties(const DeviceProperties&) override { return true; }
};

class FakeProviderSource : public ProviderSource {
 public:
  explicit FakeProviderSource(Recorder& r) : r_(r) {}
  PropertySet availableProperties() override { return {}; }
  ProviderProperties providerProperties(const PropertySet&) override { return {}; }
  bool setProviderProperties(const ProviderProperties&) override { return true; }
  bool connectClient(const ClientInfo& c) override {
    r_.note("connect " + std::to_string(c.pid));
    return c.pid != 13;
  }
  void disconnectClient(const ClientInfo& c) override { r_.note("disconnect " + std::to_string(c.pid)); }

 private:
  Recorder& r_;
};

struct Camera {
  // Members are destroyed in reverse order, so the recorder comes first to outlive the sources
  // that refer to it, and the observation comes last because its callback uses the stream and the
  // recorder.
  Recorder recorder;
  FakeProviderSource providerSource{recorder};
  FakeDeviceSource deviceSource;
  FakeStreamSource streamSource{recorder};
  std::shared_ptr<Provider> provider = std::make_shared<Provider>(providerSource);
  std::shared_ptr<Device> device = std::make_shared<Device>("dev", Uuid(), std::nullopt, deviceSource);
  Observation observation;

  Camera() {
    // addStream and addDevice return an error or nothing, so false means success.
    EXPECT_FALSE(device->addStream(streamSource.stream));
    EXPECT_FALSE(provider->addDevice(device));
    observation = streamSource.stream->observeStreamingClients([this] {
      std::string list;
      // Notes the list as it stands after the change. With no clients left the note is just
      // "clients".
      for (const auto& c : streamSource.stream->streamingClients()) {
        list += " " + std::to_string(c.pid);
      }
      recorder.note("clients" + list);
    });
  }
};

media::SampleBufferRef sample() {
  auto pb = media::PixelBuffer::create(media::kPixelFormat420v, 64, 36);
  // The 1/30 duration is checked again at the receiving end in
  // SinksRecordWhatStreamingClientsReceive.
  media::SampleTiming timing{clock::TimeValue::make(1, 30), clock::hostTime(), clock::kInvalidTime};
  return media::SampleBuffer::createReadyWithImageBuffer(pb.buffer, nullptr, timing).sample;
}

TEST(CamHost, UuidTextRoundTrips) {
  auto id = Uuid::parse("3f7c2d10-58b4-4e27-a1c9-2d5e8b0f4a61");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->text(), "3F7C2D10-58B4-4E27-A1C9-2D5E8B0F4A61");
  // The bad texts are empty, one digit short, wrong in a separator, and wrong in a digit.
  for (const char* bad : {"", "3F7C2D10-58B4-4E27-A1C9-2D5E8B0F4A6", "3F7C2D10x58B4-4E27-A1C9-2D5E8B0F4A61",
                          "GF7C2D10-58B4-4E27-A1C9-2D5E8B0F4A61"}) {
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  }
}

TEST(CamHost, AttachAndDetachRunInTheFrameworksOrder) {
  Camera cam;
  Client a(cam.provider, 100, "com.a");
  Client b(cam.provider, 200, std::nullopt);
  EXPECT_EQ(a.attach(), Client::AttachResult::attached);
  EXPECT_EQ(b.attach(), Client::AttachResult::attached);
  // A client joins the list before the stream starts, and only the first one causes a start. The
  // second goes through connection and authorization but finds the stream running.
  EXPECT_EQ(cam.recorder.take(),
            (std::vector<std::string>{"connect 100", "authorized 100", "clients 100", "start",
                                      "connect 200", "authorized 200", "clients 100 200"}));
  a.detach();
  b.detach();
  // Detaching mirrors this: the client leaves the list first, the stream stops only when the list
  // is empty, and the disconnect comes last.
  EXPECT_EQ(cam.recorder.take(), (std::vector<std::string>{"clients 200", "disconnect 100",
                                                           "clients", "stop", "disconnect 200"}));
}

TEST(CamHost, RefusedClientsNeverJoin) {
  Camera cam;
  Client refused(cam.provider, 13, "x");
  Client unauthorised(cam.provider, 666, "y");
  EXPECT_EQ(refused.attach(), Client::AttachResult::refusedConnection);
  EXPECT_EQ(unauthorised.attach(), Client::AttachResult::notAuthorized);
  // Client 13 never connected, so it gets no disconnect, while 666 did connect and has to be
  // disconnected again. Neither causes a "clients" or "start" note.
  EXPECT_EQ(cam.recorder.take(), (std::vector<std::string>{"connect 13", "connect 666",
                                                           "authorized 666", "disconnect 666"}));
  EXPECT_TRUE(cam.streamSource.stream->streamingClients().empty());
  Client nowhere(cam.provider, 1, "z", 0, 5);
  EXPECT_EQ(nowhere.attach(), Client::AttachResult::noSuchStream);
}

TEST(CamHost, ObserverCanRunOnAnotherThread) {
  knob::set("cam.observerThread", "other");
  Camera cam;
  // Starts as true so that a callback that never runs can't pass for one that ran on another
  // thread.
  std::atomic<bool> onFramework{true};
  std::atomic<int> calls{0};
  auto obs = cam.streamSource.stream->observeStreamingClients([&] {
    // Stored before calls is raised: once the test sees calls at 1, this value is already the one
    // from the callback.
    onFramework = frameworkQueue().isCurrent();
    ++calls;
  });
  Client a(cam.provider, 100, "com.a");
  a.attach();
  for (int i = 0; i < 100 && calls == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(onFramework);
  // Other tests read the notes right after attach and detach, so they need the observer back in
  // its usual place.
  knob::clear("cam.observerThread");
}

TEST(CamHost, RefusalKnobsCarryTheirText) {
  Recorder r;
  FakeDeviceSource ds;
  FakeStreamSource ss(r);
  Device device("d", Uuid(), std::nullopt, ds);
  // The text after the colon becomes the error text. The final 1 limits the refusal to one call,
  // which is why the same stream is accepted on the second try.
  knob::set("cam.addStream", "fail:no room", 1);
  auto error = device.addStream(ss.stream);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text, "no room");
  EXPECT_FALSE(device.addStream(ss.stream));
  FakeProviderSource ps(r);
  Provider provider(ps);
  knob::set("cam.addDevice", "fail", 1);
  EXPECT_TRUE(provider.addDevice(std::make_shared<Device>("d", Uuid(), std::nullopt, ds)));
}

TEST(CamHost, PropertiesGoThroughTheFrameworkQueue) {
  Camera cam;
  // This client is never attached; reading and selecting the format work without streaming.
  Client a(cam.provider, 100, "com.a");
  EXPECT_EQ(a.activeFormatIndex(), 0);
  EXPECT_TRUE(a.selectFormat(1));
  EXPECT_EQ(a.activeFormatIndex(), 1);
  // The source reports success for -1 but keeps its index, so the next read still gives 1.
  EXPECT_TRUE(a.selectFormat(-1));
  EXPECT_EQ(a.activeFormatIndex(), 1);
  // An unknown key gives an empty answer.
  EXPECT_FALSE(a.streamProperties({Property::streamMaxFrameDuration}).activeFormatIndex);
}

TEST(CamHost, SinksRecordWhatStreamingClientsReceive) {
  Camera cam;
  Client a(cam.provider, 100, "com.a");
  Client idle(cam.provider, 300, "com.idle");
  a.attach();
  auto s = sample();
  // Sends from a second thread so that waitFor really has to wait for frames arriving from
  // elsewhere. The join comes before the sink's contents are checked.
  std::thread sender([&] {
    for (int i = 0; i < 5; ++i) cam.streamSource.stream->sendSampleBuffer(s, 0, 1000 + i);
  });
  EXPECT_TRUE(a.sink().waitFor(5, 1000ms));
  sender.join();
  auto last = a.sink().last();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->pixelFormat, media::kPixelFormat420v);
  EXPECT_EQ(last->width, 64u);
  EXPECT_EQ(last->height, 36u);
  // The fifth frame has i = 4, hence host time 1004, and the sink counts from 0, hence index 4.
  EXPECT_EQ(last->hostTimeNs, 1004u);
  EXPECT_EQ(last->duration, clock::TimeValue::make(1, 30));
  EXPECT_EQ(last->index, 4u);
  EXPECT_EQ(a.sink().lastSample(), s);
  EXPECT_EQ(a.sink().history().size(), 5u);
  EXPECT_EQ(idle.sink().count(), 0u);  // not attached, so not streaming
  // No sixth frame is sent, so the wait must run out and return false.
  EXPECT_FALSE(a.sink().waitFor(6, 50ms));
}

TEST(CamHost, EnvironmentClientsAttachAndReportToFiles) {
  auto dir = pelio::test::makeTempDir("clients");
  ::setenv("PLAT_CAMERA_CLIENTS", "4321:com.example.app,777,bad:entry", 1);
  ::setenv("PLAT_CAMERA_CLIENT_DIR", dir.c_str(), 1);
  Camera cam;
  startService(cam.provider);
  // Clients attach some time after startService, so this polls for up to 2 s. Two are expected
  // from three entries: "bad" is no pid, so that entry is dropped, and 777 has no colon and
  // therefore no signing ID.
  for (int i = 0; i < 200 && cam.streamSource.stream->streamingClients().size() < 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  auto clients = cam.streamSource.stream->streamingClients();
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0].pid, 4321);
  EXPECT_EQ(clients[0].signingID, "com.example.app");
  EXPECT_EQ(clients[1].pid, 777);
  EXPECT_FALSE(clients[1].signingID);
  EXPECT_EQ(startedProviders().size(), 1u);

  auto s = sample();
  for (int i = 0; i < 3; ++i) cam.streamSource.stream->sendSampleBuffer(s, 0, 5);
  // The files appear some time after the frames and nothing signals them, so the test waits before
  // reading.
  std::this_thread::sleep_for(1300ms);
  std::ifstream in(dir / "client-4321.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed) << text;
  EXPECT_EQ(parsed.value->find("frames")->asInt(), 3);
  EXPECT_EQ(parsed.value->find("width")->asInt(), 64);
  EXPECT_EQ(*parsed.value->find("pixelFormat")->asString(), "420v");
  EXPECT_TRUE(std::filesystem::exists(dir / "client-4321.png"));
  EXPECT_TRUE(std::filesystem::exists(dir / "client-777.json"));

  // Stopping detaches the clients and forgets the provider. It has to happen while cam exists,
  // because the provider calls into sources that cam owns.
  stopService();
  EXPECT_TRUE(cam.streamSource.stream->streamingClients().empty());
  EXPECT_TRUE(startedProviders().empty());
}

}  // namespace
}  // namespace plat::camhost
