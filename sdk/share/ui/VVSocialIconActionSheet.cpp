/*
 * Shows share platforms as a grid of icon buttons in a panel that slides up from the bottom of a
 * dimmed cover. Names are filtered first, then turned into buttons and captions, and placed only
 * once the sheet has a superview. snsNames_, buttons_ and captions_ run in parallel, so one index
 * means the same cell in all three. A tap travels as a button tag, which is turned back into a
 * platform type and then a name for the handler. The dismissing_ flag keeps layout and repeated
 * dismissals from disturbing the slide out.
 */
#include "share/ui/VVSocialIconActionSheet.h"

#include "cg/ImageContext.h"
#include "share/core/VVSocialScreenSettings.h"
#include "share/core/VVSocialSnsHandlerDelegate.h"
#include "share/core/VVSocialSnsPlatform.h"
#include "share/core/VVSocialSnsPlatformManager.h"
#include "ui/Color.h"
#include "ui/Font.h"
#include "ui/Image.h"
#include "ui/Screen.h"

namespace {

// The grid lines' grey.
constexpr double kLineGrey = 248.0 / 255.0;

ui::Size screenSize() { return ui::Screen::mainScreen()->bounds().size; }

// Icons are drawn 40 points square in the 80-point button, between its top and the caption.
constexpr double kIconSide = 40;
// The insets leave just the icon's height in the button: 80 - 14 - 26 = 40. Changing one of these
// numbers means adjusting the others.
constexpr double kIconTop = 14;
constexpr double kIconBottom = 26;

// Redraws the image at a fixed point size and the screen's scale, so source images of different
// sizes look alike in the grid. A null image passes through, and the original is returned if
// drawing gives no result.
ui::ImagePtr iconOf(const ui::ImagePtr& image) {
  if (!image) return image;
  cg::beginImageContext(ui::Size{kIconSide, kIconSide}, false, ui::Screen::mainScreen()->scale());
  image->drawInRect(ui::Rect(0, 0, kIconSide, kIconSide));
  const auto icon = ui::imageFromCurrentImageContext();
  cg::endImageContext();
  return icon ? icon : image;
}

}  // namespace

// A factory rather than a constructor because building the buttons calls shared_from_this, which
// needs a shared_ptr that already owns the sheet. The 200 by 200 frames are placeholders that
// layoutGrid replaces.
std::shared_ptr<VVSocialIconActionSheet> VVSocialIconActionSheet::initWithItems(std::vector<std::string> names,
                                                                                ButtonHandler handler) {
  auto sheet = std::make_shared<VVSocialIconActionSheet>();
  sheet->actionSheetHandler_ = std::move(handler);

  // The panel behind the icons takes the touches that miss them.
  sheet->backgroundImageView_ = std::make_shared<ui::ImageView>(ui::Rect(0, 0, 200, 200));
  sheet->backgroundImageView_->setBackgroundColor(ui::Color::whiteColor());
  sheet->backgroundImageView_->setUserInteractionEnabled(true);

  sheet->actionSheetBackground_ = std::make_shared<ui::ScrollView>(ui::Rect(0, 0, 200, 200));
  sheet->actionSheetBackground_->setShowsHorizontalScrollIndicator(true);
  sheet->actionSheetBackground_->setPagingEnabled(true);
  sheet->actionSheetBackground_->setScrollEnabled(true);
  sheet->actionSheetBackground_->setIndicatorStyle(ui::ScrollViewIndicatorStyle::White);
  sheet->actionSheetBackground_->addSubview(sheet->backgroundImageView_);
  sheet->addSubview(sheet->actionSheetBackground_);

  // Has to come after the scroll view is made: buildItems returns at once without it, and the grid
  // would stay empty.
  sheet->setSnsNames(std::move(names));
  return sheet;
}

VVSocialIconActionSheet::VVSocialIconActionSheet() : ui::View(ui::Rect(0, 0, 200, 200)) {
  setBackgroundColor(ui::Color::clearColor());
}

