/*
 * Drives the camera engine from both ends: a peer plays the host and sends frames and requests
 * over a connection, while a client and a sink stand where a viewing app would and receive the
 * samples. The tests compare what went in with the pixels, timing, counters, log lines and
 * messages that came out. Work crosses threads, so they wait for a condition with a time limit, or
 * ask for statistics, whose answer shows that the messages sent before it have been dealt with.
 * Luma probes tell the card, a live picture and black bars apart.
 */
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>

#include "camera/log.h"
#include "platform/clock/clock.h"
#include "platform/core/knob.h"
#include "platform/media/jpeg.h"
#include "tests/camera/session_fixture.h"

namespace pelio::camera::test {
namespace {

// The messages are read without waiting, so this relies on the fixture's set-up having already
// brought in both.
TEST_F(CameraSession, HelloThenStateOnConnect) {
  auto all = host.allMessages();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0].type, Wire::hello);
  EXPECT_EQ(all[1].type, Wire::state);
  // Bodies are compared as exact text, so key order and spacing count too. The pid and uid are
  // this process's own, because the engine runs inside the test.
  EXPECT_EQ(std::string(all[0].body.begin(), all[0].body.end()),
            R"({"build":"?","pid":)" + std::to_string(::getpid()) + R"(,"proto":1,"role":"extension","uid":)" +
                std::to_string(::getuid()) + "}");
  EXPECT_EQ(std::string(all[1].body.begin(), all[1].body.end()),
            R"({"clients":[],"formatIndex":0,"fps":30,"height":720,"streaming":false,"width":1280})");
  EXPECT_EQ(host.nonCanonicalJSON(), 0u);
}

