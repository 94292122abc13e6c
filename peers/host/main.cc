// host: a stand-in for the host application that feeds the camera
// extension. It listens on 127.0.0.1, sends a generated moving picture as
// JPEG and/or H.264 frames, sends requests and malformed messages on cue,
// and ends with one line of compact JSON describing what it saw.
//
//   host --port N [--seconds S] [--jpeg-fps F] [--h264-fps F] [--size WxH]
//        [--snapshot FILE] [--send WHAT@SECONDS ...]
//
// WHAT: snapshot, stats, end, type17, len0, lenbig (16,777,217), len1 (a
// statistics request of length 1), short15 (a 15-byte frame body), header16
// (a frame with no picture), garbage-jpeg, garbage-h264, slices (an H.264
// frame without parameter sets), partial (half a frame, then the connection
// closes), disconnect, stopread, resumeread, pause, resume.
//
// After the last second it waits up to 2 s more for answers to snapshot and
// statistics requests still outstanding, then prints the summary.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/host/host_peer.h"
#include "peers/host/pictures.h"
#include "platform/json/json_writer.h"

namespace {

using Clock = std::chrono::steady_clock;
using pelio::peers::HostPeer;

struct Cue {
  std::string what;
  double at = 0;
  bool done = false;
};

struct Options {
  int port = -1;
  double seconds = 5;
  double jpegFps = 0;
  double h264Fps = 0;
  int width = 1280, height = 720;
  std::string snapshotFile;
  std::vector<Cue> cues;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "host: %s\nusage: host --port N [--seconds S] [--jpeg-fps F] [--h264-fps F] "
               "[--size WxH] [--snapshot FILE] [--send WHAT@SECONDS ...]\n",
               why);
  std::exit(2);
}

double number(const char* text, const char* what) {
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (!end || *end || v < 0) usage(what);
  return v;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage(("missing value after " + arg).c_str());
      return argv[++i];
    };
    if (arg == "--port") {
      double p = number(value(), "bad --port");
      if (p > 65535) usage("bad --port");
      o.port = static_cast<int>(p);
    } else if (arg == "--seconds") {
      o.seconds = number(value(), "bad --seconds");
    } else if (arg == "--jpeg-fps") {
      o.jpegFps = number(value(), "bad --jpeg-fps");
    } else if (arg == "--h264-fps") {
      o.h264Fps = number(value(), "bad --h264-fps");
    } else if (arg == "--size") {
      if (std::sscanf(value(), "%dx%d", &o.width, &o.height) != 2 || o.width < 16 ||
          o.height < 16 || o.width > 4096 || o.height > 4096) {
        usage("bad --size");
      }
    } else if (arg == "--snapshot") {
      o.snapshotFile = value();
    } else if (arg == "--send") {
      std::string cue = value();
      size_t atSign = cue.find('@');
      if (atSign == std::string::npos) usage("--send needs WHAT@SECONDS");
      o.cues.push_back({cue.substr(0, atSign), number(cue.c_str() + atSign + 1, "bad cue time")});
    } else {
      usage(("unknown argument " + arg).c_str());
    }
  }
  if (o.port < 0) usage("--port is required");
  return o;
}