VVSocialIconActionSheet::~VVSocialIconActionSheet() = default;

// Keeps the given order and drops names with no registered platform. A hidden platform stays only
// if its login handler reports the client as installed: of visible A, hidden B with its client,
// hidden C without and unregistered D, the grid shows A and B.
void VVSocialIconActionSheet::setSnsNames(std::vector<std::string> names) {
  auto& registry = VVSocialSnsPlatformManager::sharedInstance();
  snsNames_.clear();
  for (auto& name : names) {
    const auto platform = registry.registeredPlatform(name);
    if (!platform) continue;
    // Runs for each registered platform, including those the test below leaves out of the grid.
    VVSocialScreenSettings::markPickedForShare(*platform);
    const auto handler = VVSocialScreenSettings::loginHandler(*platform);
    if (!VVSocialScreenSettings::isHidden(*platform) || (handler && handler->isClientInstall(name)))
      snsNames_.push_back(std::move(name));
  }
  buildItems();
}

void VVSocialIconActionSheet::buildItems() {
  if (!actionSheetBackground_) return;
  // The scroll view holds its own references, so clearing the vectors alone would leave the old
  // buttons on screen.
  for (const auto& button : buttons_) button->removeFromSuperview();
  for (const auto& caption : captions_) caption->removeFromSuperview();
  buttons_.clear();
  captions_.clear();
  auto& registry = VVSocialSnsPlatformManager::sharedInstance();
  // The sheet owns the buttons through its subviews, so their actions hold it weakly to avoid a
  // cycle.
  std::weak_ptr<VVSocialIconActionSheet> weak = std::static_pointer_cast<VVSocialIconActionSheet>(shared_from_this());
  for (const auto& name : snsNames_) {
    // The result is used without a null check because setSnsNames let a name into snsNames_ only
    // after the same lookup succeeded.
    const auto platform = registry.registeredPlatform(name);
    const long type = platform->shareToType();
    auto button = ui::Button::buttonWithType(ui::ButtonType::Custom);
    // The icon fills the cell's top above the caption.
    if (const auto& image = platform->bigImageName())
      button->setImage(iconOf(ui::Image::imageNamed(*image)), ui::ControlStateNormal);
    button->setImageEdgeInsets(ui::EdgeInsets{kIconTop, 0, kIconBottom, 0});
    // The tag carries the platform type to the tap: type 3 is stored as kButtonTagBase + 3, and
    // actionToSnsButton subtracts the base again. Both places have to use the same base.
    button->setTag(type + kButtonTagBase);
    button->addAction(
        [weak](ui::Control& control, const ui::Event*) {
          if (const auto sheet = weak.lock()) sheet->actionToSnsButton(control.tag());
        },
        ui::ControlEventTouchUpInside);
    auto caption = std::make_shared<ui::Label>(ui::Rect(0, 0, 70, 20));
    caption->setBackgroundColor(ui::Color::clearColor());
    caption->setTextAlignment(cg::TextAlignment::Center);
    caption->setFont(ui::Font::systemFontOfSize(11));
    caption->setTag(type + kCaptionTagBase);
    // Hidden until layoutGrid has placed it, otherwise the captions could show stacked at the
    // origin.
    caption->setHidden(true);
    caption->setText(platform->displayName().value_or(name));
    actionSheetBackground_->addSubview(button);
    actionSheetBackground_->addSubview(caption);
    buttons_.push_back(std::move(button));
    captions_.push_back(std::move(caption));
  }
  // New buttons have no position yet; the layout pass places them and redraws the grid lines for
  // the new count.
  setNeedsLayout();
}

void VVSocialIconActionSheet::layoutSubviews() {
  ui::View::layoutSubviews();
  layoutGrid();
}