TEST_F(CameraSession, StreamingShowsTheCardAt30HzAndReportsTheClient) {
  startStreaming();
  // Three states in all: one from the connect, then these two.
  ASSERT_TRUE(host.waitForCount(Wire::state, 3, 2000ms));  // clients, then streaming
  auto state = host.lastJSON(Wire::state);
  ASSERT_TRUE(state);
  EXPECT_EQ(*state->find("streaming")->asBool(), true);
  const plat::Array* clients = state->find("clients")->asArray();
  ASSERT_EQ(clients->size(), 1u);
  EXPECT_EQ(*(*clients)[0].find("app")->asString(), "com.example.viewer");
  EXPECT_EQ((*clients)[0].find("pid")->asInt(), 4242);

  uint64_t from = plat::clock::ticksToNs(plat::clock::now());
  std::this_thread::sleep_for(1000ms);
  // One second at 30 Hz should give about 30 samples; 25 to 33 leaves room for a busy machine and
  // for ticks at either end of the window.
  uint64_t n = sink().countBetween(from, from + 1'000'000'000);
  EXPECT_GE(n, 25u);
  EXPECT_LE(n, 33u);
  auto last = sink().last();
  EXPECT_EQ(last->pixelFormat, plat::media::kPixelFormat420v);
  EXPECT_EQ(last->width, 1280u);
  EXPECT_EQ(last->height, 720u);
  EXPECT_EQ(last->duration, plat::clock::TimeValue::make(1, 30));
  EXPECT_NEAR(lumaAt(sink().lastSample(), 10, 10), kCardCornerLuma, 3);
  // lumaAt counts rows from the top, while the card is laid out upward: the lens centre at y 388.8
  // becomes row 331.
  EXPECT_GT(lumaAt(sink().lastSample(), 640, 720 - 389), 200);  // the lens
  auto stats = askStats();
  EXPECT_GE(intOf(stats, "sentCard"), 25);
  EXPECT_EQ(intOf(stats, "sentLive"), 0);
}

TEST_F(CameraSession, JpegFrameIsShownWithinATickAndLetterboxed) {
  startStreaming();
  std::atomic<uint64_t> liveAtNs{0};
  // Set before the frame is sent, so its decode cannot be missed. The time is atomic because the
  // observer may run on another thread than this one.
  engine().setDecodeObserver([&](const Engine::DecodeSample&) {
    liveAtNs = plat::clock::ticksToNs(plat::clock::now());
  });
  ASSERT_TRUE(host.sendFrame(Wire::codecMJPEG, true, 640, 640, 1, greyJpeg(640, 640, 128)));
  ASSERT_TRUE(waitForPicture([](const auto& s) { return std::abs(lumaAt(s, 640, 360) - videoLuma(128)) <= 3; }));
  auto last = sink().last();
  // Once decoded, the picture goes out at once or on the next tick.
  ASSERT_NE(liveAtNs.load(), 0u);
  // A tick lasts 33.3 ms, so 40 ms is one tick and some slack. The times are unsigned: a sample
  // received before the decode would wrap to a huge difference and fail as well.
  EXPECT_LT(last->receivedNs - liveAtNs.load(), 40'000'000u);
  // A square picture in a 16:9 format: black bars left and right.
  EXPECT_EQ(lumaAt(sink().lastSample(), 100, 360), 16);
  // Even at the full 720 lines the square spans only x 280 to 1000, so x 100 and 1180 both lie in
  // the bars. 16 is black in video range.
  EXPECT_EQ(lumaAt(sink().lastSample(), 1180, 360), 16);
  auto stats = askStats();
  EXPECT_EQ(intOf(stats, "decoded"), 1);
  EXPECT_EQ(*stats.find("decoder")->asString(), "VideoToolbox");
  EXPECT_EQ(*stats.find("live")->asBool(), true);
  EXPECT_GE(*stats.find("lastDecodeMs")->asNumber(), 0.0);

  // A 4:4:4 file takes the image decoder's 'BGRA' path and is shown alike.
  plat::Bytes rgb(1280 * 720 * 3, 60);
  ASSERT_TRUE(host.sendFrame(Wire::codecMJPEG, true, 1280, 720, 2,
                             peers::encodeJpeg(rgb, 1280, 720, peers::JpegForm::s444, 90)));
  ASSERT_TRUE(waitForPicture([](const auto& s) { return std::abs(lumaAt(s, 10, 10) - videoLuma(60)) <= 3; }));
  EXPECT_EQ(*askStats().find("decoder")->asString(), "ImageIO");
}

TEST_F(CameraSession, H264IsShownInTheSelectedFormat) {
  startStreaming();
  ASSERT_TRUE(client->selectFormat(1));
  EXPECT_EQ(client->activeFormatIndex(), 1);
  // The switch takes effect on the engine's side, so the first sample of the new width is awaited
  // before the state is read.
  ASSERT_TRUE(waitForPicture([](const auto& s) { return s && s->imageBuffer()->width() == 1920; }));
  auto state = host.lastJSON(Wire::state);
  EXPECT_EQ(state->find("formatIndex")->asInt(), 1);
  EXPECT_EQ(state->find("width")->asInt(), 1920);
  EXPECT_EQ(state->find("height")->asInt(), 1080);

  peers::H264Encoder encoder(1280, 720, 30, 30);
  plat::Bytes grey(1280 * 720 * 3, 128);
  auto key = encoder.encode(grey, true);
  ASSERT_TRUE(key);
  ASSERT_TRUE(host.sendFrame(Wire::codecH264, true, 1280, 720, 1, key->annexB));
  ASSERT_TRUE(waitForPicture([](const auto& s) {
    // Full-range grey 128 becomes 16 + 128 * 219 / 255, about 126, in video range. The tolerance
    // is 6, wider than for the JPEG pictures, as H.264 coding and scaling both shift values. The
    // width is checked as well, so a sample in the old format cannot pass.
    return s && s->imageBuffer()->width() == 1920 && std::abs(lumaAt(s, 960, 540) - 126) <= 6;
  }, 1000ms));
  EXPECT_EQ(sink().last()->height, 1080u);
  auto stats = askStats();
  EXPECT_EQ(intOf(stats, "decoded"), 1);
  EXPECT_EQ(intOf(stats, "decodeErrors"), 0);
}

TEST_F(CameraSession, FormatChangeDropsTheLivePictureUntilTheNextFrame) {
  startStreaming();
  plat::Bytes jpeg = greyJpeg(1280, 720, 200);
  ASSERT_TRUE(host.sendFrame(Wire::codecMJPEG, true, 1280, 720, 1, jpeg));
  ASSERT_TRUE(waitForPicture([](const auto& s) { return std::abs(lumaAt(s, 10, 10) - videoLuma(200)) <= 3; }));
  ASSERT_TRUE(client->selectFormat(1));
  ASSERT_TRUE(waitForPicture([](const auto& s) { return s && s->imageBuffer()->width() == 1920; }));
  // The very first sample in the new format must be the card already, not the old picture scaled
  // up.
  EXPECT_NEAR(lumaAt(sink().lastSample(), 10, 10), kCardCornerLuma, 3);
  // 150 ms spans more than four ticks, and also the 100 ms after which a held live picture is sent
  // again, so an old picture still in use would show up here.
  std::this_thread::sleep_for(150ms);
  EXPECT_NEAR(lumaAt(sink().lastSample(), 10, 10), kCardCornerLuma, 3);
  // The same JPEG is accepted again and now comes out at the new size: the change dropped the
  // picture, not the ability to show one.
  ASSERT_TRUE(host.sendFrame(Wire::codecMJPEG, true, 1280, 720, 2, jpeg));
  ASSERT_TRUE(waitForPicture([](const auto& s) {
    return s && s->imageBuffer()->width() == 1920 && std::abs(lumaAt(s, 10, 10) - videoLuma(200)) <= 3;
  }));
}

TEST_F(CameraSession, CardReturnsWhenTheLivePictureIs1500msOld) {
  // Host time stands still from here and moves only when the test says; the
  // 30 Hz timer keeps real time, so every tick sees the age the test set.
  plat::clock::ManualTime frozen;
  startStreaming();
  // The clock is already frozen when the frame arrives, so the picture's age stays at 0 until the
  // first advance.
  ASSERT_TRUE(host.sendFrame(Wire::codecMJPEG, true, 1280, 720, 1, greyJpeg(1280, 720, 200)));
  auto isLive = [](const auto& s) { return std::abs(lumaAt(s, 10, 10) - videoLuma(200)) <= 3; };
  auto isCard = [](const auto& s) { return std::abs(lumaAt(s, 10, 10) - kCardCornerLuma) <= 3; };
  ASSERT_TRUE(waitForPicture(isLive));
  // With time frozen the picture never gets old enough to be resent, so both counts hold still
  // until the clock is moved.
  int64_t liveSent = intOf(askStats(), "sentLive");
  uint64_t samples = sink().count();
  // 1499 ms: still live, and resent since the last send is 100 ms old or more.
  plat::clock::advance(1'499'000'000);
  auto stats = askStats();
  EXPECT_EQ(*stats.find("live")->asBool(), true);
  ASSERT_TRUE(sink().waitFor(samples + 1, 1000ms));
  EXPECT_TRUE(isLive(sink().lastSample()));
  // One resend and no more: after it the clock stands still again, so the 100 ms to the next one
  // never pass, however many ticks the timer makes.
  EXPECT_EQ(intOf(askStats(), "sentLive"), liveSent + 1);
  // 1500 ms: the card replaces it on the next tick.
  plat::clock::advance(1'000'000);
  ASSERT_TRUE(waitForPicture(isCard, 500ms));
  stats = askStats();
  EXPECT_EQ(*stats.find("live")->asBool(), false);
  // The tick at 1500 ms sent a card, so the live count stays where the resend at 1499 ms left it.
  // The limit itself already counts as too old.
  EXPECT_EQ(intOf(stats, "sentLive"), liveSent + 1);
  // The stale picture is still stored, but a snapshot shows the card.
  auto image = plat::media::jpegDecode(askSnapshot());
  ASSERT_TRUE(image);
  EXPECT_NEAR(image->row(5)[2], 36, 6);
}

// Every line goes to the extension's subsystem under the category of the
// part that writes it, events at info level and failures at error level.
TEST_F(CameraSession, LogLinesCarryTheirCategoryAndLevel) {
  // Capture starts before streaming does, so that the start lines are caught. The first connection
  // was made earlier, so the "connected" line looked for below comes from the reconnect.
  plat::oslog::CaptureSink log;
  startStreaming();
  ASSERT_TRUE(host.sendFrame(Wire::codecMJPEG, true, 320, 180, 1, greyJpeg(320, 180, 90)));
  host.sendMessage(17);
  // Waiting for the answer lets the frame and the unknown message be handled, and their lines
  // written, before the connection is cut.
  askStats();
  host.disconnect();
  // The hello follows the feed's "connected" line.
  ASSERT_TRUE(host.waitForCount(Wire::hello, 2, 2500ms));
  struct Line {
    const char* text;
    const char* category;
    plat::oslog::Level level;
  };
  const Line lines[] = {
      {"start requested by com.example.viewer (pid 4242)", "provider", plat::oslog::Level::info},
      {"streaming clients: com.example.viewer", "engine", plat::oslog::Level::info},
      {"stream started: 1280x720", "engine", plat::oslog::Level::info},
      {"MJPEG 4:2:0: VideoToolbox", "decoder", plat::oslog::Level::info},
      {"unknown message type 17", "engine", plat::oslog::Level::error},
      {"host connection closed", "feed", plat::oslog::Level::info},
      {"connected to the host", "feed", plat::oslog::Level::info},
  };
  auto entries = log.entries();
  for (const Line& line : lines) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const plat::oslog::Entry& e) { return e.text == line.text; });
    // Stops the test here when a line is missing, since the checks below read through the
    // iterator.
    ASSERT_NE(it, entries.end()) << line.text;
    EXPECT_EQ(it->subsystem, kLogSubsystem) << line.text;
    EXPECT_EQ(it->category, line.category) << line.text;
    EXPECT_EQ(it->level, line.level) << line.text;
  }
}

