#include "peers/sender/stream_expectation.h"

#include <cstdio>
#include <string_view>

#include "peers/sender/little_endian.h"
#include "peers/sender/sender_messages.h"
#include "peers/sender/stripe_header.h"
#include "platform/json/json_parser.h"
#include "platform/json/json_writer.h"

namespace pelio::peers {
namespace {

constexpr int64_t kPhases = 5;
const std::vector<int64_t> kSelfTestPhases = {1, 3, 4};

bool isNumberList(const plat::Value* v, size_t n) {
  const plat::Array* a = v ? v->asArray() : nullptr;
  if (a == nullptr || a->size() != n) return false;
  for (const plat::Value& e : *a)
    if (!e.isNumber()) return false;
  return true;
}

// The description's stripe count when "stripes" is a list of {"y", "h"}
// integer pairs.
std::optional<size_t> stripeCount(const plat::Value& d) {
  const plat::Value* s = d.find("stripes");
  const plat::Array* list = s ? s->asArray() : nullptr;
  if (list == nullptr || list->empty()) return std::nullopt;
  for (const plat::Value& e : *list) {
    const plat::Dict* row = e.asDict();
    if (row == nullptr || row->size() != 2 || !e.find("y") || !e.find("h") || !e.find("y")->isInt() ||
        !e.find("h")->isInt())
      return std::nullopt;
  }
  return list->size();
}

// Why the description's members are not of their kinds, or "".
std::string kindFault(const plat::Value& d) {
  for (const char* key : {"build", "codec", "run"})
    if (!d.find(key)->isString()) return std::string("\"") + key + "\" is not a text";
  for (const char* key : {"width", "height"})
    if (!d.find(key)->isInt()) return std::string("\"") + key + "\" is not an integer";
  if (!d.find("bitrateMbps")->isNumber()) return "\"bitrateMbps\" is not a number";
  if (!isNumberList(d.find("phasesSeconds"), 4)) return "\"phasesSeconds\" is not four numbers";
  return "";
}

// The self-test's configuration text for the codec, as jsonString writes it.
std::string selfTestConfigText(const std::string& codec) {
  plat::Array stripes{plat::Dict{{"y", 0}, {"h", 960}}, plat::Dict{{"y", 960}, {"h", 930}}};
  plat::Dict d{{"codec", codec}, {"height", 1890}, {"selftest", true}, {"stripes", std::move(stripes)}, {"width", 3024}};
  return plat::json::write(plat::Value(std::move(d)), plat::json::Form::compact).value_or("");
}

}  // namespace

StreamExpectation::StreamExpectation(ExpectedRun kind, std::optional<std::string> run)
    : kind_(kind), run_(std::move(run)) {
  if (kind_ == ExpectedRun::streamSelfTest) report_.frameCodes.emplace();
}

void StreamExpectation::violation(std::string text) {
  ++report_.violationCount;
  if (report_.violations.size() < kKeptViolations) report_.violations.push_back(std::move(text));
}

void StreamExpectation::message(const LinkMessage& m) {
  bool first = messages_++ == 0;
  if (first && m.type != kMsgConfig) violation("the first message is of type " + std::to_string(m.type));
  if (report_.ended) {
    violation("a message of type " + std::to_string(m.type) + " after the end message");
    return;
  }
  switch (m.type) {
    case kMsgConfig:
      if (!first) violation("a run description after the first message");
      if (kind_ == ExpectedRun::streamSelfTest) {
        selfTestConfig(m);
      } else {
        config(m);
      }
      break;
    case kMsgPhase:
      phase(m);
      break;
    case kMsgStripe:
      stripe(m);
      break;
    case kMsgEnd:
      end(m);
      break;
    default:
      violation("a message of type " + std::to_string(m.type));
      break;
  }
}

void StreamExpectation::config(const LinkMessage& m) {
  std::string_view text(reinterpret_cast<const char*>(m.body.data()), m.body.size());
  auto parsed = plat::json::parse(text);
  if (!parsed || !parsed.value->isDict()) {
    violation("the run description is not a JSON object");
    return;
  }
  const plat::Value& d = *parsed.value;
  std::vector<std::string> keys;
  for (const auto& [k, _] : *d.asDict()) keys.push_back(k);
  if (keys != std::vector<std::string>(std::begin(kRunDescriptionKeys), std::end(kRunDescriptionKeys))) {
    violation("the run description's keys are not exactly the eight of a run");
    return;
  }
  if (plat::json::write(d, plat::json::Form::compact) != text)
    violation("the run description is not compact JSON with sorted keys");
  if (std::string fault = kindFault(d); !fault.empty()) violation("the run description's " + fault);
  stripes_ = stripeCount(d);
  if (!stripes_) violation("the run description's \"stripes\" are not {\"y\", \"h\"} integers");
  if (run_ && d.find("run")->isString() && *d.find("run")->asString() != *run_)
    violation("the run description names run \"" + *d.find("run")->asString() + "\", not \"" + *run_ + "\"");
  report_.runDescription = d;
}

void StreamExpectation::selfTestConfig(const LinkMessage& m) {
  std::string_view text(reinterpret_cast<const char*>(m.body.data()), m.body.size());
  auto parsed = plat::json::parse(text);
  const plat::Value* codec = parsed && parsed.value->isDict() ? parsed.value->find("codec") : nullptr;
  if (codec == nullptr || !codec->isString() || selfTestConfigText(*codec->asString()) != text) {
    violation("the self-test configuration is not the run's 3024 x 1890 two-stripe one: " + std::string(text));
    return;
  }
  stripes_ = 2;
  report_.runDescription = *parsed.value;
}

void StreamExpectation::phase(const LinkMessage& m) {
  if (m.body.size() != 9) {
    violation("a phase message of " + std::to_string(m.body.size()) + " body bytes");
    return;
  }
  int64_t phase = m.body[0];
  uint64_t ns = readLE<uint64_t>(m.body.data() + 1);
  if (kind_ == ExpectedRun::streamSelfTest) {
    selfTestPhase(phase, ns);
  } else {
    auto expected = static_cast<int64_t>(report_.phaseOrder.size());
    if (phase != expected)
      violation("phase " + std::to_string(phase) + " where phase " + std::to_string(expected) + " was due");
    if (phase == 0 && completeFrames_ == 0) violation("phase 0 before the first frame's stripes");
  }
  if (lastPhaseNs_ && ns < *lastPhaseNs_) violation("phase " + std::to_string(phase) + "'s time goes back");
  lastPhaseNs_ = ns;
  report_.phaseOrder.push_back(phase);
}

void StreamExpectation::selfTestPhase(int64_t phase, uint64_t ns) {
  const size_t seen = report_.phaseOrder.size();
  if (seen >= kSelfTestPhases.size() || phase != kSelfTestPhases[seen]) {
    violation("phase " + std::to_string(phase) + " where " +
              (seen < kSelfTestPhases.size() ? "phase " + std::to_string(kSelfTestPhases[seen]) : "no phase") +
              " was due");
    return;
  }
  if (phase == 4 && lastPhaseNs_ && ns >= *lastPhaseNs_) {
    const double gapS = double(ns - *lastPhaseNs_) / 1e9;
    if (gapS < kSelfTestPhaseGapMinS || gapS > kSelfTestPhaseGapMaxS) {
      char text[96];
      std::snprintf(text, sizeof text, "phases 3 and 4 are %.3f s apart, not about 2 s", gapS);
      violation(text);
    }
  }
}

void StreamExpectation::risingCode(const StripeHeader& h) {
  if (h.flags & kFlagRepeat) return;
  const std::string where = "stripe " + std::to_string(h.stripe) + " of frame " + std::to_string(h.frame);
  if (h.counter < 0) {
    violation(where + " carries no frame code");
    return;
  }
  auto last = lastCode_.find(h.stripe);
  if (last != lastCode_.end() && h.counter <= last->second)
    violation(where + ": frame code " + std::to_string(h.counter) + " after " + std::to_string(last->second));
  lastCode_[h.stripe] = h.counter;
  if (h.stripe == 0) report_.frameCodes->push_back(h.counter);
}

void StreamExpectation::keyRequestUnanswered(uint8_t stripe) {
  if (kind_ == ExpectedRun::streamSelfTest)
    violation("no key frame on stripe " + std::to_string(stripe) + " after its key request");
}

void StreamExpectation::stripe(const LinkMessage& m) {
  auto h = parseStripeHeader(m.body);
  if (!h) return;  // the peer counts a short header as a header error
  if (kind_ == ExpectedRun::streamSelfTest) {
    if (stripeMessages_ == 0 && report_.phaseOrder.empty()) violation("a stripe before phase 1");
    risingCode(*h);
  }
  ++stripeMessages_;
  size_t n = stripes_.value_or(1);
  if (h->stripe >= n) {
    violation("stripe " + std::to_string(h->stripe) + " of frame " + std::to_string(h->frame) + " beyond the " +
              std::to_string(n) + " of the run");
    return;
  }
  std::set<int64_t>& seen = open_[h->frame];
  if (!seen.insert(h->stripe).second)
    violation("stripe " + std::to_string(h->stripe) + " of frame " + std::to_string(h->frame) + " twice");
  if (seen.size() == n) {
    ++completeFrames_;
    open_.erase(h->frame);
  }
  while (open_.size() > kOpenFrames) {
    closeFrame(open_.begin()->first, open_.begin()->second);
    open_.erase(open_.begin());
  }
}

void StreamExpectation::closeFrame(uint32_t frame, const std::set<int64_t>& stripes) {
  violation("frame " + std::to_string(frame) + " has " + std::to_string(stripes.size()) + " of its " +
            std::to_string(stripes_.value_or(1)) + " stripes");
}

void StreamExpectation::end(const LinkMessage& m) {
  if (!m.body.empty()) violation("an end message with a body");
  report_.ended = true;
  for (const auto& [frame, stripes] : open_) closeFrame(frame, stripes);
  open_.clear();
}

void StreamExpectation::finish(bool eof) {
  report_.eof = eof;
  if (messages_ == 0) violation("no message came");
  if (!report_.ended) violation("no end message");
  if (report_.ended && !eof) violation("the link did not end after the end message");
  if (kind_ == ExpectedRun::streamSelfTest) {
    if (report_.phaseOrder != kSelfTestPhases) violation("not every phase of 1, 3 and 4 came");
  } else {
    if (static_cast<int64_t>(report_.phaseOrder.size()) != kPhases) violation("not every phase from 0 to 4 came");
    if (completeFrames_ == 0) violation("no complete frame");
  }
  for (const auto& [frame, stripes] : open_) closeFrame(frame, stripes);
  open_.clear();
}

}  // namespace pelio::peers
