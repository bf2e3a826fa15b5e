/*
 * Checks the sheet's arithmetic without any views: a count of icons and a screen size go in, and
 * columns, rows, heights and the origins of icons and captions come out.
 */
#include <gtest/gtest.h>

#include "share/ui/VVSocialIconSheetLayout.h"

namespace {

TEST(IconSheetLayout, ColumnsGrowWhileThePanelIsTooTall) {
  struct Case {
    const char* what;
    std::size_t count;
    VVSocialIconSheetLayout::Screen screen;
    int columns, rows;
    double gridHeight;
  };
  // Thirteen icons on a 320-high screen: 4 columns need 4 rows, a panel of 320 + 20 + 90 = 430; 5
  // or 6 columns need 3 rows, 350; 7 need 2 rows, 270, which fits.
  const Case cases[] = {
      {"8 on a portrait phone", 8, {320, 568, 20, false}, 4, 2, 160},
      {"9 on a small portrait phone", 9, {320, 480, 20, false}, 4, 3, 240},
      {"13 on a landscape phone", 13, {568, 320, 20, true}, 7, 2, 160},
      {"1 alone", 1, {320, 568, 20, false}, 4, 1, 80},
      {"none", 0, {320, 568, 20, false}, 4, 0, 0},
      // 5 columns give 64-point cells: growth stops there, still too tall.
      {"20 on a narrow landscape", 20, {320, 200, 20, true}, 5, 4, 320},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto layout = VVSocialIconSheetLayout::make(c.count, c.screen);
    EXPECT_EQ(layout.columns, c.columns);
    EXPECT_EQ(layout.rows, c.rows);
    EXPECT_DOUBLE_EQ(layout.gridHeight, c.gridHeight);
    EXPECT_DOUBLE_EQ(layout.panelHeight, c.gridHeight + c.screen.statusBarHeight + 90);
    EXPECT_DOUBLE_EQ(layout.cellWidth, c.screen.width / c.columns);
  }
}

TEST(IconSheetLayout, IconsAndCaptionsSitInTheirCells) {
  const auto layout = VVSocialIconSheetLayout::make(8, {320, 568, 20, false});
  // Cell width 80: icons fill their cells, the second row starts 80 lower.
  EXPECT_DOUBLE_EQ(layout.iconOrigin(0).x, 0);
  // Icons start 8 above their row's top, so the first row begins at a negative y.
  EXPECT_DOUBLE_EQ(layout.iconOrigin(0).y, -8);
  EXPECT_DOUBLE_EQ(layout.iconOrigin(5).x, 80);
  EXPECT_DOUBLE_EQ(layout.iconOrigin(5).y, 72);
  EXPECT_DOUBLE_EQ(layout.captionOrigin(5).x, 85);
  EXPECT_DOUBLE_EQ(layout.captionOrigin(5).y, 127);

  const auto wide = VVSocialIconSheetLayout::make(13, {568, 320, 20, true});
  const double cell = 568.0 / 7;
  // Index 9 in 7 columns is column 2, row 1. Cells are about 81.14 wide, so the 80-point icon is
  // inset by about 0.57.
  EXPECT_DOUBLE_EQ(wide.iconOrigin(9).x, 2 * cell + (cell - 80) / 2);
  EXPECT_DOUBLE_EQ(wide.iconOrigin(9).y, 72);
}

}  // namespace
