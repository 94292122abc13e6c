#include "peers/sender/sender_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "peers/sender/big_code.h"
#include "peers/sender/decode_worker.h"
#include "peers/sender/little_endian.h"
#include "peers/sender/sender_messages.h"
#include "peers/sender/still_buffer.h"
#include "platform/clock/clock.h"
#include "platform/media/png.h"

namespace pelio::peers {
namespace {

// Requests are a few bytes and the agent reads continuously; a write that
// makes no progress for a second means the agent has stopped reading.
constexpr timeval kWriteTimeout{1, 0};
constexpr size_t kReadChunk = 1u << 20;

uint64_t secondsToNs(double s) {
  double ns = s * 1e9;
  return ns >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(ns);
}

bool sendAll(int fd, const plat::Bytes& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

uint64_t hostNowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec) + plat::clock::kOriginNs;
}

SenderPeer::SenderPeer(SenderOptions options) : options_(std::move(options)) {
  latestToken_.fill(-1);
  if (options_.expect) expectation_.emplace(*options_.expect, options_.run);
  listen();
}

SenderPeer::~SenderPeer() {
  finishWorkers();
  removeSocketFile();
}

bool SenderPeer::listen() {
  const std::string& path = options_.socketPath;
  if (path.empty() || path.size() > kMaxSocketPath) {
    error_ = "socket path must be 1 to 103 bytes";
    return false;
  }
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    // Only a socket left by an earlier run is ours to replace.
    if (!S_ISSOCK(st.st_mode)) {
      error_ = path + " exists and is not a socket";
      return false;
    }
    if (::unlink(path.c_str()) != 0) {
      error_ = "cannot remove the stale socket " + path + ": " + std::strerror(errno);
      return false;
    }
  }
  plat::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    error_ = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error_ = "bind " + path + ": " + std::strerror(errno);
    return false;
  }
  if (::lstat(path.c_str(), &st) == 0) socketFile_ = std::pair{st.st_dev, st.st_ino};
  if (::listen(fd.get(), 1) != 0) {
    error_ = std::string("listen: ") + std::strerror(errno);
    removeSocketFile();
    return false;
  }
  listener_ = std::move(fd);
  return true;
}

void SenderPeer::removeSocketFile() {
  if (!socketFile_) return;
  struct stat st{};
  // Someone else may have put a file of their own there since.
  if (::lstat(options_.socketPath.c_str(), &st) == 0 && st.st_dev == socketFile_->first &&
      st.st_ino == socketFile_->second) {
    ::unlink(options_.socketPath.c_str());
  }
  socketFile_.reset();
}

Summary SenderPeer::run() {
  assembler_ = std::make_unique<FrameAssembler>(
      FrameAssembler::Settings{options_.pngFrame, options_.pngFile});
  sequence_.restart(std::nullopt, std::nullopt);
  if (listening() && accept()) {
    summary_.accepted = true;
    loop();
  }
  closeFrame(sequence_.finish());
  if (expectation_) {
    for (const RequestRecord& r : summary_.requests)
      if (r.answerKey == "keyAfterRequest" && !r.answered && r.stripe) expectation_->keyRequestUnanswered(*r.stripe);
    expectation_->finish(summary_.closedBy == kClosedByPeer);
    summary_.stream = expectation_->report();
  }
  summary_.partialBytesAtEnd = static_cast<int64_t>(reader_.partialBytes());
  conn_.reset();
  finishWorkers();
  return summary_;
}

