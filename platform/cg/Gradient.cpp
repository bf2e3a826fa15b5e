/*
 * Builds gradients from colours or raw component values, turning them into stops that the
 * constructor clamps and sorts. Component input is converted to colours first and then takes the
 * same path as colour input, so both share its checks.
 */
#include "cg/Gradient.h"

#include <algorithm>

namespace cg {

Gradient::Gradient(std::vector<Stop> stops) : stops_(std::move(stops)) {
  for (Stop& s : stops_) s.location = std::clamp(s.location, 0.0, 1.0);
  // A stable sort keeps stops at equal locations in the order given, which decides the two sides
  // of a hard edge.
  std::stable_sort(stops_.begin(), stops_.end(), [](const Stop& a, const Stop& b) { return a.location < b.location; });
}

GradientRef Gradient::create(std::span<const Color> colors, std::span<const double> locations) {
  if (colors.empty() || (!locations.empty() && locations.size() != colors.size())) return nullptr;
  std::vector<Stop> stops;
  for (std::size_t i = 0; i < colors.size(); ++i) {
    // Three colours get 0, 0.5 and 1; a single colour takes 0, as the division would be 0 / 0.
    const double at = !locations.empty() ? locations[i] : colors.size() == 1 ? 0.0 : double(i) / (colors.size() - 1);
    stops.push_back({at, colors[i].rgba()});
  }
  return std::make_shared<Gradient>(std::move(stops));
}

GradientRef Gradient::createWithComponents(Color::Model model, std::span<const double> components,
                                           std::span<const double> locations) {
  const std::size_t per = model == Color::Model::Gray ? 2 : 4;
  if (components.empty() || components.size() % per != 0) return nullptr;
  std::vector<Color> colors;
  for (std::size_t i = 0; i < components.size(); i += per) {
    const double* c = components.data() + i;
    colors.push_back(per == 2 ? Color::white(c[0], c[1]) : Color::rgb(c[0], c[1], c[2], c[3]));
  }
  return create(colors, locations);
}

}  // namespace cg
