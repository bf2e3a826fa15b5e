/*
 * Turns item models into the subviews of three bars and paints the bars behind them. Giving a bar
 * its items makes their views and leaves a change handler in each listed item; an item's notifying
 * setter calls it, and the navigation bar and toolbar then make their views afresh while the tab
 * bar refills its buttons in place. These passes only ask for layout, and layoutSubviews places
 * the views later. An item holds one handler, so the bar that set it last is the one told. The
 * handlers reach the bar through weak_from_this, so a bar must be owned by a shared_ptr before it
 * gets items.
 */
#include "ui/Bars.h"

#include <algorithm>
#include <cmath>

#include "cg/Context.h"
#include "ui/SystemText.h"

namespace ui {

namespace {

// A null colour paints nothing and leaves the context's fill colour as it was.
void fill(cg::Context& context, const Rect& rect, const ColorPtr& color) {
  if (!color) return;
  context.setFillColor(color->cgColor());
  context.fillRect(rect);
}

// A thin line along an edge, as the platform's bars have.
void hairline(cg::Context& context, double y, double width) {
  // The line is half a point tall and grows downwards from y, so a caller that wants it along the
  // bottom edge passes the height less 0.5.
  context.setFillColor(cg::Color::rgb(0, 0, 0, 0.3));
  context.fillRect(Rect(0, y, width, 0.5));
}

// A tab's button: the image above the title, both centred.
class TabBarButton : public Button {
public:
  void layoutSubviews() override {
    // The base class goes first: it sets image and title side by side, and would undo the frames
    // below if it ran after them.
    Button::layoutSubviews();
    const Rect b = bounds();
    auto image = currentImage();
    if (image) {
      // The image may use the height less 18 points and is never enlarged. In a button 49 high a
      // 60 by 40 image gets min(40, 31) = 31 high and 60 * 31 / 40 = 46.5 wide, so its proportions
      // hold.
      const double ih = std::min(image->size().height, std::max(0.0, b.height() - 18));
      // An image of zero height would divide by zero here, so it gets no width either.
      const double iw = image->size().height > 0 ? image->size().width * ih / image->size().height : 0;
      imageView()->setFrame(Rect((b.width() - iw) / 2, 4, iw, ih));
    }
    titleLabel()->setFrame(Rect(0, b.height() - 15, b.width(), 13));
  }
};

}  // namespace

// The button that shows a bar-button item (its custom view when it has one); light titles
// on dark bars.
ViewPtr barButtonView(const BarButtonItemPtr& item, bool light);

// --- Items ---

BarButtonItemPtr BarButtonItem::flexibleSpace() {
  auto item = std::make_shared<BarButtonItem>();
  item->space_ = Space::Flexible;
  return item;
}

// The toolbar takes the width as given, even a negative one, because a space has no view to
// measure instead: -8 cancels the 8-point gap that follows the space.
BarButtonItemPtr BarButtonItem::fixedSpace(double width) {
  auto item = std::make_shared<BarButtonItem>();
  item->space_ = Space::Fixed;
  item->width_ = width;
  return item;
}

// The value is stored before the handler runs, because a bar reads the item again inside that
// call. The other notifying setters keep the same order.
void BarButtonItem::setTitle(const std::string& title) {
  title_ = title;
  changed();
}

void BarButtonItem::setImage(ImagePtr image) {
  image_ = std::move(image);
  changed();
}

void BarButtonItem::setCustomView(ViewPtr view) {
  customView_ = std::move(view);
  changed();
}

void BarButtonItem::setTintColor(ColorPtr color) {
  tintColor_ = std::move(color);
  changed();
}

void BarButtonItem::setEnabled(bool enabled) {
  enabled_ = enabled;
  changed();
}

// Does nothing for a disabled item or one without an action. The item must be owned by a
// shared_ptr, since shared_from_this throws otherwise.
void BarButtonItem::perform() {
  if (!enabled_ || !action_) return;
  // The action may drop the last outside reference to the item or give it a new action. This
  // reference and the copy of the function keep both alive until the call returns.
  auto keep = shared_from_this();
  auto action = action_;
  action(*this);
}

void NavigationItem::setTitle(const std::string& title) {
  title_ = title;
  changed();
}

void NavigationItem::setTitleView(ViewPtr view) {
  titleView_ = std::move(view);
  changed();
}

// Replaces the whole left side. A null item leaves it empty, which lets the bar show its back
// button again. The animation flag is ignored, so the change applies at once.
void NavigationItem::setLeftBarButtonItem(BarButtonItemPtr item, bool) {
  left_.clear();
  if (item) left_.push_back(std::move(item));
  changed();
}

void NavigationItem::setLeftBarButtonItems(std::vector<BarButtonItemPtr> items, bool) {
  // Nulls are dropped here because the bar dereferences each item when it makes the views.
  std::erase(items, nullptr);
  left_ = std::move(items);
  changed();
}

void NavigationItem::setRightBarButtonItem(BarButtonItemPtr item, bool) {
  right_.clear();
  if (item) right_.push_back(std::move(item));
  changed();
}

void NavigationItem::setRightBarButtonItems(std::vector<BarButtonItemPtr> items, bool) {
  std::erase(items, nullptr);
  right_ = std::move(items);
  changed();
}

// Read while this item lies directly below the top one. The bar takes only the title from it.
void NavigationItem::setBackBarButtonItem(BarButtonItemPtr item) {
  back_ = std::move(item);
  changed();
}

void NavigationItem::setHidesBackButton(bool hides, bool) {
  hidesBack_ = hides;
  changed();
}

void TabBarItem::setTitle(const std::string& title) {
  title_ = title;
  changed();
}

void TabBarItem::setImage(ImagePtr image) {
  image_ = std::move(image);
  changed();
}

void TabBarItem::setSelectedImage(ImagePtr image) {
  selectedImage_ = std::move(image);
  changed();
}

void TabBarItem::setBadgeValue(const std::string& badge) {
  badge_ = badge;
  changed();
}

// --- Navigation bar ---

NavigationBar::NavigationBar(const Rect& frame) : View(frame) {
  // The bottom line's position depends on the height, so a resize has to redraw the bar rather
  // than stretch the old picture. No views are made here, as weak_from_this is still empty during
  // construction.
  setContentMode(ViewContentMode::Redraw);
  setNeedsDisplay();
}

void NavigationBar::setItems(std::vector<std::shared_ptr<NavigationItem>> items, bool) {
  // Old items are silenced before the new list comes in, so a dropped item no longer reaches this
  // bar. An item in both lists gets its handler back in rebuild, which is why the clearing must
  // come first.
  for (const auto& i : items_) i->setChangeHandler({});
  std::erase(items, nullptr);
  items_ = std::move(items);
  rebuild();
}

void NavigationBar::pushNavigationItem(std::shared_ptr<NavigationItem> item, bool) {
  if (!item) return;
  items_.push_back(std::move(item));
  rebuild();
}

// Gives null on an empty bar, and will pop the last item too. The popped item loses its handler,
// so later changes to it don't rebuild this bar.
std::shared_ptr<NavigationItem> NavigationBar::popNavigationItem(bool) {
  if (items_.empty()) return nullptr;
  auto top = items_.back();
  items_.pop_back();
  top->setChangeHandler({});
  rebuild();
  return top;
}

void NavigationBar::setBarStyle(BarStyle style) {
  barStyle_ = style;
  setNeedsDisplay();
}

void NavigationBar::setBarTintColor(ColorPtr color) {
  barTintColor_ = std::move(color);
  setNeedsDisplay();
}

// Font and colour are replaced together, and a null for either brings back its default. The label
// takes both when it is made, hence the rebuild.
void NavigationBar::setTitleTextAttributes(FontPtr font, ColorPtr color) {
  titleFont_ = std::move(font);
  titleColor_ = std::move(color);
  rebuild();
}

void NavigationBar::setBackgroundImage(ImagePtr image) {
  backgroundImage_ = std::move(image);
  setNeedsDisplay();
}

ViewPtr NavigationBar::viewForItem(const BarButtonItemPtr& item) { return barButtonView(item, false); }

ViewPtr barButtonView(const BarButtonItemPtr& item, bool light) {
  // A custom view is handed back untouched: no size, tint or enabled state is applied, and the
  // item's action is not attached to it.
  if (item->customView()) return item->customView();
  auto button = Button::buttonWithType(ButtonType::System);
  // An image wins over the title, which is then not shown.
  if (item->image())
    button->setImage(item->image(), ControlStateNormal);
  else
    button->setTitle(item->title(), ControlStateNormal);
  // The item's own tint comes before the white used on dark bars. With neither, the button keeps
  // the tint it would have anyway.
  if (item->tintColor())
    button->setTintColor(item->tintColor());
  else if (light)
    button->setTintColor(Color::whiteColor());
  button->setEnabled(item->isEnabled());
  if (item->style() == BarButtonItemStyle::Done)
    button->titleLabel()->setFont(Font::boldSystemFontOfSize(Font::labelFontSize()));
  // The button does not keep its item alive. A tap after the item has gone does nothing.
  std::weak_ptr<BarButtonItem> weak = item;
  button->addAction(
      [weak](Control&, const Event*) {
        if (auto i = weak.lock()) i->perform();
      },
      ControlEventTouchUpInside);
  // Measured last, once title, image and font are set. The navigation bar's layout reads this
  // frame as the wanted size.
  const Size fit = button->sizeThatFits(Size{0, 0});
  button->setFrame(Rect(0, 0, fit.width, fit.height));
  return button;
}

// Takes down the views of the former top item and makes those of the present one. Custom views and
// title views belong to the items and are used again, so they leave the bar first and are added
// back below.
void NavigationBar::rebuild() {
  for (const auto& v : leftViews_) v->removeFromSuperview();
  for (const auto& v : rightViews_) v->removeFromSuperview();
  if (titleLabel_) titleLabel_->removeFromSuperview();
  if (titleView_) titleView_->removeFromSuperview();
  if (backButton_) backButton_->removeFromSuperview();
  leftViews_.clear();
  rightViews_.clear();
  titleLabel_.reset();
  titleView_.reset();
  backButton_.reset();
  // Weak, because the bar owns the items and the items own the handlers: a strong pointer would
  // close a cycle and keep the bar alive.
  std::weak_ptr<View> weakSelf = std::static_pointer_cast<View>(weak_from_this().lock());
  // Items below the top get the handler too, since the back button may take its title from the one
  // beneath.
  for (const auto& item : items_)
    item->setChangeHandler([weakSelf] {
      if (auto me = std::static_pointer_cast<NavigationBar>(weakSelf.lock())) me->rebuild();
    });
  auto top = topItem();
  if (!top) {
    setNeedsDisplay();
    return;
  }
  if (top->titleView()) {
    titleView_ = top->titleView();
    addSubview(titleView_);
  } else {
    titleLabel_ = std::make_shared<Label>();
    titleLabel_->setFont(titleFont_ ? titleFont_ : Font::boldSystemFontOfSize(Font::labelFontSize()));
    // A colour set by the caller wins. Otherwise the title is white on the black style and black
    // on the default one.
    titleLabel_->setTextColor(titleColor_ ? titleColor_
                                          : (barStyle_ == BarStyle::Black ? Color::whiteColor() : Color::blackColor()));
    titleLabel_->setTextAlignment(TextAlignment::Center);
    titleLabel_->setText(top->title());
    addSubview(titleLabel_);
  }
  if (!top->leftBarButtonItems().empty()) {
    for (const auto& item : top->leftBarButtonItems()) leftViews_.push_back(viewForItem(item));
  } else if (auto back = backItem(); back && !top->hidesBackButton()) {
    // Reached only when the top item has no left items, another item lies below it and it doesn't
    // hide the button. With items titled Mail and then Inbox, the button reads "‹ Mail".
    backButton_ = Button::buttonWithType(ButtonType::System);
    const auto& custom = back->backBarButtonItem();
    std::string title = custom ? custom->title() : back->title();
    // An empty title from either source ends in the system's word for Back. An untitled custom
    // back item therefore doesn't fall back to the title of the item below.
    if (title.empty()) title = localizedSystemText(SystemText::Back);
    backButton_->setTitle("\u2039 " + title, ControlStateNormal);
    const Size fit = backButton_->sizeThatFits(Size{0, 0});
    backButton_->setFrame(Rect(0, 0, fit.width, fit.height));
    std::weak_ptr<View> weak = std::static_pointer_cast<View>(weak_from_this().lock());
    backButton_->addAction(
        [weak](Control&, const Event*) {
          // The handler is looked up at the time of the tap, so it may be set after the button was
          // made. The bar only reports the tap and leaves its items alone.
          auto me = std::static_pointer_cast<NavigationBar>(weak.lock());
          if (me && me->onBack_) me->onBack_();
        },
        ControlEventTouchUpInside);
    // Listed with the left views, so layout sizes and places it like any other left item.
    leftViews_.push_back(backButton_);
  }
  for (const auto& item : top->rightBarButtonItems()) rightViews_.push_back(viewForItem(item));
  // Buttons are added after the title and so lie in front of it where they overlap.
  for (const auto& v : leftViews_) addSubview(v);
  for (const auto& v : rightViews_) addSubview(v);
  setNeedsLayout();
  setNeedsDisplay();
}

void NavigationBar::layoutSubviews() {
  const Rect b = bounds();
  const double h = b.height();
  // Made buttons come sized to fit (barButtonView); custom views keep their own size.
  auto sized = [&](const ViewPtr& v) {
    const Size s = v->frame().size;
    // No button takes more than a third of the bar's width. A view without a height gets the full
    // height of the bar.
    return Size{std::min(s.width, b.width() / 3), std::min(s.height > 0 ? s.height : h, h)};
  };
  double left = 8;
  for (const auto& v : leftViews_) {
    const Size s = sized(v);
    v->setFrame(Rect(left, (h - s.height) / 2, s.width, s.height));
    left += s.width + 8;
  }
  // The right side is filled from the edge inwards, which makes the first item the outermost.
  double right = b.width() - 8;
  for (const auto& v : rightViews_) {
    const Size s = sized(v);
    right -= s.width;
    v->setFrame(Rect(right, (h - s.height) / 2, s.width, s.height));
    right -= 8;
  }
  // The title is centred on the bar, narrowed to stay clear of the buttons.
  const double room = std::max(0.0, std::min(b.width() / 2 - left, right - b.width() / 2));
  if (titleLabel_) {
    // The room is the smaller half-width left free, so the title stays centred. On a 320-point bar
    // with a 60-point left and a 50-point right button, left ends at 76 and right at 254; room is
    // min(84, 94) = 84 and the title gets at most 168 points.
    const double w = std::min(titleLabel_->sizeThatFits(Size{0, 0}).width, 2 * room);
    titleLabel_->setFrame(Rect((b.width() - w) / 2, 0, w, h));
  }
  if (titleView_) {
    // A title view keeps its own size up to that of the bar. The room worked out for the label is
    // not applied to it.
    Size s = titleView_->frame().size;
    s.width = std::min(s.width, b.width());
    s.height = std::min(s.height, h);
    titleView_->setFrame(Rect((b.width() - s.width) / 2, (h - s.height) / 2, s.width, s.height));
  }
}

void NavigationBar::drawRect(cg::Context& context, const Rect&) {
  const Rect b = bounds();
  if (backgroundImage_) {
    backgroundImage_->drawInContext(context, b);
  } else {
    // A tint colour is used exactly as given. Translucency affects only the default colours,
    // through their alpha.
    ColorPtr color = barTintColor_;
    if (!color)
      color = barStyle_ == BarStyle::Black ? Color::colorWithWhite(0.11, translucent_ ? 0.9 : 1)
                                           : Color::colorWithWhite(0.97, translucent_ ? 0.9 : 1);
    fill(context, b, color);
  }
  if (!shadowImage_) hairline(context, b.height() - 0.5, b.width());
}

// --- Toolbar ---

Toolbar::Toolbar(const Rect& frame) : View(frame) {
  setContentMode(ViewContentMode::Redraw);
  setNeedsDisplay();
}

void Toolbar::setItems(std::vector<BarButtonItemPtr> items, bool) {
  std::erase(items, nullptr);
  items_ = std::move(items);
  rebuild();
}

// A rebuild is needed as well as a redraw, because the white tint for dark bars is chosen when a
// button is made.
void Toolbar::setBarStyle(BarStyle style) {
  barStyle_ = style;
  rebuild();
  setNeedsDisplay();
}

void Toolbar::setTranslucent(bool translucent) {
  translucent_ = translucent;
  setNeedsDisplay();
}

void Toolbar::setBarTintColor(ColorPtr color) {
  barTintColor_ = std::move(color);
  setNeedsDisplay();
}

// Removes only the views made for items, so subviews added by hand survive.
void Toolbar::rebuild() {
  for (const auto& v : views_)
    if (v) v->removeFromSuperview();
  views_.clear();
  std::weak_ptr<View> weakSelf = std::static_pointer_cast<View>(weak_from_this().lock());
  for (const auto& item : items_) {
    ViewPtr v;
    if (!item->isFlexibleSpace() && !item->isFixedSpace()) {
      v = barButtonView(item, barStyle_ == BarStyle::Black);
      addSubview(v);
    }
    // Spaces add a null, which keeps views_ in step with items_. Layout uses one index for both.
    views_.push_back(v);
    // Spaces get a handler as well. It holds the bar weakly, since the bar owns the items.
    item->setChangeHandler([weakSelf] {
      if (auto me = std::static_pointer_cast<Toolbar>(weakSelf.lock())) me->rebuild();
    });
  }
  setNeedsLayout();
}

void Toolbar::layoutSubviews() {
  const Rect b = bounds();
  constexpr double kMargin = 12, kGap = 8;
  // Widths: an item's own, else its view's fitting size; the room left goes to the
  // flexible spaces in equal shares.
  std::vector<double> widths(items_.size(), 0);
  // Starts with both margins. Each item but the last then adds a gap, flexible spaces included.
  // For two 50-point buttons around a flexible space on a 320-point bar, used is 24 + 58 + 8 + 50
  // = 140, and the space gets 180.
  double used = 2 * kMargin;
  int flexible = 0;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const auto& item = items_[i];
    if (item->isFlexibleSpace()) {
      ++flexible;
      used += i + 1 < items_.size() ? kGap : 0;
      continue;
    }
    // A positive width on the item overrides the measured one. A custom view counts with its
    // present frame, a made button with its fitting size.
    double w = item->width();
    if (w <= 0 && views_[i])
      w = item->customView() ? views_[i]->frame().width() : views_[i]->sizeThatFits(Size{0, 0}).width;
    widths[i] = w;
    used += w + (i + 1 < items_.size() ? kGap : 0);
  }
  // When the items alone overfill the bar, flexible spaces shrink to nothing and the last items
  // run past the right edge.
  const double share = flexible > 0 ? std::max(0.0, b.width() - used) / flexible : 0;
  double x = kMargin;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const double w = items_[i]->isFlexibleSpace() ? share : widths[i];
    if (const auto& v = views_[i]) {
      // Made buttons fill the bar's height. A custom view keeps its own height, up to the bar's,
      // and is centred.
      const double h = items_[i]->customView() ? std::min(v->frame().height(), b.height()) : b.height();
      v->setFrame(Rect(x, (b.height() - h) / 2, w, h));
    }
    // Advances for spaces too, though they have no view to place. In the example above, the second
    // button starts at 12 + 58 + 188 = 258 and ends at 308, the right margin.
    x += w + kGap;
  }
}

