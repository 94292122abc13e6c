/*
 * Splits one total bitrate over a compression session per stripe and turns the requests gathered
 * for each stripe into options for its next frame. create() checks the layout, then builds and
 * configures the sessions in stripe order, so one index means the same stripe in the session, rate
 * and request lists. A rate change copies the session list under sessionsLock_, works out the
 * numbers under lock_ and writes the properties with neither held; the two locks are never nested.
 * Requests wait under lock_ until takeOptions() consumes them. finish() empties the session list,
 * after which rate calls still update the numbers but reach no session.
 */
#include "stream/stripe_encoders.h"

#include <cassert>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

#include "agent/json_output.h"
#include "agent/log.h"
#include "stream/stripe_flags.h"

namespace pelio {

namespace media = plat::media;

namespace {

constexpr double kMinBitrate = 1'000'000;
constexpr double kMaxBitrate = 1'000'000'000;

// Both ends count: 1'000'000 passes and 999'999 does not. create() and setBitrate() both apply
// this test, so totalBitrate_ is finite and within the range at all times.
bool acceptedBitrate(double b) { return std::isfinite(b) && b >= kMinBitrate && b <= kMaxBitrate; }

// Whole bits per second, halves away from zero; non-finite values stay as
// they are (only an absurd sharpening factor makes one).
double wholeRate(double b) { return std::round(b); }

// The sum of the stripe heights, or -1 when it would not fit (the layout
// check then refuses it).
int64_t heightSum(const std::vector<StripeSpec>& stripes) {
  int64_t sum = 0;
  for (const StripeSpec& s : stripes) {
    // The builtin returns true on overflow, so a wrapped sum is never used. An empty list gives 0,
    // which the layout check refuses just like -1, because a height must be at least 1.
    if (__builtin_add_overflow(sum, s.h, &sum)) return -1;
  }
  return sum;
}

using SessionPair = std::pair<media::CompressionSessionRef, double>;

}  // namespace

// The status is looked at before the value, so "nil" means the copy succeeded but held nothing.
// create() puts these texts in its report rows, where an unreadable property shows up without
// failing the creation.
std::string readBack(std::string_view key, const media::CompressionSession& session) {
  media::PropertyValue v = session.copyProperty(key);
  if (v.status != plat::kStatusOK) return "err " + std::to_string(v.status);
  if (!v.value) return "nil";
  return v.value->description();
}

plat::Array StripeEncoders::limits(double bitrate) {
  // Bits become bytes and the fraction is dropped: 20'000'000 gives 3'750'000, and 1'000'001 gives
  // 187'500 rather than 187'500.1875.
  double bytes = std::trunc(bitrate * 1.5 / 8);
  int64_t whole = 0;
  // 2^63 is exactly representable; anything at or past it does not fit.
  constexpr double kTop = 9223372036854775808.0;
  // NaN has to be caught first: it compares false with everything, so it would fall through to the
  // cast below, and casting a double that int64 cannot hold is undefined behaviour.
  if (std::isnan(bytes)) {
    whole = 0;
  } else if (bytes >= kTop) {
    whole = std::numeric_limits<int64_t>::max();
  } else if (bytes < -kTop) {
    // The comparison is strict because -2^63 itself fits int64, while +2^63 does not.
    whole = std::numeric_limits<int64_t>::min();
  } else {
    whole = static_cast<int64_t>(bytes);
  }
  return plat::Array{plat::Value(whole), plat::Value(1.0)};
}

// Members are initialised in the order they are declared, so stripes_ is already filled when
// acks_, wantRefresh_ and wantKey_ take their size from it. They must stay declared after it; the
// parameter has been moved from by then. The session and rate lists start empty and are filled by
// create().
StripeEncoders::StripeEncoders(Key, bool hevc, std::vector<StripeSpec> stripes, double totalBitrate,
                               bool dataRateLimits)
    : hevc_(hevc),
      stripes_(std::move(stripes)),
      dataRateLimits_(dataRateLimits),
      totalBitrate_(totalBitrate),
      acks_(stripes_.size()),
      wantRefresh_(stripes_.size(), false),
      wantKey_(stripes_.size(), false) {
  // Weights start as each stripe's share of the height: 544 and 536 rows of 1080 give about 0.504
  // and 0.496. create() has checked the layout by now, so the sum is positive.
  double sum = static_cast<double>(heightSum(stripes_));
  for (const StripeSpec& s : stripes_) weights_.push_back(static_cast<double>(s.h) / sum);
}

std::shared_ptr<StripeEncoders> StripeEncoders::create(const std::string& codec, int64_t width,
                                                       std::vector<StripeSpec> stripes,
                                                       double totalBitrate, double expectedFps,
                                                       int64_t maxKeyInterval, bool dataRateLimits,
                                                       bool chroma444) {
  // Taken before the stripes are moved into the object; the rate split below needs it again.
  const int64_t sum = heightSum(stripes);
  if (!validStripeLayout(width, sum, stripes) || !acceptedBitrate(totalBitrate)) return nullptr;
  const bool hevc = codec == "hevc";
  auto enc = std::make_shared<StripeEncoders>(Key{}, hevc, std::move(stripes), totalBitrate,
                                              dataRateLimits);
  const media::FourCC codecType = hevc ? media::kCodecHEVC : media::kCodecH264;
  const media::EncoderSpecification spec{.requireHardware = true, .lowLatency = true};

  // No lock needed: nobody else sees the object before it is returned.
  for (const StripeSpec& stripe : enc->stripes_) {
    // validStripeLayout keeps both sides within 16384, so they fit int32.
    media::CompressionSessionResult made = media::CompressionSession::create(
        static_cast<int32_t>(width), static_cast<int32_t>(stripe.h), codecType, spec);
    // The sessions of earlier stripes are already in the list, so invalidateAll() ends them; this
    // stripe has none to end.
    if (!made) {
      log(std::string(kStripeSessionCreateFailed) + std::to_string(made.status));
      enc->invalidateAll();
      return nullptr;
    }
    media::CompressionSession& session = *made.session;
    // The stripe's share by height, as a whole number: 20'000'000 over 544 and 536 rows gives
    // 10'074'074 and 9'925'926.
    const double bitrate =
        wholeRate(totalBitrate * static_cast<double>(stripe.h) / static_cast<double>(sum));

    plat::Dict statuses;
    // Records each property's status under its key for the report row and also returns it. Results
    // that are not kept in a variable are only reported and do not decide whether the session is
    // accepted.
    auto set = [&](std::string_view key, const plat::Value& value) {
      plat::Status status = session.setProperty(key, value);
      statuses[std::string(key)] = plat::Value(status);
      return status;
    };
    const plat::Status realTime = set(media::kPropRealTime, true);
    const plat::Status reordering = set(media::kPropAllowFrameReordering, false);
    const plat::Status average = set(media::kPropAverageBitRate, bitrate);
    if (dataRateLimits) set(media::kPropDataRateLimits, limits(bitrate));
    // The normal rate of the stripe: setBitrate() compares against it, and sharpenSettings()
    // multiplies it without changing it.
    enc->stripeBitrates_.push_back(bitrate);
    set(media::kPropEnableLTR, true);
    plat::Status profile = plat::kStatusOK;
    // Asked for whichever codec was chosen; the acceptance test below refuses the combination with
    // H.264.
    if (chroma444) profile = set(media::kPropProfileLevel, media::kProfileHEVCMain444AutoLevel);
    set(media::kPropMaxKeyFrameInterval, maxKeyInterval);
    if (expectedFps > 0) set(media::kPropExpectedFrameRate, expectedFps);
    set(media::kPropColorPrimaries, media::kColorBT709);
    set(media::kPropTransferFunction, media::kColorBT709);
    set(media::kPropYCbCrMatrix, media::kColorBT709);

    // Comes after all the properties are set and before the read-backs, so the row shows what the
    // session reports once prepared.
    const plat::Status prepared = session.prepare();
    plat::Dict row{
        {"y", plat::Value(stripe.y)},
        {"h", plat::Value(stripe.h)},
        {"setProperty", plat::Value(std::move(statuses))},
        {"prepare", plat::Value(prepared)},
        {"encoderID", plat::Value(readBack(media::kPropEncoderID, session))},
        {"enableLTR", plat::Value(readBack(media::kPropEnableLTR, session))},
        {"averageBitRate", plat::Value(readBack(media::kPropAverageBitRate, session))},
        {"expectedFrameRate", plat::Value(readBack(media::kPropExpectedFrameRate, session))},
        {"usingHardware",
         plat::Value(readBack(media::kPropUsingHardwareAcceleratedVideoEncoder, session))},
        {"numberOfCores", plat::Value(readBack(media::kPropNumberOfCores, session))},
    };
    // Kept as a value of its own because both the report and the failure log use it, and `row` is
    // moved from here.
    plat::Value rowValue(std::move(row));
    enc->report_.push_back(rowValue);

    const bool accepted = prepared == plat::kStatusOK && realTime == plat::kStatusOK &&
                          reordering == plat::kStatusOK && average == plat::kStatusOK &&
                          (!chroma444 || (hevc && profile == plat::kStatusOK));
    if (!accepted) {
      log(std::string(kStripeSessionConfigFailed) + jsonString(rowValue));
      // This session is not in the list yet, so invalidateAll() would miss it and it has to be
      // invalidated separately.
      session.invalidate();
      enc->invalidateAll();
      return nullptr;
    }
    std::lock_guard g(enc->sessionsLock_);
    enc->sessions_.push_back(std::move(made.session));
  }
  return enc;
}

// Ends sessions without completing frames, since create() calls it before any frame can have been
// submitted. The swap lets invalidate() run without sessionsLock_ held.
void StripeEncoders::invalidateAll() {
  std::vector<media::CompressionSessionRef> sessions;
  {
    std::lock_guard g(sessionsLock_);
    sessions.swap(sessions_);
  }
  for (const auto& s : sessions) s->invalidate();
}

size_t StripeEncoders::sessionCount() const {
  std::lock_guard g(sessionsLock_);
  return sessions_.size();
}

// Returns a reference of the caller's own, so the session object outlives a finish() that empties
// the list meanwhile; it may be invalidated by then.
media::CompressionSessionRef StripeEncoders::session(size_t i) const {
  std::lock_guard g(sessionsLock_);
  return i < sessions_.size() ? sessions_[i] : nullptr;
}

void StripeEncoders::setBitrate(std::optional<double> total, std::optional<std::vector<double>> weights) {
  // Copied first: sessionsLock_ is never taken under lock_.
  std::vector<media::CompressionSessionRef> sessions;
  {
    std::lock_guard g(sessionsLock_);
    sessions = sessions_;
  }
  std::vector<SessionPair> changed;
  {
    std::lock_guard g(lock_);
    // Total and weights are judged separately: a refused total keeps the old one while good
    // weights in the same call still take effect.
    if (total && acceptedBitrate(*total)) totalBitrate_ = *total;
    if (weights && weights->size() == stripes_.size()) {
      bool usable = true;
      for (double w : *weights) usable = usable && std::isfinite(w) && w > 0;
      double sum = std::accumulate(weights->begin(), weights->end(), 0.0);
      // Finite weights can still add up to infinity (two near DBL_MAX).
      if (usable && std::isfinite(sum)) {
        // Only the ratio matters: {3, 1} becomes {0.75, 0.25}, so the stripe rates still add up to
        // the total, apart from rounding.
        for (double& w : *weights) w /= sum;
        weights_ = std::move(*weights);
      }
    }
    for (size_t i = 0; i < sessions.size() && i < stripeBitrates_.size(); ++i) {
      double b = wholeRate(totalBitrate_ * weights_[i]);
      // The comparison is with the last rate stored, not the last one asked for, so small steps
      // add up until they count. From 10'000'000, a rate of 10'000'001 is skipped and 10'000'002
      // is written.
      if (std::abs(b - stripeBitrates_[i]) > 1) {
        stripeBitrates_[i] = b;
        changed.emplace_back(sessions[i], b);
      }
    }
    ++bitrateChanges_;
  }
  for (const auto& [session, b] : changed) {
    session->setProperty(media::kPropAverageBitRate, b);
    if (dataRateLimits_) session->setProperty(media::kPropDataRateLimits, limits(b));
  }
}

// The factor applies to the normal rates, which stay as they are, so repeated plans do not
// compound: with 10'000'000 a factor of 1.5 writes 15'000'000, and a later call without a plan
// writes 10'000'000 again.
void StripeEncoders::sharpenSettings(const std::optional<SharpenPlan>& plan) {
  std::vector<media::CompressionSessionRef> sessions;
  {
    std::lock_guard g(sessionsLock_);
    sessions = sessions_;
  }
  std::vector<SessionPair> rates;
  bool writeQP = false;
  const bool capInForce = plan && plan->maxQP >= 1;
  {
    std::lock_guard g(lock_);
    const double factor = plan ? plan->factor : 1.0;
    for (size_t i = 0; i < sessions.size() && i < stripeBitrates_.size(); ++i) {
      rates.emplace_back(sessions[i], wholeRate(factor * stripeBitrates_[i]));
    }
    // A cap set by an earlier burst is lifted exactly once.
    writeQP = capInForce || sharpQP_;
    // Must follow the line above, which needs the old value. After a capped plan, the first call
    // without a cap writes -1 and the next one leaves the property alone.
    sharpQP_ = capInForce;
  }
  const int64_t qp = capInForce ? plan->maxQP : -1;
  for (const auto& [session, r] : rates) {
    session->setProperty(media::kPropAverageBitRate, r);
    if (dataRateLimits_) session->setProperty(media::kPropDataRateLimits, limits(r));
    if (writeQP) session->setProperty(media::kPropMaxAllowedFrameQP, qp);
  }
}

double StripeEncoders::frameBudget(int64_t stripe, double interval) const {
  std::lock_guard g(lock_);
  // The sign is tested before the cast, which would turn a negative index into a huge one. The
  // rates outlive finish(), so a late output handler still gets a budget.
  if (stripe < 0 || static_cast<size_t>(stripe) >= stripeBitrates_.size()) return 0;
  // Bits to bytes: 12'000'000 bit/s over 1/60 s allows 25'000 bytes.
  return interval * stripeBitrates_[static_cast<size_t>(stripe)] / 8;
}

plat::Dict StripeEncoders::bitrateJSON() const {
  std::lock_guard g(lock_);
  plat::Array mbps;
  // Rounds to tenths of a megabit: 10'074'074 becomes 101 tenths, shown as 10.1.
  for (double b : stripeBitrates_) mbps.emplace_back(std::round(b / 100'000) / 10);
  return plat::Dict{
      {"totalMbps", plat::Value(totalBitrate_ / 1'000'000)},
      {"stripeMbps", plat::Value(std::move(mbps))},
      {"changes", plat::Value(bitrateChanges_)},
  };
}

void StripeEncoders::ack(int64_t stripe, int64_t token) {
  std::lock_guard g(lock_);
  if (stripe < 0 || static_cast<size_t>(stripe) >= stripes_.size()) return;
  // Tokens queue in order of arrival, duplicates included, until the stripe's next frame takes
  // them all.
  acks_[static_cast<size_t>(stripe)].push_back(token);
}

void StripeEncoders::requestRefresh(int64_t stripe) {
  std::lock_guard g(lock_);
  if (stripe < 0 || static_cast<size_t>(stripe) >= stripes_.size()) return;
  // A flag, not a queue: two requests before the next frame cause one refresh, though both are
  // counted.
  wantRefresh_[static_cast<size_t>(stripe)] = true;
  ++refreshRequests_;
}

void StripeEncoders::requestKey(int64_t stripe) {
  std::lock_guard g(lock_);
  if (stripe < 0 || static_cast<size_t>(stripe) >= stripes_.size()) return;
  wantKey_[static_cast<size_t>(stripe)] = true;
  ++keyRequests_;
}

// Waiting acknowledgement tokens do not count. The pipeline repeats a picture when this is true,
// and tokens alone can wait for the next frame.
bool StripeEncoders::anyRequest() const {
  std::lock_guard g(lock_);
  for (size_t i = 0; i < stripes_.size(); ++i) {
    if (wantRefresh_[i] || wantKey_[i]) return true;
  }
  return false;
}

// Each call consumes what is pending, so call it once per stripe and frame: a second call straight
// after gives no options and flags 0.
StripeEncoders::FrameOptions StripeEncoders::takeOptions(int64_t stripe) {
  assert(stripe >= 0 && static_cast<size_t>(stripe) < stripes_.size());
  FrameOptions result;
  if (stripe < 0 || static_cast<size_t>(stripe) >= stripes_.size()) return result;
  const auto i = static_cast<size_t>(stripe);
  plat::Dict options;
  {
    std::lock_guard g(lock_);
    if (!acks_[i].empty()) {
      plat::Array tokens(acks_[i].begin(), acks_[i].end());
      options[std::string(media::kFrameOptionAcknowledgedLTRTokens)] = plat::Value(std::move(tokens));
      acksApplied_ += static_cast<int64_t>(acks_[i].size());
      acks_[i].clear();
    }
    // The refresh flag stays clear here; output() learns from the encoded sample whether the
    // stripe is a key frame.
    if (wantKey_[i]) {
      // A key frame depends on nothing, so it answers a pending refresh too.
      options[std::string(media::kFrameOptionForceKeyFrame)] = plat::Value(true);
      wantKey_[i] = false;
      wantRefresh_[i] = false;
      ++keysApplied_;
    } else if (wantRefresh_[i]) {
      options[std::string(media::kFrameOptionForceLTRRefresh)] = plat::Value(true);
      wantRefresh_[i] = false;
      ++refreshesApplied_;
      result.flags = kFlagRefresh;
    }
  }
  if (!options.empty()) result.options = std::move(options);
  return result;
}

void StripeEncoders::finish() {
  // Taken out under the small lock so that a second caller, concurrent or
  // later, finds nothing to do and never waits: a call from one session's
  // output handler must not block on another caller that is itself waiting
  // for that handler to return.
  std::vector<media::CompressionSessionRef> sessions;
  {
    std::lock_guard g(sessionsLock_);
    sessions.swap(sessions_);
  }
  // The local list keeps the sessions alive through both calls, and sessionsLock_ is free again,
  // so handlers that run meanwhile can call session().
  for (const auto& s : sessions) {
    // From the session's own output thread completeFrames refuses to wait
    // for itself; invalidate then drops what is still queued.
    s->completeFrames(plat::clock::kInvalidTime);
    s->invalidate();
  }
}

double StripeEncoders::totalBitrate() const {
  std::lock_guard g(lock_);
  return totalBitrate_;
}

std::vector<double> StripeEncoders::weights() const {
  std::lock_guard g(lock_);
  return weights_;
}

std::vector<double> StripeEncoders::stripeBitrates() const {
  std::lock_guard g(lock_);
  return stripeBitrates_;
}

int64_t StripeEncoders::bitrateChanges() const {
  std::lock_guard g(lock_);
  return bitrateChanges_;
}

bool StripeEncoders::sharpQP() const {
  std::lock_guard g(lock_);
  return sharpQP_;
}

int64_t StripeEncoders::acksApplied() const {
  std::lock_guard g(lock_);
  return acksApplied_;
}

// A refresh answered by a key frame is counted in keysApplied_ instead, so this can stay below
// refreshRequests_.
int64_t StripeEncoders::refreshesApplied() const {
  std::lock_guard g(lock_);
  return refreshesApplied_;
}

int64_t StripeEncoders::keysApplied() const {
  std::lock_guard g(lock_);
  return keysApplied_;
}

int64_t StripeEncoders::refreshRequests() const {
  std::lock_guard g(lock_);
  return refreshRequests_;
}

int64_t StripeEncoders::keyRequests() const {
  std::lock_guard g(lock_);
  return keyRequests_;
}

}  // namespace pelio
