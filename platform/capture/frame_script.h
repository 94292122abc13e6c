#pragma once

// Scripted samples (knob cap.script=<json>): a stream started while the knob
// is set delivers these, one per refresh, instead of composited frames, so
// tests can feed the frame intake every malformed shape a real capture
// service could produce.
//
// The value is the JSON text, or "@<path>" of a file holding it (knob values
// in the shared desktop are short). The JSON is an array of sample objects, or {"samples": [...],
// "loop": true} to start over after the last. Without loop the stream
// delivers nothing after the last sample. Every key is optional:
//   "status":      an integer (that status), null (no status key), or any
//                  other JSON value (stored as it is: a status of the wrong
//                  kind). Default 0.
//   "image":       "none" | "fill" | "desktop" (the composited display) |
//                  "wrongSize" (half the configured size) | "wrongFormat"
//                  (BGRA for a 4:2:0 stream, 420v for a BGRA stream).
//                  Default "fill" for status 0, else "none".
//   "color":       [b, g, r] of "fill" (default [128, 128, 128]).
//   "dirtyRects":  [[x, y, w, h], ...] | "malformed" (entries that are not
//                  rectangles) | "absent" | "notArray". Default: the whole
//                  frame when there is an image, else absent.
//   "attachments": "dict" | "absent" (no attachment array) | "empty" (an
//                  empty array) | "notDict" (an empty dictionary: the
//                  attachment array holds dictionaries only). Default "dict".
//   "displayTime": "valid" (the refresh tick) | "absent" | "string".
//   "pts":         "valid" | "invalid". Default "valid".
//   "output":      "screen" | "audio" (an audio sample reaches every output,
//                  as a misrouted sample would). Default "screen".
// A script that does not parse makes the stream deliver nothing; the reason
// goes to the recorder as the call "script error: <text>".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/capture/frame_info.h"
#include "platform/core/value.h"

namespace plat::cap {

struct ScriptedSample {
  enum class Image { none, fill, desktop, wrongSize, wrongFormat };
  enum class Rects { list, malformed, absent, notArray, wholeFrame };
  enum class Attachments { dict, absent, empty, notDict };
  enum class DisplayTime { valid, absent, string };

  std::optional<Value> status = Value(0);  // nullopt: no status key
  Image image = Image::fill;
  uint8_t color[3] = {128, 128, 128};      // b, g, r
  Rects rects = Rects::wholeFrame;
  std::vector<Value> rectList;             // rect dicts, for Rects::list
  Attachments attachments = Attachments::dict;
  DisplayTime displayTime = DisplayTime::valid;
  bool ptsValid = true;
  OutputType output = OutputType::screen;
};

struct FrameScript {
  std::vector<ScriptedSample> samples;
  bool loop = false;
};

// Parses JSON text; the error text when it is not a script.
std::optional<FrameScript> parseFrameScript(std::string_view json, std::string* error);
// Parses the knob's value: JSON text, or "@<path>" of a JSON file.
std::optional<FrameScript> loadFrameScript(std::string_view knobValue, std::string* error);

}  // namespace plat::cap