// A state message goes out only when streaming, the format or the clients
// really change.
TEST_F(CameraSession, StateIsSentOnlyForChanges) {
  struct Step {
    const char* what;
    std::function<void(Engine&)> act;
    size_t states;  // state messages received since the connect
  };
  // The counts are running totals that include the one state sent on connect: start makes it 2, a
  // second start leaves it at 2, format 1 makes it 3. The indices 5 and -1 are not taken, and the
  // end of the test confirms that format 1 is still selected. The order of the steps therefore
  // matters.
  const Step steps[] = {
      {"start", [](Engine& e) { e.start(); }, 2},
      {"start again", [](Engine& e) { e.start(); }, 2},
      {"format 1", [](Engine& e) { e.setFormat(1); }, 3},
      {"format 1 again", [](Engine& e) { e.setFormat(1); }, 3},
      {"format 5", [](Engine& e) { e.setFormat(5); }, 3},
      {"format -1", [](Engine& e) { e.setFormat(-1); }, 3},
      {"stop", [](Engine& e) { e.stop(); }, 4},
      {"stop again", [](Engine& e) { e.stop(); }, 4},
      {"no clients", [](Engine& e) { e.clientsChanged({}); }, 5},
  };
  for (const Step& step : steps) {
    // The engine is called directly and not through the client, so no client change adds a state
    // message of its own.
    step.act(engine());
    engine().statistics();  // the posted work has run and written its message
    EXPECT_TRUE(host.waitForCount(Wire::state, step.states, 1000ms)) << step.what;
    // The wait above ends as soon as the count is reached and would not notice a surplus message.
    // The pause gives one time to arrive before the exact comparison.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(host.count(Wire::state), step.states) << step.what;
  }
  auto state = host.lastJSON(Wire::state);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->find("formatIndex")->asInt(), 1);
  EXPECT_EQ(*state->find("streaming")->asBool(), false);
}

