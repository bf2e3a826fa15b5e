/*
 * Gives Pango contexts a fixed resolution and turns hinting off, for drawing and for a measuring
 * context made once per thread.
 */
#include "cg/PangoSupport.h"

#include <pango/pangocairo.h>

namespace cg::detail {

void configureContext(PangoContext* context, cairo_t* cr) {
  pango_cairo_context_set_resolution(context, 72);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  pango_cairo_context_set_font_options(context, options);
  // Pango has taken its own copy of the options, so this one can go.
  cairo_font_options_destroy(options);
  // Null for the measuring context, which has no drawing target.
  if (cr) pango_cairo_update_context(cr, context);
}

PangoContext* measuringContext() {
  // Pango's Cairo font map is per thread; so is this context.
  thread_local PangoContext* context = [] {
    PangoFontMap* map = pango_cairo_font_map_get_default();
    PangoContext* c = pango_font_map_create_context(map);
    configureContext(c, nullptr);
    return c;
  }();
  return context;
}

}  // namespace cg::detail
