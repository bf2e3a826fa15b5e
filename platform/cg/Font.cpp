/*
 * Turns a font name and size into a Pango description with its metrics. A named request goes
 * through a process-wide cache to fontconfig, and the face found there is handed to the
 * constructor, which builds the description and measures it once. System fonts and resized copies
 * skip the lookup, since their family, weight and slant are already known. The cache is the only
 * shared mutable state here and is touched under its mutex.
 */
#include "cg/Font.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "cg/PangoSupport.h"
#include "dispatch/Mutex.h"

namespace cg {

namespace {

inline constexpr const char* kSystemFamily = "DejaVu Sans";
inline constexpr const char* kSystemName = "DejaVuSans";
inline constexpr const char* kBoldSystemName = "DejaVuSans-Bold";

struct Face {
  std::string family;
  int weight = FC_WEIGHT_REGULAR;
  int slant = FC_SLANT_ROMAN;
};

// Allocated once and never deleted, like the cache below, so a lookup during static destruction
// still finds both alive.
dispatch::Mutex& cacheMutex() {
  static auto* m = new dispatch::Mutex;
  return *m;
}

// Name -> face, or none when not installed; fontconfig is asked once per name.
std::map<std::string, std::optional<Face>>& cache() {
  static auto* c = new std::map<std::string, std::optional<Face>>;
  return *c;
}

// Returns one face matching the pattern, or none. With preferRegular the lowest score wins:
// regular upright scores 0, regular italic 100, bold upright 120. Otherwise the first face listed
// is taken.
std::optional<Face> firstOf(FcPattern* pattern, bool preferRegular) {
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, FC_WEIGHT, FC_SLANT, nullptr);
  FcFontSet* set = FcFontList(nullptr, pattern, objects);
  FcObjectSetDestroy(objects);
  std::optional<Face> best;
  int bestScore = 0;
  for (int i = 0; set && i < set->nfont; ++i) {
    FcChar8* family = nullptr;
    if (FcPatternGetString(set->fonts[i], FC_FAMILY, 0, &family) != FcResultMatch) continue;
    Face f{reinterpret_cast<const char*>(family)};
    FcPatternGetInteger(set->fonts[i], FC_WEIGHT, 0, &f.weight);
    FcPatternGetInteger(set->fonts[i], FC_SLANT, 0, &f.slant);
    const int score = std::abs(f.weight - FC_WEIGHT_REGULAR) + f.slant;
    if (!best || (preferRegular && score < bestScore)) best = f, bestScore = score;
  }
  if (set) FcFontSetDestroy(set);
  return best;
}

// Tries the name as a PostScript name, then as a family, and last as family and style, so an exact
// name wins over a split one.
std::optional<Face> lookUp(const std::string& name) {
  if (name.empty()) return std::nullopt;
  const auto* text = reinterpret_cast<const FcChar8*>(name.c_str());
  FcPattern* p = FcPatternCreate();
  FcPatternAddString(p, FC_POSTSCRIPT_NAME, text);
  std::optional<Face> face = firstOf(p, false);
  FcPatternDestroy(p);
  if (face) return face;
  p = FcPatternCreate();
  FcPatternAddString(p, FC_FAMILY, text);
  face = firstOf(p, true);
  FcPatternDestroy(p);
  if (face) return face;
  // "Family-Style"
  const auto dash = name.rfind('-');
  // A dash at either end would leave an empty family or style. Splitting at the last dash turns
  // "DejaVu Sans-Bold" into "DejaVu Sans" and "Bold".
  if (dash == std::string::npos || dash == 0 || dash + 1 == name.size()) return std::nullopt;
  p = FcPatternCreate();
  FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.substr(0, dash).c_str()));
  FcPatternAddString(p, FC_STYLE, reinterpret_cast<const FcChar8*>(name.substr(dash + 1).c_str()));
  face = firstOf(p, false);
  FcPatternDestroy(p);
  return face;
}

