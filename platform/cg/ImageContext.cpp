/*
 * Keeps a per-thread stack of drawing contexts, where the top entry is the current one. Each entry
 * records which kind of push made it, so a mismatched end or pop leaves the stack alone.
 */
#include "cg/ImageContext.h"

#include <cmath>
#include <vector>

#include "device/Device.h"

namespace cg {

namespace {

struct Entry {
  ContextRef context;  // none for an image context that could not be made
  bool isImageContext;
  double scale;
};

std::vector<Entry>& stack() {
  thread_local std::vector<Entry> entries;
  return entries;
}

}  // namespace

double mainScreenScale() {
  const double scale = device::Device::current()->sharedProfile()->screenScale;
  return scale > 0 ? scale : 1;
}

void beginImageContext(Size size, bool opaque, double scale) {
  // Written as a negation so that NaN also selects the main screen's scale.
  if (!(scale > 0)) scale = mainScreenScale();
  ContextRef ctx;
  // The small allowance absorbs rounding error: 30.0000000001 makes 30 pixels, not 31.
  const double w = std::ceil(size.width * scale - 1e-9), h = std::ceil(size.height * scale - 1e-9);
  if (w >= 1 && h >= 1 && std::isfinite(w) && std::isfinite(h)) {
    const BitmapInfo info = BitmapByteOrder32Little | (opaque ? ImageAlphaNoneSkipFirst : ImageAlphaPremultipliedFirst);
    ctx = Context::createBitmap(nullptr, static_cast<std::size_t>(w), static_cast<std::size_t>(h), 8, 0, info);
    if (ctx) {
      // With h = 40 and scale 2, point y = 5 lands at 40 - 10 = 30.
      ctx->translateCTM(0, h);
      ctx->scaleCTM(scale, -scale);
    }
  }
  // Pushed even without a context, so the matching end does not remove an outer entry.
  stack().push_back({std::move(ctx), true, scale});
}

void endImageContext() {
  if (!stack().empty() && stack().back().isImageContext) stack().pop_back();
}

ImageRef imageFromCurrentImageContext(double* scale) {
  if (stack().empty() || !stack().back().isImageContext || !stack().back().context) return nullptr;
  if (scale) *scale = stack().back().scale;
  return stack().back().context->makeImage();
}

void pushContext(ContextRef context) { stack().push_back({std::move(context), false, 1}); }

void popContext() {
  if (!stack().empty() && !stack().back().isImageContext) stack().pop_back();
}

ContextRef currentContext() { return stack().empty() ? nullptr : stack().back().context; }

}  // namespace cg
