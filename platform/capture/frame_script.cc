#include "platform/capture/frame_script.h"

#include <fstream>
#include <sstream>

#include "platform/core/geometry.h"
#include "platform/json/json_parser.h"

namespace plat::cap {

namespace {

bool fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

const std::string* stringAt(const Value& sample, std::string_view key) {
  const Value* v = sample.find(key);
  return v ? v->asString() : nullptr;
}

bool parseSample(const Value& v, ScriptedSample& out, std::string* error) {
  if (!v.isDict()) return fail(error, "a sample is not an object");
  bool imageGiven = false;
  if (const Value* status = v.find("status")) {
    if (status->isNull()) {
      out.status.reset();
    } else {
      out.status = *status;
    }
  }
  if (const std::string* image = stringAt(v, "image")) {
    imageGiven = true;
    if (*image == "none") out.image = ScriptedSample::Image::none;
    else if (*image == "fill") out.image = ScriptedSample::Image::fill;
    else if (*image == "desktop") out.image = ScriptedSample::Image::desktop;
    else if (*image == "wrongSize") out.image = ScriptedSample::Image::wrongSize;
    else if (*image == "wrongFormat") out.image = ScriptedSample::Image::wrongFormat;
    else return fail(error, "unknown image \"" + *image + "\"");
  }
  if (!imageGiven) {
    bool complete = out.status && out.status->asInt() && *out.status->asInt() == 0;
    out.image = complete ? ScriptedSample::Image::fill : ScriptedSample::Image::none;
  }
  if (const Value* color = v.find("color")) {
    const Array* parts = color->asArray();
    if (!parts || parts->size() != 3) return fail(error, "color is not [b, g, r]");
    for (size_t i = 0; i < 3; ++i) {
      auto c = (*parts)[i].asInt();
      if (!c || *c < 0 || *c > 255) return fail(error, "color is not [b, g, r]");
      out.color[i] = static_cast<uint8_t>(*c);
    }
  }
  if (const Value* rects = v.find("dirtyRects")) {
    if (const Array* list = rects->asArray()) {
      out.rects = ScriptedSample::Rects::list;
      for (const Value& r : *list) {
        const Array* xywh = r.asArray();
        if (!xywh || xywh->size() != 4) return fail(error, "a dirty rect is not [x, y, w, h]");
        double n[4];
        for (size_t i = 0; i < 4; ++i) {
          auto d = (*xywh)[i].asNumber();
          if (!d) return fail(error, "a dirty rect is not [x, y, w, h]");
          n[i] = *d;
        }
        out.rectList.push_back(rectToDict(Rect{{n[0], n[1]}, {n[2], n[3]}}));
      }
    } else if (const std::string* kind = rects->asString()) {
      if (*kind == "malformed") out.rects = ScriptedSample::Rects::malformed;
      else if (*kind == "absent") out.rects = ScriptedSample::Rects::absent;
      else if (*kind == "notArray") out.rects = ScriptedSample::Rects::notArray;
      else return fail(error, "unknown dirtyRects \"" + *kind + "\"");
    } else {
      return fail(error, "dirtyRects is neither a list nor a kind");
    }
  } else if (out.image == ScriptedSample::Image::none) {
    out.rects = ScriptedSample::Rects::absent;
  }
  if (const std::string* a = stringAt(v, "attachments")) {
    if (*a == "dict") out.attachments = ScriptedSample::Attachments::dict;
    else if (*a == "absent") out.attachments = ScriptedSample::Attachments::absent;
    else if (*a == "empty") out.attachments = ScriptedSample::Attachments::empty;
    else if (*a == "notDict") out.attachments = ScriptedSample::Attachments::notDict;
    else return fail(error, "unknown attachments \"" + *a + "\"");
  }
  if (const std::string* d = stringAt(v, "displayTime")) {
    if (*d == "valid") out.displayTime = ScriptedSample::DisplayTime::valid;
    else if (*d == "absent") out.displayTime = ScriptedSample::DisplayTime::absent;
    else if (*d == "string") out.displayTime = ScriptedSample::DisplayTime::string;
    else return fail(error, "unknown displayTime \"" + *d + "\"");
  }
  if (const std::string* p = stringAt(v, "pts")) {
    if (*p == "valid") out.ptsValid = true;
    else if (*p == "invalid") out.ptsValid = false;
    else return fail(error, "unknown pts \"" + *p + "\"");
  }
  if (const std::string* o = stringAt(v, "output")) {
    if (*o == "screen") out.output = OutputType::screen;
    else if (*o == "audio") out.output = OutputType::audio;
    else return fail(error, "unknown output \"" + *o + "\"");
  }
  return true;
}

}  // namespace

std::optional<FrameScript> parseFrameScript(std::string_view json, std::string* error) {
  auto parsed = json::parse(json);
  if (!parsed) {
    fail(error, parsed.error);
    return std::nullopt;
  }
  FrameScript script;
  const Array* samples = parsed.value->asArray();
  if (samples == nullptr) {
    const Value* list = parsed.value->find("samples");
    samples = list ? list->asArray() : nullptr;
    if (const Value* loop = parsed.value->find("loop")) script.loop = loop->asBool().value_or(false);
  }
  if (samples == nullptr) {
    fail(error, "a script is a list of samples or {\"samples\": [...]}");
    return std::nullopt;
  }
  for (const Value& v : *samples) {
    ScriptedSample sample;
    if (!parseSample(v, sample, error)) return std::nullopt;
    script.samples.push_back(std::move(sample));
  }
  return script;
}

std::optional<FrameScript> loadFrameScript(std::string_view knobValue, std::string* error) {
  if (!knobValue.starts_with("@")) return parseFrameScript(knobValue, error);
  std::string path(knobValue.substr(1));
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fail(error, "cannot read " + path);
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return parseFrameScript(text.str(), error);
}

}  // namespace plat::cap