std::optional<Face> cachedLookUp(const std::string& name) {
  dispatch::MutexLock lock(cacheMutex());
  auto it = cache().find(name);
  // The lock stays held during the fontconfig query, so two threads never look up the same name
  // twice. Misses are stored too: a font installed after its name was asked for stays unknown to
  // this process.
  if (it == cache().end()) it = cache().emplace(name, lookUp(name)).first;
  return it->second;
}

}  // namespace

Font::Font(std::string fontName, std::string family, int weight, int slant, double size)
    : fontName_(std::move(fontName)),
      familyName_(std::move(family)),
      weight_(weight),
      slant_(slant),
      size_(size),
      bold_(weight >= FC_WEIGHT_BOLD) {
  FcPattern* p = FcPatternCreate();
  FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>(familyName_.c_str()));
  FcPatternAddInteger(p, FC_WEIGHT, weight);
  FcPatternAddInteger(p, FC_SLANT, slant);
  description_ = pango_fc_font_description_from_pattern(p, FALSE);
  FcPatternDestroy(p);
  // An absolute size is not scaled by the screen resolution; size 12 is stored as 12288 Pango
  // units.
  pango_font_description_set_absolute_size(description_, size * PANGO_SCALE);

  PangoFont* font = pango_context_load_font(detail::measuringContext(), description_);
  // When no font loads, the metrics keep their zeros and the object is still usable.
  if (font) {
    PangoFontMetrics* m = pango_font_get_metrics(font, nullptr);
    ascender_ = pango_font_metrics_get_ascent(m) / double(PANGO_SCALE);
    descender_ = -pango_font_metrics_get_descent(m) / double(PANGO_SCALE);
    // The height is raised to at least ascent plus descent, so leading() cannot go negative:
    // ascent 15, descent 4 and height 18 give 19.
    lineHeight_ = std::max(pango_font_metrics_get_height(m) / double(PANGO_SCALE), ascender_ - descender_);
    pango_font_metrics_unref(m);
    g_object_unref(font);
  }
}

Font::~Font() { pango_font_description_free(description_); }

FontRef Font::make(std::string fontName, std::string family, int weight, int slant, double size) {
  return FontRef(new Font(std::move(fontName), std::move(family), weight, slant, size));
}

FontRef Font::withName(const std::string& name, double size) {
  // Written as a negation so that NaN is refused along with zero and negative sizes.
  if (!(size > 0)) return nullptr;
  const std::optional<Face> face = cachedLookUp(name);
  if (!face) return nullptr;
  return make(name, face->family, face->weight, face->slant, size);
}

FontRef Font::withNameOrSystem(const std::string& name, double size) {
  FontRef f = withName(name, size);
  return f ? f : systemFont(size);
}

FontRef Font::systemFont(double size) {
  return make(kSystemName, kSystemFamily, FC_WEIGHT_REGULAR, FC_SLANT_ROMAN, size > 0 ? size : 17);
}

FontRef Font::boldSystemFont(double size) {
  return make(kBoldSystemName, kSystemFamily, FC_WEIGHT_BOLD, FC_SLANT_ROMAN, size > 0 ? size : 17);
}

bool Font::isInstalled(const std::string& name) { return cachedLookUp(name).has_value(); }

std::vector<std::string> Font::familyNames() {
  FcPattern* p = FcPatternCreate();
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* set = FcFontList(nullptr, p, objects);
  std::vector<std::string> names;
  for (int i = 0; set && i < set->nfont; ++i) {
    FcChar8* family = nullptr;
    if (FcPatternGetString(set->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch) {
      names.emplace_back(reinterpret_cast<const char*>(family));
    }
  }
  if (set) FcFontSetDestroy(set);
  FcObjectSetDestroy(objects);
  FcPatternDestroy(p);
  std::sort(names.begin(), names.end());
  // unique drops only neighbouring duplicates, so the sort has to come first.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Reuses the resolved face without a new lookup; a size that is not positive keeps the current
// one.
FontRef Font::withSize(double size) const {
  return make(fontName_, familyName_, weight_, slant_, size > 0 ? size : size_);
}

}  // namespace cg
