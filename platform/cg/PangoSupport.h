#pragma once

// Shared by the font and text code: Pango contexts set up the one way both rely on.

typedef struct _PangoContext PangoContext;
typedef struct _cairo cairo_t;

namespace cg::detail {

// This thread's context for measuring: 72 dpi (one point per unit), no hinting of metrics,
// so sizes do not depend on where the text is later drawn. Never released.
PangoContext* measuringContext();
// Applies the same settings to a context made for drawing on `cr`.
void configureContext(PangoContext* context, cairo_t* cr);

}  // namespace cg::detail
