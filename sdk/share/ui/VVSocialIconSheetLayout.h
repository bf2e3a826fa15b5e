#pragma once

// The icon action sheet's grid: how many columns, how high, and where each icon and caption
// sits. Columns start at 4 and grow while the panel would be too tall for the screen; growth
// stops at the first column count whose cell is narrower than 70 points.
//
// Stateless; any thread.

#include <cstddef>

class VVSocialIconSheetLayout {
public:
  static constexpr double kRowHeight = 80;
  static constexpr double kIconSize = 80;
  static constexpr double kMinCellWidth = 70;

  struct Screen {
    double width = 0;   // the layout width (the screen's, as the current orientation shows it)
    double height = 0;  // the layout height
    double statusBarHeight = 0;
    bool landscape = false;
  };
  struct Point {
    double x = 0, y = 0;
  };

  int columns = 4;
  int rows = 0;
  double cellWidth = 0;
  double gridHeight = 0;   // rows x 80
  double panelHeight = 0;  // gridHeight plus the top reserve

  static VVSocialIconSheetLayout make(std::size_t count, const Screen& screen);

  // The column and row of the icon at the index.
  int columnOf(std::size_t index) const { return static_cast<int>(index % static_cast<std::size_t>(columns)); }
  int rowOf(std::size_t index) const { return static_cast<int>(index / static_cast<std::size_t>(columns)); }
  // Top-left corners in the panel: the 80 x 80 icon button, and its caption.
  Point iconOrigin(std::size_t index) const;
  Point captionOrigin(std::size_t index) const;
};