// Frames that cannot give a picture: each is counted; only a real decode
// failure is logged and kept as the last error, and only an H.264 one asks
// for a keyframe.
TEST_F(CameraSession, FramesWithoutAPictureAreCountedAndExplained) {
  plat::oslog::CaptureSink log;
  struct Step {
    const char* what;
    plat::Bytes body;
    const char* lastError;
    size_t keyframeRequests;
  };
  // Encodes a frame header with no picture data after it, so the decoder for that codec gets an
  // empty input.
  auto frame = [](uint8_t codec) { return FrameHeader{codec, true, 1280, 720, 1}.encode(); };
  // The steps build on each other. The last error is replaced by each explained failure, and the
  // second H.264 failure leaves the keyframe requests at 1 because it belongs to the same run of
  // failures as the first.
  const Step steps[] = {
      {"15-byte body", plat::Bytes(15, 1), "", 0},
      {"JPEG header alone", frame(Wire::codecMJPEG), FrameDecoder::kImageFailure, 0},
      {"codec 3", frame(3), "unknown codec 3", 0},
      {"H.264 header alone", frame(Wire::codecH264), "waiting for SPS/PPS and a keyframe", 1},
      {"H.264 again", frame(Wire::codecH264), "waiting for SPS/PPS and a keyframe", 1},
  };
  int64_t n = 0;
  for (const Step& step : steps) {
    ASSERT_TRUE(host.sendMessage(Wire::frame, step.body)) << step.what;
    auto stats = askStats();
    ++n;
    // A frame that fails still counts as received, so both counters rise by one with each step.
    EXPECT_EQ(intOf(stats, "received"), n) << step.what;
    EXPECT_EQ(intOf(stats, "decodeErrors"), n) << step.what;
    EXPECT_EQ(*stats.find("lastError")->asString(), step.lastError) << step.what;
    EXPECT_EQ(host.count(Wire::keyframeReq), step.keyframeRequests) << step.what;
  }
  // The number in a log line counts received frames from 1, so frame 1 is the 15-byte body:
  // counted as an error, but not logged.
  EXPECT_EQ(log.countContaining("frame 1:"), 0u);
  EXPECT_EQ(log.count("frame 2: ImageIO could not decode the JPEG"), 1u);
  EXPECT_EQ(log.count("frame 3: unknown codec 3"), 1u);
  // Both H.264 steps failed for this reason, yet only the first one wrote a line.
  EXPECT_EQ(log.countContaining("waiting for SPS/PPS"), 1u);
}

