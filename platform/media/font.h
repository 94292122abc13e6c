#pragma once

// Fonts by PostScript name, resolved through fontconfig to what Linux has:
//   "Menlo"                       → DejaVu Sans Mono
//   "Helvetica", "Helvetica-Bold" → Nimbus Sans, else Liberation Sans
// A name ending in "-Bold" asks for the bold weight. Unknown names fall back
// to fontconfig's default sans; the fallback is silent, so tests check
// shapes, not glyphs.
//
// Threads: a Font is immutable after creation; fontconfig and pango's font
// map are set up once per process and used under fontMutex() (pango's cairo
// font map is not thread-safe).

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace plat::media {

class Font;
using FontRef = std::shared_ptr<const Font>;

class Font {
 public:
  // size in points, which are pixels on our bitmaps. nullptr when the size
  // is not positive or the text system cannot start.
  static FontRef create(std::string_view postScriptName, double size);

  const std::string& postScriptName() const { return name_; }
  // The fontconfig family chosen for the name, e.g. "DejaVu Sans Mono".
  const std::string& family() const { return family_; }
  bool bold() const { return bold_; }
  double size() const { return size_; }
  // Distance from the baseline up to the top of the tallest glyphs, and down.
  double ascent() const { return ascent_; }
  double descent() const { return descent_; }
  // Width of a one-line run of text.
  double advance(std::string_view text) const;

  Font(std::string name, std::string family, bool bold, double size, double ascent, double descent)
      : name_(std::move(name)), family_(std::move(family)), bold_(bold), size_(size),
        ascent_(ascent), descent_(descent) {}

 private:
  std::string name_, family_;
  bool bold_;
  double size_, ascent_, descent_;
};

// The family a PostScript name maps to on this machine.
std::string fontFamilyFor(std::string_view postScriptName);

// Serialises use of the process-wide pango font map.
std::mutex& fontMutex();

}  // namespace plat::media