void Toolbar::drawRect(cg::Context& context, const Rect&) {
  const Rect b = bounds();
  ColorPtr color = barTintColor_;
  if (!color)
    color = barStyle_ == BarStyle::Black ? Color::colorWithWhite(0.11, translucent_ ? 0.75 : 1)
                                         : Color::colorWithWhite(0.97, translucent_ ? 0.9 : 1);
  fill(context, b, color);
  // The line runs along the top edge here, while the navigation bar has it at the bottom.
  hairline(context, 0, b.width());
}

// --- Tab bar ---

TabBar::TabBar(const Rect& frame) : View(frame) {
  setContentMode(ViewContentMode::Redraw);
  setNeedsDisplay();
}

void TabBar::setItems(std::vector<std::shared_ptr<TabBarItem>> items, bool) {
  for (const auto& i : items_) i->setChangeHandler({});
  std::erase(items, nullptr);
  items_ = std::move(items);
  // Selection goes by identity: an item missing from the new list is deselected, even if another
  // has the same title.
  if (auto s = selected_.lock(); s && std::find(items_.begin(), items_.end(), s) == items_.end()) selected_.reset();
  rebuild();
}

// Doesn't call the select handler, so that handler can call this without looping. Null, or an item
// not in the bar, leaves all buttons unselected.
void TabBar::setSelectedItem(const std::shared_ptr<TabBarItem>& item) {
  selected_ = item;
  refreshButtons();
}