TEST_F(CameraSession, JpegBeyondTheWaitingLimitIsDroppedButH264IsNot) {
  plat::Bytes jpeg = greyJpeg(320, 180, 90);
  // Holds the engine queue until every frame sent has been admitted or
  // dropped on the feed thread.
  auto holdWhile = [this](const std::function<void()>& send) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Taken anew in each hold, so the second one waits for its own ten frames and not for those of
    // the first.
    int64_t before = engine().arrivals();
    // Must be queued before anything is sent: the engine queue then stands still behind this block
    // and the frames pile up as waiting work.
    engine().queue().async([released] { released.wait(); });
    send();
    // The time limit keeps a lost frame from hanging the test: the queue is released in any case
    // and the counts checked afterwards show what is missing.
    auto until = std::chrono::steady_clock::now() + 3000ms;
    while (engine().arrivals() < before + 10 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(2ms);
    }
    release.set_value();
  };
  holdWhile([&] {
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(host.sendFrame(Wire::codecMJPEG, true, 320, 180, i, jpeg));
  });
  auto stats = askStats();
  // Ten JPEG frames met a queue that could not move: four were let in to wait and the other six
  // dropped. The four were decoded once the queue was released.
  EXPECT_EQ(intOf(stats, "received"), 4);
  EXPECT_EQ(intOf(stats, "dropped"), 6);
  EXPECT_EQ(intOf(stats, "decoded"), 4);

  // H.264 has its own, deeper bound (engine_hostile_host_test.cc): ten
  // frames are all admitted.
  static_assert(Engine::kWaitingFrames >= 10);
  peers::H264Encoder encoder(320, 180, 30, 30);
  std::vector<plat::Bytes> units;
  for (int n = 0; n < 10; ++n) units.push_back(encoder.encode(peers::movingPicture(320, 180, n), n == 0)->annexB);
  holdWhile([&] {
    // The keyframe flag is set for the first unit only, matching how the units were encoded above.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(host.sendFrame(Wire::codecH264, i == 0, 320, 180, i, units[i]));
  });
  stats = askStats();
  // The totals carry on from the JPEG part: 4 + 10 received, and still the 6 dropped before.
  EXPECT_EQ(intOf(stats, "received"), 14);
  EXPECT_EQ(intOf(stats, "dropped"), 6);
  EXPECT_EQ(intOf(stats, "decodeErrors"), 0);
}