uint64_t captureMicros() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   Clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  HostPeer peer(static_cast<uint16_t>(o.port));
  if (!peer.listening()) {
    std::fprintf(stderr, "host: cannot listen on 127.0.0.1:%d: %s\n", o.port, peer.error().c_str());
    return 1;
  }

  // Pictures are made before the clock starts, so sending keeps its rate.
  std::vector<plat::Bytes> jpegs, h264;
  std::vector<bool> h264Key;
  const int loop = 30;
  if (o.jpegFps > 0) {
    for (int n = 0; n < loop; ++n) {
      jpegs.push_back(pelio::peers::encodeJpeg(pelio::peers::movingPicture(o.width, o.height, n),
                                               o.width, o.height,
                                               pelio::peers::JpegForm::baseline420));
    }
  }
  if (o.h264Fps > 0) {
    pelio::peers::H264Encoder encoder(o.width, o.height, static_cast<int>(o.h264Fps + 0.5), loop);
    for (int n = 0; n < loop && encoder.ok(); ++n) {
      if (auto au = encoder.encode(pelio::peers::movingPicture(o.width, o.height, n), n == 0)) {
        h264.push_back(au->annexB);
        h264Key.push_back(au->keyframe);
      }
    }
  }

  int framesSent = 0;
  size_t snapshotsAsked = 0, statsAsked = 0;
  size_t jpegAt = 0, h264At = 0;
  size_t keyRequestsSeen = 0;
  bool paused = false;
  auto start = Clock::now();
  auto nextJpeg = start, nextH264 = start;
  auto period = [](double fps) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
  };
  plat::Bytes garbage(4000);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 131 + 7);

  while (Clock::now() - start < std::chrono::duration<double>(o.seconds)) {
    auto now = Clock::now();
    double t = std::chrono::duration<double>(now - start).count();
    for (Cue& cue : o.cues) {
      if (cue.done || cue.at > t) continue;
      cue.done = true;
      const std::string& w = cue.what;
      if (w == "snapshot") snapshotsAsked += peer.sendMessage(18);
      else if (w == "stats") statsAsked += peer.sendMessage(19);
      else if (w == "end") peer.sendMessage(20);
      else if (w == "type17") peer.sendMessage(17);
      else if (w == "len0") peer.sendRaw(std::vector<uint8_t>{0, 0, 0, 0, 19});
      else if (w == "lenbig") peer.sendRaw(std::vector<uint8_t>{0x01, 0x00, 0x00, 0x01, 16});
      else if (w == "len1") peer.sendRaw(std::vector<uint8_t>{0, 0, 0, 1, 19});
      else if (w == "short15") peer.sendMessage(16, plat::Bytes(15, 1));
      else if (w == "header16") peer.sendFrame(1, false, o.width, o.height, captureMicros(), {});
      else if (w == "garbage-jpeg") peer.sendFrame(1, false, o.width, o.height, captureMicros(), garbage);
      else if (w == "garbage-h264") peer.sendFrame(2, false, o.width, o.height, captureMicros(), garbage);
      else if (w == "slices" && h264.size() > 1) {
        peer.sendFrame(2, false, o.width, o.height, captureMicros(),
                       pelio::peers::withoutNalTypes(h264[1], {7, 8}));
      } else if (w == "partial") {
        peer.sendRaw(std::vector<uint8_t>{0, 0, 0x10, 0x00, 16, 1, 0, 5, 0});
        peer.disconnect();
      } else if (w == "disconnect") peer.disconnect();
      else if (w == "stopread") peer.setReading(false);
      else if (w == "resumeread") peer.setReading(true);
      else if (w == "pause") paused = true;
      else if (w == "resume") paused = false;
      else std::fprintf(stderr, "host: unknown cue %s ignored\n", w.c_str());
    }
    size_t keyRequests = peer.count(5);
    if (keyRequests != keyRequestsSeen) {
      keyRequestsSeen = keyRequests;
      h264At = 0;  // the loop starts with its keyframe and parameter sets
    }
    if (!paused && !jpegs.empty() && now >= nextJpeg) {
      nextJpeg += period(o.jpegFps);
      if (peer.sendFrame(1, true, o.width, o.height, captureMicros(), jpegs[jpegAt])) ++framesSent;
      jpegAt = (jpegAt + 1) % jpegs.size();
    }
    if (!paused && !h264.empty() && now >= nextH264) {
      nextH264 += period(o.h264Fps);
      if (peer.sendFrame(2, h264Key[h264At], o.width, o.height, captureMicros(), h264[h264At])) {
        ++framesSent;
      }
      h264At = (h264At + 1) % h264.size();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Answers to the last requests may still be on their way; a slow
  // extension gets two more seconds for them.
  auto until = Clock::now() + std::chrono::seconds(2);
  while ((peer.count(3) < snapshotsAsked || peer.count(4) < statsAsked) && peer.isConnected() &&
         Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  auto snapshots = peer.messages(3);
  if (!o.snapshotFile.empty() && !snapshots.empty()) {
    std::ofstream out(o.snapshotFile, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(snapshots.back().body.data()),
              static_cast<std::streamsize>(snapshots.back().body.size()));
  }
  plat::Dict summary;
  summary["connections"] = plat::Value(peer.connections());
  summary["framesSent"] = plat::Value(framesSent);
  summary["hellos"] = plat::Value(peer.count(1));
  summary["keyframeRequests"] = plat::Value(peer.count(5));
  summary["nonCanonical"] = plat::Value(peer.nonCanonicalJSON());
  summary["snapshots"] = plat::Value(snapshots.size());
  summary["lastSnapshotBytes"] = plat::Value(snapshots.empty() ? 0 : snapshots.back().body.size());
  summary["stateCount"] = plat::Value(peer.count(2));
  summary["states"] = peer.lastJSON(2).value_or(plat::Value());
  summary["stats"] = peer.lastJSON(4).value_or(plat::Value());
  summary["hello"] = peer.lastJSON(1).value_or(plat::Value());
  std::printf("%s\n", plat::json::write(plat::Value(summary)).value_or("{}").c_str());
  return 0;
}