// Places the sheet, its cells and the grid lines from the screen size and the number of names. It
// needs a superview, since the sheet is measured from that view's bottom edge.
void VVSocialIconActionSheet::layoutGrid() {
  const auto host = superview();
  if (!host) return;
  const ui::Size screen = screenSize();
  VVSocialIconSheetLayout::Screen shape;
  shape.width = screen.width;
  shape.height = screen.height;
  shape.statusBarHeight = kStatusBarHeight;
  shape.landscape = screen.width > screen.height;
  layout_ = VVSocialIconSheetLayout::make(snsNames_.size(), shape);
  const double width = shape.width;
  const double grid = layout_.gridHeight;

  // Rests on the host's bottom edge: a grid 160 high in a host of 480 starts at y = 320.
  const ui::Rect frame(0, host->bounds().size.height - grid, width, grid);
  // While the sheet slides its frame belongs to the animation; its resting place is the same.
  if (!dismissing_ && frame != this->frame()) setFrame(frame);
  backgroundImageView_->setFrame(ui::Rect(0, 0, width, grid));
  actionSheetBackground_->setFrame(ui::Rect(0, 0, width, grid));
  actionSheetBackground_->setContentSize(ui::Size{width, grid});

  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    const auto icon = layout_.iconOrigin(i);
    buttons_[i]->setFrame(
        ui::Rect(icon.x, icon.y, VVSocialIconSheetLayout::kIconSize, VVSocialIconSheetLayout::kIconSize));
    const auto at = layout_.captionOrigin(i);
    // Only the origin comes from the layout; the caption keeps the size it was created with.
    const ui::Rect current = captions_[i]->frame();
    captions_[i]->setFrame(ui::Rect(at.x, at.y, current.size.width, current.size.height));
    captions_[i]->setTextColor(ui::Color::darkGrayColor());
    captions_[i]->setHidden(false);
  }

  // The grid lines, drawn once per layout into the panel's image.
  const ui::Size panel{width, grid};
  // Leaves before a context is begun, so there is nothing to end on this path.
  if (panel.width <= 0 || panel.height <= 0) return;
  cg::beginImageContext(panel, false, ui::Screen::mainScreen()->scale());
  const auto context = cg::currentContext();
  // Without a context the panel keeps its earlier image, while the end call below still matches
  // the begin.
  if (context) {
    if (VVSocialScreenSettings::gridViewConfig())
      VVSocialScreenSettings::gridViewConfig()(*context, backgroundImageView_);
    // Set after the hook's first call, so these values replace any width, antialiasing or stroke
    // colour it chose. The second call, with a null view, comes just before the stroke and can
    // still change them.
    context->setLineWidth(1);
    context->setShouldAntialias(true);
    context->setStrokeColor(kLineGrey, kLineGrey, kLineGrey, 1);
    const double cell = layout_.cellWidth;
    const double row = VVSocialIconSheetLayout::kRowHeight;
    // Each cell adds only its bottom and right edge, and its neighbours' edges close the other
    // sides, so no line is drawn twice. With cells 80 wide, the cell in column 1 gets its right
    // line at x = 160. Unfilled places in the last row add no lines.
    for (std::size_t i = 0; i < snsNames_.size(); ++i) {
      const double left = layout_.columnOf(i) * cell;
      const double top = layout_.rowOf(i) * row;
      context->moveToPoint(left, top + row + 1);
      context->addLineToPoint(left + cell, top + row + 1);
      context->moveToPoint(left + cell, top + 1);
      context->addLineToPoint(left + cell, top + row + 1);
    }
    if (VVSocialScreenSettings::gridViewConfig()) VVSocialScreenSettings::gridViewConfig()(*context, nullptr);
    context->strokePath();
    // The context reports its scale here; passing it on keeps the image at the panel's size in
    // points rather than pixels.
    double scale = 1;
    const auto bitmap = cg::imageFromCurrentImageContext(&scale);
    backgroundImageView_->setImage(ui::Image::imageWithCGImage(bitmap, scale));
  }
  cg::endImageContext();
}

