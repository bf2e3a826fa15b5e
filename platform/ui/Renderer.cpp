#include "ui/Renderer.h"

#include "ui/Layer.h"

namespace ui {

bool Renderer::render(Layer&, cairo_t*) { return false; }
cg::ImageRef Renderer::renderImage(Layer&, double) { return nullptr; }
bool Renderer::writePNG(Layer&, double, const std::string&) { return false; }
std::shared_ptr<const LayerRecording> recordLayerContent(Layer&) { return nullptr; }
cg::ImageRef snapshotLayer(Layer&) { return nullptr; }

}  // namespace ui
