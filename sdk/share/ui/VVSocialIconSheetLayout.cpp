/*
 * Widens the grid column by column until the panel fits, then derives icon and caption corners
 * from the resulting column count and cell width.
 */
#include "share/ui/VVSocialIconSheetLayout.h"

namespace {

// Rounds up, so a part-filled row counts: 9 icons in 4 columns give (9 + 3) / 4 = 3 rows.
int rowsFor(std::size_t count, int columns) {
  return static_cast<int>((count + static_cast<std::size_t>(columns) - 1) / static_cast<std::size_t>(columns));
}

}  // namespace

VVSocialIconSheetLayout VVSocialIconSheetLayout::make(std::size_t count, const Screen& screen) {
  const double topReserve = screen.statusBarHeight + 90;
  const double maxGrid = screen.landscape ? 240 : 320;
  VVSocialIconSheetLayout layout;
  int columns = 4;
  double panel = rowsFor(count, columns) * kRowHeight + topReserve;
  while (panel > maxGrid + topReserve || panel > screen.height) {
    ++columns;
    panel = rowsFor(count, columns) * kRowHeight + topReserve;
    // Tested after the panel is recomputed, so columns and height agree: 20 icons at 320 x 568
    // with a 20-point status bar go from 510 points to 5 columns, 430 points, 64-point cells.
    if (screen.width / columns < kMinCellWidth) break;
  }
  layout.columns = columns;
  layout.rows = rowsFor(count, columns);
  layout.cellWidth = screen.width / columns;
  layout.panelHeight = panel;
  layout.gridHeight = panel - topReserve;
  return layout;
}

VVSocialIconSheetLayout::Point VVSocialIconSheetLayout::iconOrigin(std::size_t index) const {
  return {columnOf(index) * cellWidth + (cellWidth - kIconSize) / 2, rowOf(index) * kRowHeight - 8};
}

VVSocialIconSheetLayout::Point VVSocialIconSheetLayout::captionOrigin(std::size_t index) const {
  return {columnOf(index) * cellWidth + (cellWidth - kIconSize) / 2 + 5, rowOf(index) * kRowHeight + 47};
}