TEST_F(CameraSession, OneKeyframeRequestPerRunOfFailedH264Decodes) {
  plat::oslog::CaptureSink log;
  peers::H264Encoder encoder(320, 180, 30, 30);
  std::vector<plat::Bytes> units;
  for (int n = 0; n < 4; ++n) units.push_back(encoder.encode(peers::movingPicture(320, 180, n), n == 0)->annexB);
  // units[1] depends on the keyframe in units[0], which has not been sent, so all five attempts
  // fail for the same reason.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(host.sendFrame(Wire::codecH264, false, 320, 180, i, units[1]));
  auto stats = askStats();
  EXPECT_EQ(intOf(stats, "decodeErrors"), 5);
  // An assertion, because the next line takes the first element of the list.
  ASSERT_EQ(host.count(Wire::keyframeReq), 1u);
  plat::Bytes request = host.messages(Wire::keyframeReq)[0].body;
  // In the message the slash is written as \/, which JSON allows; the log lines below carry it
  // plain.
  EXPECT_EQ(std::string(request.begin(), request.end()),
            R"({"reason":"waiting for SPS\/PPS and a keyframe"})");
  EXPECT_EQ(log.count("frame 1: waiting for SPS/PPS and a keyframe"), 1u);
  EXPECT_EQ(log.countContaining("waiting for SPS/PPS"), 1u);

  // A JPEG failure asks for nothing and keeps the flag as it was.
  ASSERT_TRUE(host.sendFrame(Wire::codecMJPEG, false, 320, 180, 9, plat::Bytes(100, 3)));
  askStats();
  EXPECT_EQ(host.count(Wire::keyframeReq), 1u);

  // A success re-arms the request.
  ASSERT_TRUE(host.sendFrame(Wire::codecH264, true, 320, 180, 10, units[0]));
  // Bytes that are no valid frame, sent after a good keyframe: the failure starts a new run and so
  // brings the second request.
  ASSERT_TRUE(host.sendFrame(Wire::codecH264, false, 320, 180, 11, plat::Bytes(64, 0x41)));
  ASSERT_TRUE(host.waitForCount(Wire::keyframeReq, 2, 2000ms));
  stats = askStats();
  EXPECT_EQ(intOf(stats, "decoded"), 1);
  // Checked again after the statistics answer, so a third request caused by the same failure would
  // be seen.
  EXPECT_EQ(host.count(Wire::keyframeReq), 2u);
}

