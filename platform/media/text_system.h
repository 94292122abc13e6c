#pragma once

// Internal to the media layer: the process-wide pango font map and font
// descriptions, shared by fonts and bitmap contexts. Call only with
// fontMutex() held.

#include <pango/pangocairo.h>

#include "platform/media/font.h"

namespace plat::media {

PangoFontMap* textFontMap();
// Caller frees with pango_font_description_free.
PangoFontDescription* newFontDescription(const Font& font);

}  // namespace plat::media