// Puts the sheet inside a full-size cover that dismisses it when tapped. A null target, or a sheet
// that already has a superview, is ignored, so a second call while it is showing adds no second
// cover.
void VVSocialIconActionSheet::showInView(const ui::ViewPtr& target) {
  if (!target || superview()) return;
  dismissing_ = false;
  auto cover = std::make_shared<ui::Control>(target->bounds());
  cover->setAutoresizingMask(ui::ViewAutoresizingFlexibleWidth | ui::ViewAutoresizingFlexibleHeight);
  cover->setBackgroundColor(ui::Color::clearColor());
  cover->setTag(kCoverTag);
  std::weak_ptr<VVSocialIconActionSheet> weak = std::static_pointer_cast<VVSocialIconActionSheet>(shared_from_this());
  cover->addAction(
      [weak](ui::Control&, const ui::Event*) {
        if (const auto sheet = weak.lock()) sheet->dismiss();
      },
      ui::ControlEventTouchUpInside);
  cover->addSubview(view());
  target->addSubview(cover);
  // Held weakly: the target's view tree owns the cover, and the cover in turn owns the sheet.
  cover_ = cover;

  // Laid out in its place first, the sheet then starts just below the cover and slides up.
  layoutGrid();
  const ui::Rect rest = frame();
  // The centre starts half a sheet below the cover's edge. With a cover of 480 and a sheet of 160
  // that is 480 + 80 = 560, from where it moves up to 400.
  setCenter(ui::Point{rest.midX(), cover->bounds().size.height + rest.size.height / 2});
  ui::View::animate(kAnimationSeconds, 0, ui::ViewAnimationOptionCurveEaseOut, [this, cover, rest] {
    cover->setBackgroundColor(ui::Color::colorWithWhite(0, 0.5));
    setCenter(ui::Point{rest.midX(), rest.midY()});
  });
}

// Does nothing if the sheet is not showing or is already sliding out, so a second tap does not
// start another animation or run the completion twice.
void VVSocialIconActionSheet::dismiss() {
  const auto cover = cover_.lock();
  if (!cover || dismissing_) return;
  // Set before the animation so that a layout pass during it does not pull the sheet back to its
  // resting frame.
  dismissing_ = true;
  const auto self = std::static_pointer_cast<VVSocialIconActionSheet>(shared_from_this());
  const double height = frame().size.height;
  ui::View::animate(
      kAnimationSeconds, 0, ui::ViewAnimationOptionCurveEaseOut,
      [this, cover, height] {
        cover->setBackgroundColor(ui::Color::clearColor());
        setCenter(ui::Point{center().x, cover->bounds().size.height + height / 2});
      },
      [self, cover](bool) {
        // The block's own references keep the cover and the sheet alive while they are taken out
        // of the view tree.
        cover->removeFromSuperview();
        self->removeFromSuperview();
        // The state is reset before the completion is called, so that callback finds the sheet
        // detached and can show it again.
        self->cover_.reset();
        self->dismissing_ = false;
        if (self->dismissCompletion_) self->dismissCompletion_();
      });
}

// Turns the button's tag back into a platform name. A type without a name is ignored and the sheet
// stays open.
void VVSocialIconActionSheet::actionToSnsButton(long tag) {
  const auto type = static_cast<std::int32_t>(tag - kButtonTagBase);
  const auto name = VVSocialSnsPlatformManager::getSnsPlatformString(type);
  if (!name) return;
  // Keep the sheet (and its handler) alive through the dismissal and the call.
  const auto self = std::static_pointer_cast<VVSocialIconActionSheet>(shared_from_this());
  dismiss();
  // These platforms push a screen of their own at once.
  if (type >= 10 && type <= 13) setHidden(true);
  // Called straight after the dismissal is started, without waiting for dismissCompletion_, so the
  // handler must not count on the cover being gone.
  if (actionSheetHandler_) actionSheetHandler_(*name);
}