TEST_F(CameraSession, SnapshotAndStatisticsAnswers) {
  // Before any frame has come the text fields are empty and the decode time is 0, not absent.
  auto stats = askStats();
  EXPECT_EQ(*stats.find("decoder")->asString(), "");
  EXPECT_EQ(*stats.find("lastError")->asString(), "");
  EXPECT_EQ(stats.find("lastDecodeMs")->asNumber(), 0.0);
  EXPECT_EQ(*stats.find("streaming")->asBool(), false);

  auto snapshot = [this] { return askSnapshot(); };
  // No live picture: the card at the selected size.
  plat::Bytes card = snapshot();
  auto info = plat::media::jpegInfo(card.data(), card.size());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 1280u);
  EXPECT_EQ(info->height, 720u);
  auto image = plat::media::jpegDecode(card);
  ASSERT_TRUE(image);
  EXPECT_NEAR(image->row(5)[2], 36, 6);  // the card's background, red

  // Nothing is streaming in this test, yet the frame is decoded and kept, and the snapshot shows
  // it.
  ASSERT_TRUE(host.sendFrame(Wire::codecMJPEG, true, 1280, 720, 1, greyJpeg(1280, 720, 220)));
  askStats();
  image = plat::media::jpegDecode(snapshot());
  ASSERT_TRUE(image);
  EXPECT_NEAR(image->row(5)[2], 220, 6);

  // After the host's end message the card is back.
  host.sendMessage(Wire::end);
  image = plat::media::jpegDecode(snapshot());
  ASSERT_TRUE(image);
  EXPECT_NEAR(image->row(5)[2], 36, 6);

  // An encoding that fails still answers, with the empty body.
  plat::knob::set("media.jpeg.finalizeFails", "1", 1);
  EXPECT_TRUE(snapshot().empty());
}

TEST_F(CameraSession, ReconnectsAfterTheHostGoesAwayAndComesBack) {
  startStreaming();
  ASSERT_TRUE(host.sendFrame(Wire::codecMJPEG, true, 1280, 720, 1, greyJpeg(1280, 720, 200)));
  ASSERT_TRUE(waitForPicture([](const auto& s) { return std::abs(lumaAt(s, 10, 10) - videoLuma(200)) <= 3; }));
  // Listening stops before the connection is cut; the other way round, the engine could reconnect
  // in between and the count below would already be 2.
  host.stopListening();
  host.disconnect();
  // The live picture goes with the connection; the card follows at once.
  ASSERT_TRUE(waitForPicture([](const auto& s) { return std::abs(lumaAt(s, 10, 10) - kCardCornerLuma) <= 3; }, 500ms));
  // Leaves the engine over a second without a host to connect to. The count must stay at 1 until
  // listening resumes.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(host.connections(), 1);
  ASSERT_TRUE(host.resumeListening());
  ASSERT_TRUE(host.waitForConnections(2, 2500ms));
  ASSERT_TRUE(host.waitForCount(Wire::hello, 2, 1000ms));
  // Three states came over the first connection: connect, clients, streaming. The fourth is the
  // one that opens the second connection, and it still reports streaming, so the loss of the host
  // did not stop the stream.
  ASSERT_TRUE(host.waitForCount(Wire::state, 4, 1000ms));
  auto state = host.lastJSON(Wire::state);
  EXPECT_EQ(*state->find("streaming")->asBool(), true);
}