void TabBar::setBarTintColor(ColorPtr color) {
  barTintColor_ = std::move(color);
  setNeedsDisplay();
}

void TabBar::setUnselectedItemTintColor(ColorPtr color) {
  unselectedTint_ = std::move(color);
  refreshButtons();
}

void TabBar::setBackgroundImage(ImagePtr image) {
  backgroundImage_ = std::move(image);
  setNeedsDisplay();
}

// Makes one blank button per item in the same order, so an index means the same in buttons_ and
// items_. Titles and images come from refreshButtons at the end.
void TabBar::rebuild() {
  for (const auto& b : buttons_) b->removeFromSuperview();
  buttons_.clear();
  std::weak_ptr<View> weakSelf = std::static_pointer_cast<View>(weak_from_this().lock());
  for (const auto& item : items_) {
    std::shared_ptr<Button> button = std::make_shared<TabBarButton>();
    button->titleLabel()->setFont(Font::systemFontOfSize(10));
    std::weak_ptr<TabBarItem> weakItem = item;
    button->addAction(
        [weakSelf, weakItem](Control&, const Event*) {
          auto me = std::static_pointer_cast<TabBar>(weakSelf.lock());
          auto it = weakItem.lock();
          // A tap only reports the item; the selection changes when setSelectedItem is called.
          // Whether the item is enabled is asked at each tap, so a change to it needs no refresh.
          if (me && it && it->isEnabled() && me->onSelect_) me->onSelect_(it);
        },
        ControlEventTouchUpInside);
    item->setChangeHandler([weakSelf] {
      // A changed item alters only what its button shows, so the buttons are kept and refilled.
      if (auto me = std::static_pointer_cast<TabBar>(weakSelf.lock())) me->refreshButtons();
    });
    addSubview(button);
    buttons_.push_back(button);
  }
  refreshButtons();
  setNeedsLayout();
}