bool SenderPeer::accept() {
  uint64_t deadline = hostNowNs() + secondsToNs(options_.seconds);
  for (;;) {
    uint64_t now = hostNowNs();
    if (now >= deadline) return false;
    pollfd p{listener_.get(), POLLIN, 0};
    auto waitMs = static_cast<int>(std::min<uint64_t>((deadline - now + 999'999) / 1'000'000, 1000));
    int r = ::poll(&p, 1, waitMs);
    if (r <= 0) continue;
    int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    conn_ = plat::UniqueFd(c);
    break;
  }
  acceptedNs_ = hostNowNs();
  // The agent never reconnects: nobody else may connect after it.
  listener_.reset();
  removeSocketFile();
  ::setsockopt(conn_.get(), SOL_SOCKET, SO_SNDTIMEO, &kWriteTimeout, sizeof kWriteTimeout);
  return true;
}

void SenderPeer::loop() {
  std::vector<const Cue*> cues;
  for (const Cue& c : options_.cues) cues.push_back(&c);
  std::stable_sort(cues.begin(), cues.end(), [](auto* a, auto* b) { return a->atSeconds < b->atSeconds; });
  size_t nextCue = 0;
  uint64_t deadline = acceptedNs_ + std::min(secondsToNs(options_.seconds), UINT64_MAX - acceptedNs_);
  plat::Bytes buffer(kReadChunk);

  while (!ended_) {
    uint64_t now = hostNowNs();
    while (nextCue < cues.size() && acceptedNs_ + secondsToNs(cues[nextCue]->atSeconds) <= now && !ended_) {
      fireCue(*cues[nextCue++]);
    }
    if (ended_) break;
    if (now >= deadline) {
      summary_.closedBy = kClosedByTimeout;
      break;
    }
    uint64_t wake = deadline;
    if (nextCue < cues.size()) wake = std::min(wake, acceptedNs_ + secondsToNs(cues[nextCue]->atSeconds));
    auto waitMs = static_cast<int>(std::min<uint64_t>((wake - now + 999'999) / 1'000'000, 1000));
    // While not reading, only the agent's hang-up is of interest.
    pollfd p{conn_.get(), short(reading_ ? POLLIN : POLLRDHUP), 0};
    int r = ::poll(&p, 1, waitMs);
    if (r <= 0) continue;
    if (!reading_) {
      if (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) {
        summary_.closedBy = kClosedByStopReading;
        break;
      }
      continue;
    }
    ssize_t n = ::read(conn_.get(), buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      summary_.closedBy = malformedSent_ ? kClosedByMalformed : kClosedByPeer;
      break;
    }
    summary_.linkBytes += n;
    reader_.feed(buffer.data(), size_t(n), hostNowNs());
    while (auto m = reader_.next()) handle(*m);
    if (reader_.failed()) {
      ++summary_.framingErrors;
      summary_.badMessage("message length " + std::to_string(reader_.badLength()));
      summary_.closedBy = kClosedByProtocol;
      break;
    }
  }
}

double SenderPeer::secondsSinceAccept(uint64_t ns) const {
  return ns > acceptedNs_ ? double(ns - acceptedNs_) / 1e9 : 0;
}

size_t SenderPeer::stripeCount() const {
  if (config_ && !config_->stripes.empty()) return config_->stripes.size();
  return std::max<size_t>(summary_.keyFramesByStripe.size(), 1);
}

bool SenderPeer::sendRequest(const plat::Bytes& message) {
  if (!conn_ || sendAll(conn_.get(), message)) return bool(conn_);
  ++summary_.writeErrors;
  return false;
}

void SenderPeer::record(const Cue& cue, uint8_t type, std::optional<uint8_t> stripe,
                        std::string answerKey) {
  RequestRecord r;
  r.what = cue.what;
  r.sentNs = hostNowNs();
  r.atSeconds = secondsSinceAccept(r.sentNs);
  r.type = type;
  r.stripe = stripe;
  r.answerKey = std::move(answerKey);
  summary_.requests.push_back(std::move(r));
}

void SenderPeer::fireCue(const Cue& cue) {
  auto perStripe = [&](uint8_t type, auto build, const char* answer) {
    if (cue.stripe) {
      sendRequest(build(*cue.stripe));
      record(cue, type, cue.stripe, answer);
      return;
    }
    for (size_t s = 0; s < stripeCount(); ++s) {
      sendRequest(build(uint8_t(s)));
      record(cue, type, uint8_t(s), answer);
    }
  };
  switch (cue.kind) {
    case CueKind::key:
      perStripe(kMsgKeyframe, keyframeRequest, "keyAfterRequest");
      break;
    case CueKind::refresh:
      perStripe(kMsgRefresh, refreshRequest, "refreshAfterRequest");
      break;
    case CueKind::bitrate:
      sendRequest(bitrateRequest(cue.bitsPerSecond));
      record(cue, kMsgBitrate, std::nullopt, {});
      break;
    case CueKind::ack:
      for (size_t s = 0; s < kMaxStripes; ++s) {
        if (!tokenSeen_[s] || latestToken_[s] < 0) continue;
        sendRequest(ackRequest(uint8_t(s), latestToken_[s]));
        ++summary_.acksSent;
        record(cue, kMsgAck, uint8_t(s), {});
      }
      break;
    case CueKind::stillArm:
      sendRequest(stillArmRequest(summary_.stillRevision));
      record(cue, kMsgStillArm, std::nullopt, "stillFrameAfterRequest");
      break;
    case CueKind::stillPull:
      sendRequest(stillPullRequest(summary_.stillRevision));
      record(cue, kMsgStillPull, std::nullopt, "stillFrameAfterRequest");
      break;
    case CueKind::resize:
      sendRequest(resizeRequest(cue.resize.width, cue.resize.height, cue.resize.scale, cue.resize.hz));
      record(cue, kMsgResize, std::nullopt, "configAfterRequest");
      break;
    case CueKind::malformed:
    case CueKind::malformedZero:
      sendRequest(malformedLength(cue.kind == CueKind::malformed ? kMaxRequestLength + 1 : 0));
      malformedSent_ = true;
      record(cue, 0, std::nullopt, {});
      break;
    case CueKind::close:
      record(cue, 0, std::nullopt, {});
      ::shutdown(conn_.get(), SHUT_RDWR);
      conn_.reset();
      summary_.closedBy = kClosedByClose;
      ended_ = true;
      break;
    case CueKind::stopReading:
      record(cue, 0, std::nullopt, {});
      reading_ = false;
      break;
  }
}

void SenderPeer::handle(LinkMessage& m) {
  if (expectation_) expectation_->message(m);
  const plat::Bytes& b = m.body;
  switch (m.type) {
    case kMsgStripe:
      handleStripe(m);
      break;
    case kMsgPhase:
      ++summary_.phases;
      if (b.size() == 9) summary_.lastPhase = b[0];
      else summary_.badMessage("phase message of " + std::to_string(b.size()) + " body bytes");
      break;
    case kMsgConfig:
      handleConfig(m);
      break;
    case kMsgEnd:
      ++summary_.ends;
      if (!b.empty()) summary_.badMessage("end message with a body");
      break;
    case kMsgCursor:
      handleCursor(m);
      break;
    case kMsgStillMotion:
      ++summary_.stillMotions;
      if (b.size() == 4) summary_.stillRevision = readLE<uint32_t>(b.data());
      else summary_.badMessage("still motion message of " + std::to_string(b.size()) + " body bytes");
      break;
    case kMsgStillFrame:
      handleStillFrame(m);
      break;
    default:
      ++summary_.unknownTypes;
      break;
  }
}

void SenderPeer::handleStripe(LinkMessage& m) {
  ++summary_.stripes;
  auto h = parseStripeHeader(m.body);
  if (!h) {
    ++summary_.headerErrors;
    ++summary_.headerFaults[std::string(kFaultShort)];
    return;
  }
  auto payloadBytes = static_cast<int64_t>(m.body.size() - kStripeHeaderSize);
  summary_.bytes += payloadBytes;
  auto second = static_cast<size_t>(secondsSinceAccept(m.arrivalNs));
  if (second < size_t(options_.seconds) + 2) {
    if (summary_.bytesBySecond.size() <= second) summary_.bytesBySecond.resize(second + 1, 0);
    summary_.bytesBySecond[second] += payloadBytes;
  }
  if (summary_.keyFramesByStripe.size() <= h->stripe) summary_.keyFramesByStripe.resize(h->stripe + 1, 0);
  if (h->flags & kFlagKey) {
    ++summary_.keyFrames;
    ++summary_.keyFramesByStripe[h->stripe];
  }
  if (h->flags & kFlagRefresh) ++summary_.refreshFrames;
  if (h->flags & kFlagRepeat) ++summary_.repeatFrames;
  if (h->flags & kFlagSharp) ++summary_.sharpFrames;
  if (h->flags & kFlagHEVC) ++summary_.hevc;
  latestToken_[h->stripe] = h->token;
  tokenSeen_[h->stripe] = true;

  std::vector<std::string_view> faults = headerFaults(*h);
  StripeSequence::Step step = sequence_.add(*h, m.arrivalNs);
  faults.insert(faults.end(), step.faults.begin(), step.faults.end());
  if (!faults.empty()) ++summary_.headerErrors;
  for (std::string_view f : faults) ++summary_.headerFaults[std::string(f)];
  for (const ClosedFrame& f : step.closed) closeFrame(f);
  answerRequests(*h, m.arrivalNs);
  if (options_.ackAll && h->token >= 0 && sendRequest(ackRequest(h->stripe, h->token))) ++summary_.acksSent;

  DecodeJob job;
  job.generation = sequence_.generation();
  job.header = *h;
  job.assemble = step.assemble;
  job.keepPicture = options_.pngFrame && *options_.pngFrame == h->frame;
  job.scale = config_ && config_->scale ? *config_->scale : options_.scale;
  int64_t codeRow = bigCodeRow(job.scale);
  if (config_) job.width = config_->width;
  if (config_ && h->stripe < config_->stripes.size()) {
    const StripeRows& rows = config_->stripes[h->stripe];
    job.top = rows.y;
    job.height = rows.h;
    job.readCode = codeRow >= rows.y && codeRow < rows.y + rows.h;
  } else {
    // Without a layout only the top stripe's position is known.
    job.readCode = h->stripe == 0;
  }
  job.body = std::move(m.body);
  worker(h->stripe).push(std::move(job));
}

void SenderPeer::answerRequests(const StripeHeader& h, uint64_t arrivalNs) {
  for (RequestRecord& r : summary_.requests) {
    if (r.answered || r.stripe != h.stripe || arrivalNs < r.sentNs) continue;
    bool key = (h.flags & kFlagKey) != 0;
    bool refresh = key || (h.flags & kFlagRefresh) != 0;
    if ((r.answerKey == "keyAfterRequest" && key) || (r.answerKey == "refreshAfterRequest" && refresh)) {
      r.answered = true;
      r.answerMs = double(arrivalNs - r.sentNs) / 1e6;
    }
  }
}

void SenderPeer::closeFrame(const std::optional<ClosedFrame>& frame) {
  if (frame && assembler_) assembler_->frameClosed(*frame);
}

void SenderPeer::handleConfig(const LinkMessage& m) {
  ++summary_.configs;
  std::string why;
  config_ = parseLinkConfig(m.body, &why);
  if (config_) {
    summary_.lastConfig = config_->json;
  } else {
    summary_.badMessage(why);
  }
  std::optional<size_t> stripes;
  if (config_ && !config_->stripes.empty()) stripes = config_->stripes.size();
  closeFrame(sequence_.restart(stripes, config_ ? config_->hevc : std::nullopt));
  for (RequestRecord& r : summary_.requests) {
    if (!r.answered && r.answerKey == "configAfterRequest" && m.arrivalNs >= r.sentNs) {
      r.answered = true;
      r.answerMs = double(m.arrivalNs - r.sentNs) / 1e6;
    }
  }
}

void SenderPeer::handleCursor(const LinkMessage& m) {
  ++summary_.cursors;
  const plat::Bytes& b = m.body;
  if (b.size() < 10) {
    summary_.badMessage("cursor message of " + std::to_string(b.size()) + " body bytes");
    return;
  }
  auto image = plat::media::pngDecode(b.data() + 10, b.size() - 10);
  if (!image) {
    summary_.badMessage("cursor image is not a PNG");
    return;
  }
  plat::Dict c;
  c["scale"] = plat::Value(int(readLE<uint16_t>(b.data())));
  c["hotX"] = plat::Value(readLE<int32_t>(b.data() + 2));
  c["hotY"] = plat::Value(readLE<int32_t>(b.data() + 6));
  c["width"] = plat::Value(image->width());
  c["height"] = plat::Value(image->height());
  c["pngBytes"] = plat::Value(b.size() - 10);
  summary_.lastCursor = plat::Value(std::move(c));
}

void SenderPeer::handleStillFrame(const LinkMessage& m) {
  ++summary_.stillFrames;
  const plat::Bytes& b = m.body;
  if (b.size() != 6) {
    summary_.badMessage("still frame message of " + std::to_string(b.size()) + " body bytes");
    return;
  }
  uint32_t revision = readLE<uint32_t>(b.data());
  bool ok = b[5] == 1;
  summary_.stillRevision = revision;
  for (RequestRecord& r : summary_.requests) {
    if (!r.answered && r.answerKey == "stillFrameAfterRequest" && m.arrivalNs >= r.sentNs) {
      r.answered = true;
      r.answerMs = double(m.arrivalNs - r.sentNs) / 1e6;
    }
  }
  bool read = false;
  if (ok) {
    StillRead still = readStill(options_.stillBuffer, config_ ? config_->width : 0,
                                config_ ? config_->height : 0);
    read = still.ok;
    if (still.ok) {
      ++summary_.stillsRead;
      summary_.lastStillDigest = still.digest;
    } else {
      ++summary_.stillReadErrors;
      summary_.lastStillError = still.error;
    }
  }
  // The agent holds an export, copied or not, until the sender answers for
  // its revision. Revision 0 is never exported, and an answer for it would
  // disarm the agent's still slot instead.
  if (revision != 0) sendRequest(stillResultRequest(revision, read));
}

DecodeWorker& SenderPeer::worker(uint8_t stripe) {
  if (!workers_[stripe]) workers_[stripe] = std::make_unique<DecodeWorker>(*assembler_);
  return *workers_[stripe];
}

void SenderPeer::finishWorkers() {
  for (auto& w : workers_) {
    if (!w) continue;
    w->finish();
    summary_.decodeBacklogMaxBytes =
        std::max<int64_t>(summary_.decodeBacklogMaxBytes, static_cast<int64_t>(w->maxBacklogBytes()));
    w.reset();
  }
  if (assembler_) summary_.assembled = assembler_->counts();
}

}  // namespace pelio::peers
