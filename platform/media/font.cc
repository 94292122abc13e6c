/*
 * Maps PostScript font names to installed families, describes fonts to Pango and measures text
 * with them. Font::create() gets the family from fontFamilyFor(), which caches each answer, and
 * then reads the metrics; advance() lays a text out to find its width. The font map and the cache
 * are shared by the whole process and used under fontMutex(). That mutex is not recursive, so no
 * function here may call another that locks it while holding it.
 */
#include "platform/media/font.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

#include <map>
#include <vector>

#include "platform/media/text_system.h"

namespace plat::media {

namespace {

// Whether fontconfig knows a family by exactly this name.
bool hasFamily(const std::string& family) {
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
  // Lists the fonts that carry the family; a match query would return a substitute for any name.
  FcFontSet* set = FcFontList(nullptr, pattern, objects);
  const bool found = set && set->nfont > 0;
  if (set) FcFontSetDestroy(set);
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  return found;
}

std::string chooseFamily(std::string_view name) {
  // Cuts at the first hyphen: "Helvetica-Bold" becomes "Helvetica", and a name without one is kept
  // whole.
  std::string base(name.substr(0, name.find('-')));
  std::vector<std::string> candidates;
  if (base == "Menlo" || base == "Monaco" || base == "Courier")
    candidates = {"DejaVu Sans Mono", "Liberation Mono", "Nimbus Mono PS"};
  else if (base == "Helvetica" || base == "HelveticaNeue" || base == "Arial")
    candidates = {"Nimbus Sans", "Liberation Sans", "DejaVu Sans"};
  else
    candidates = {base, "DejaVu Sans"};
  // Order is preference: the first installed candidate wins.
  for (const auto& c : candidates)
    if (!c.empty() && hasFamily(c)) return c;
  return "sans-serif";
}

bool isBoldName(std::string_view name) {
  // Looks at the last hyphen, and the style must match exactly: "Helvetica-BoldOblique" is not
  // bold.
  const auto dash = name.rfind('-');
  if (dash == std::string_view::npos) return false;
  const auto style = name.substr(dash + 1);
  return style == "Bold" || style == "BoldMT" || style == "Black" || style == "Heavy";
}

}  // namespace

std::mutex& fontMutex() {
  // Never freed, so a thread still drawing during exit can lock it.
  static auto* m = new std::mutex();
  return *m;
}

PangoFontMap* textFontMap() {
  // Made once under fontMutex() and never destroyed: text may be drawn from
  // any thread up to exit.
  static PangoFontMap* map = [] {
    FcInit();
    return pango_cairo_font_map_new();
  }();
  return map;
}

// The caller frees the result with pango_font_description_free().
PangoFontDescription* newFontDescription(const Font& font) {
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, font.family().c_str());
  pango_font_description_set_weight(d, font.bold() ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  // An absolute size is in device units, so no screen resolution scales it: 12 is passed as 12 ×
  // 1024 = 12288.
  pango_font_description_set_absolute_size(d, font.size() * PANGO_SCALE);
  return d;
}

std::string fontFamilyFor(std::string_view postScriptName) {
  std::lock_guard lock(fontMutex());
  // Called for its side effect: fontconfig must be initialised before chooseFamily() queries it.
  textFontMap();
  static auto* cache = new std::map<std::string, std::string, std::less<>>();
  auto it = cache->find(postScriptName);
  if (it == cache->end()) it = cache->emplace(std::string(postScriptName), chooseFamily(postScriptName)).first;
  return it->second;
}

FontRef Font::create(std::string_view postScriptName, double size) {
  // The negated test also turns NaN away.
  if (!(size > 0) || size > 4096) return nullptr;
  // Must run before the lock below, since it takes the same mutex.
  const std::string family = fontFamilyFor(postScriptName);
  const bool bold = isBoldName(postScriptName);
  std::lock_guard lock(fontMutex());
  PangoFontMap* map = textFontMap();
  if (!map) return nullptr;
  // Only carries family, weight and size into newFontDescription(); the zero metrics are not read.
  Font probe(std::string(postScriptName), family, bold, size, 0, 0);
  PangoContext* context = pango_font_map_create_context(map);
  PangoFontDescription* desc = newFontDescription(probe);
  PangoFontMetrics* metrics = pango_context_get_metrics(context, desc, nullptr);
  // Without metrics the size is split 80 to 20: size 10 gives ascent 8 and descent 2.
  const double ascent = metrics ? pango_font_metrics_get_ascent(metrics) / double(PANGO_SCALE) : size * 0.8;
  const double descent = metrics ? pango_font_metrics_get_descent(metrics) / double(PANGO_SCALE) : size * 0.2;
  if (metrics) pango_font_metrics_unref(metrics);
  pango_font_description_free(desc);
  g_object_unref(context);
  return std::make_shared<const Font>(std::string(postScriptName), family, bold, size, ascent, descent);
}

double Font::advance(std::string_view text) const {
  std::lock_guard lock(fontMutex());
  PangoContext* context = pango_font_map_create_context(textFontMap());
  PangoLayout* layout = pango_layout_new(context);
  PangoFontDescription* desc = newFontDescription(*this);
  pango_layout_set_font_description(layout, desc);
  // The length is passed along, so the text needs no terminating zero.
  pango_layout_set_text(layout, text.data(), int(text.size()));
  int width = 0, height = 0;
  pango_layout_get_size(layout, &width, &height);
  pango_font_description_free(desc);
  g_object_unref(layout);
  g_object_unref(context);
  return width / double(PANGO_SCALE);
}

}  // namespace plat::media