TEST_F(CameraSession, MalformedHostInputNeverStopsTheOutput) {
  plat::oslog::CaptureSink log;
  startStreaming();
  plat::Bytes garbage(5000);
  // The pattern 1, 32, 63 and so on, cut to a byte, is the same on each run, so a failure can be
  // repeated.
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 31 + 1);
  plat::Bytes giantJpeg = greyJpeg(64, 64, 10);
  // Starts after the two-byte start marker and looks for the baseline frame header, FF C0. Its
  // height and width are the four bytes at offsets 5 to 8, so the file now declares 65535x65535
  // with data for 64x64. The bound i + 9 keeps the last write inside the buffer.
  for (size_t i = 2; i + 9 < giantJpeg.size(); ++i) {
    if (giantJpeg[i] == 0xFF && giantJpeg[i + 1] == 0xC0) {
      giantJpeg[i + 5] = giantJpeg[i + 6] = giantJpeg[i + 7] = giantJpeg[i + 8] = 0xFF;
      break;
    }
  }
  plat::Bytes giantSps = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0x8C, 0x8D, 0x40, 0xFF, 0xFF,
                          0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 1, 0x65, 0x88, 0x84};
  auto sendAll = [&] {
    host.sendMessage(17);
    // Raw messages are a four-byte big-endian length and a type byte. The length counts the type,
    // so 1 means a message without a body.
    host.sendRaw(plat::Bytes{0, 0, 0, 1, Wire::snapshotReq});
    host.sendRaw(plat::Bytes{0, 0, 0, 1, Wire::statsReq});
    host.sendRaw(plat::Bytes{0, 0, 0, 1, Wire::frame});
    host.sendMessage(Wire::frame, plat::Bytes(15, 1));
    host.sendFrame(Wire::codecMJPEG, true, 1280, 720, 0, {});
    host.sendFrame(Wire::codecMJPEG, true, 65535, 65535, 0, garbage);
    host.sendFrame(Wire::codecMJPEG, true, 0, 0, 0, giantJpeg);
    host.sendFrame(Wire::codecH264, true, 1280, 720, 0, garbage);
    host.sendFrame(Wire::codecH264, true, 1280, 720, 0, giantSps);
    host.sendFrame(7, true, 1280, 720, 0, garbage);
    host.sendRaw(plat::Bytes{0, 0, 0, 1, Wire::end});
  };
  auto rateHolds = [&](const char* when) {
    uint64_t from = plat::clock::ticksToNs(plat::clock::now());
    std::this_thread::sleep_for(500ms);
    // Half a second at 30 Hz is 15 samples; 12 allows for three lost ticks.
    EXPECT_GE(sink().countBetween(from, from + 500'000'000), 12u) << when;
  };
  sendAll();
  // The snapshot's encoding holds the engine queue for a moment by design;
  // the rate is measured once it has been answered.
  ASSERT_TRUE(host.waitForCount(Wire::snapshot, 1, 2000ms));
  rateHolds("after bad messages");
  EXPECT_EQ(log.count("unknown message type 17"), 1u);
  auto stats = askStats();
  // sendAll sends eight frame messages, none with a usable picture, and at least seven must be
  // counted as decode errors.
  EXPECT_GE(intOf(stats, "decodeErrors"), 7);

  // Lengths that end the connection, then a partial message and a close.
  host.sendRaw(plat::Bytes{0, 0, 0, 0, Wire::statsReq});
  // Measured before waiting for the new connection, so the window takes in the time when the
  // engine is closing and reconnecting.
  rateHolds("after length 0");
  ASSERT_TRUE(host.waitForConnections(2, 2000ms));
  // 0x01000001 is 16777217, one more than the length used in the partial message below, and enough
  // to have the connection closed.
  host.sendRaw(plat::Bytes{0x01, 0x00, 0x00, 0x01, Wire::frame});
  rateHolds("after length 16777217");
  ASSERT_TRUE(host.waitForConnections(3, 2000ms));
  // A huge declared size with only a little of it ever sent.
  host.sendRaw(plat::Bytes{0x01, 0x00, 0x00, 0x00, Wire::frame, 1, 0, 5, 0});
  host.disconnect();
  rateHolds("after a partial huge message");
  ASSERT_TRUE(host.waitForConnections(4, 2000ms));
  EXPECT_EQ(log.count("bad message length 0: closing"), 1u);
  EXPECT_EQ(log.count("bad message length 16777217: closing"), 1u);
  EXPECT_EQ(intOf(askStats(), "streaming"), -1);  // a boolean, and an answer at all
}

}  // namespace
}  // namespace pelio::camera::test