void TabBar::refreshButtons() {
  auto selected = selected_.lock();
  const auto gray = unselectedTint_ ? unselectedTint_ : Color::colorWithWhite(0.57, 1);
  for (std::size_t i = 0; i < buttons_.size() && i < items_.size(); ++i) {
    const auto& item = items_[i];
    const auto& button = buttons_[i];
    const bool on = item == selected;
    button->setTitle(item->title(), ControlStateNormal);
    button->setTitleColor(on ? tintColor() : gray, ControlStateNormal);
    // A selected item without a selected image shows its normal one.
    button->setImage(on && item->selectedImage() ? item->selectedImage() : item->image(), ControlStateNormal);
    // Content is set for the normal state alone. A selected button still finds it, because Button
    // falls back to that state.
    button->setSelected(on);
  }
  setNeedsLayout();
}

void TabBar::layoutSubviews() {
  const Rect b = bounds();
  // Without buttons the width below would be divided by zero.
  if (buttons_.empty()) return;
  // Equal shares, not rounded: four buttons on 375 points get 93.75 each.
  const double w = b.width() / buttons_.size();
  for (std::size_t i = 0; i < buttons_.size(); ++i) buttons_[i]->setFrame(Rect(i * w, 0, w, b.height()));
}

void TabBar::drawRect(cg::Context& context, const Rect&) {
  const Rect b = bounds();
  if (backgroundImage_)
    backgroundImage_->drawInContext(context, b);
  else
    fill(context, b, barTintColor_ ? barTintColor_ : Color::colorWithWhite(0.97, translucent_ ? 0.9 : 1));
  hairline(context, 0, b.width());
}

}  // namespace ui
