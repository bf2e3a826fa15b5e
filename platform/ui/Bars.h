#pragma once

// The bars of the containers: bar-button items, navigation items and the navigation bar
// (NavigationController.h), tab-bar items and the tab bar (TabBarController.h). The bars are
// views drawn from their items: the navigation bar shows its top item's title (or title
// view) between its left items (or a back button titled after the item below) and its right
// items; the tab bar shows one button per item, image over title, the selected one tinted.
// Tapping a bar button runs its item's action. Main thread only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ns/Object.h"
#include "ui/Button.h"
#include "ui/Color.h"
#include "ui/Font.h"
#include "ui/Image.h"
#include "ui/View.h"

namespace ui {

class BarButtonItem;
using BarButtonItemPtr = std::shared_ptr<BarButtonItem>;

enum class BarButtonItemStyle { Plain = 0, Bordered = 1, Done = 2 };
enum class BarStyle { Default = 0, Black = 1 };

class BarButtonItem : public ns::Object, public std::enable_shared_from_this<BarButtonItem> {
public:
  using Action = std::function<void(BarButtonItem&)>;

  BarButtonItem() = default;
  BarButtonItem(std::string title, BarButtonItemStyle style, Action action)
      : title_(std::move(title)), style_(style), action_(std::move(action)) {}
  BarButtonItem(ImagePtr image, BarButtonItemStyle style, Action action)
      : image_(std::move(image)), style_(style), action_(std::move(action)) {}
  // An item that shows `view` as it is (the view handles its own touches).
  explicit BarButtonItem(ViewPtr customView) : customView_(std::move(customView)) {}
  // Spaces between the items of a toolbar: a flexible one takes a share of the room left,
  // a fixed one its width.
  static BarButtonItemPtr flexibleSpace();
  static BarButtonItemPtr fixedSpace(double width);
  bool isFlexibleSpace() const { return space_ == Space::Flexible; }
  bool isFixedSpace() const { return space_ == Space::Fixed; }

  const std::string& title() const { return title_; }
  void setTitle(const std::string& title);
  const ImagePtr& image() const { return image_; }
  void setImage(ImagePtr image);
  BarButtonItemStyle style() const { return style_; }
  void setStyle(BarButtonItemStyle style) { style_ = style; }
  const ViewPtr& customView() const { return customView_; }
  void setCustomView(ViewPtr view);
  const ColorPtr& tintColor() const { return tintColor_; }
  void setTintColor(ColorPtr color);
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled);
  long tag() const { return tag_; }
  void setTag(long tag) { tag_ = tag; }
  double width() const { return width_; }
  void setWidth(double width) { width_ = width; }
  void setAction(Action action) { action_ = std::move(action); }
  // A target held weakly.
  template <class T>
  void setTarget(const std::shared_ptr<T>& target, void (T::*action)(BarButtonItem&)) {
    std::weak_ptr<T> weak = target;
    action_ = [weak, action](BarButtonItem& item) {
      if (auto t = weak.lock()) ((*t).*action)(item);
    };
  }
  // Runs the action, as a tap on the item's button does.
  void perform();

  std::string className() const override { return "UIBarButtonItem"; }

  // The bar showing the item is told of changes.
  void setChangeHandler(std::function<void()> handler) { changed_ = std::move(handler); }

private:
  void changed() {
    if (changed_) changed_();
  }
  enum class Space { None, Flexible, Fixed };
  Space space_ = Space::None;
  std::string title_;
  ImagePtr image_;
  BarButtonItemStyle style_ = BarButtonItemStyle::Plain;
  ViewPtr customView_;
  ColorPtr tintColor_;
  bool enabled_ = true;
  long tag_ = 0;
  double width_ = 0;
  Action action_;
  std::function<void()> changed_;
};

class NavigationItem : public ns::Object {
public:
  explicit NavigationItem(std::string title = {}) : title_(std::move(title)) {}

  const std::string& title() const { return title_; }
  void setTitle(const std::string& title);
  const ViewPtr& titleView() const { return titleView_; }
  void setTitleView(ViewPtr view);
  const std::string& prompt() const { return prompt_; }
  void setPrompt(const std::string& prompt) { prompt_ = prompt; }
  BarButtonItemPtr leftBarButtonItem() const { return left_.empty() ? nullptr : left_.front(); }
  void setLeftBarButtonItem(BarButtonItemPtr item, bool animated = false);
  const std::vector<BarButtonItemPtr>& leftBarButtonItems() const { return left_; }
  void setLeftBarButtonItems(std::vector<BarButtonItemPtr> items, bool animated = false);
  BarButtonItemPtr rightBarButtonItem() const { return right_.empty() ? nullptr : right_.front(); }
  void setRightBarButtonItem(BarButtonItemPtr item, bool animated = false);
  // The first is the outermost (rightmost).
  const std::vector<BarButtonItemPtr>& rightBarButtonItems() const { return right_; }
  void setRightBarButtonItems(std::vector<BarButtonItemPtr> items, bool animated = false);
  // Shown by the next item's back button instead of a button titled after this item.
  const BarButtonItemPtr& backBarButtonItem() const { return back_; }
  void setBackBarButtonItem(BarButtonItemPtr item);
  bool hidesBackButton() const { return hidesBack_; }
  void setHidesBackButton(bool hides, bool animated = false);

  std::string className() const override { return "UINavigationItem"; }

  void setChangeHandler(std::function<void()> handler) { changed_ = std::move(handler); }

private:
  void changed() {
    if (changed_) changed_();
  }
  std::string title_;
  ViewPtr titleView_;
  std::string prompt_;
  std::vector<BarButtonItemPtr> left_;
  std::vector<BarButtonItemPtr> right_;
  BarButtonItemPtr back_;
  bool hidesBack_ = false;
  std::function<void()> changed_;
};

class NavigationBar : public View {
public:
  static constexpr double kHeight = 44;

  explicit NavigationBar(const Rect& frame = Rect());

  const std::vector<std::shared_ptr<NavigationItem>>& items() const { return items_; }
  void setItems(std::vector<std::shared_ptr<NavigationItem>> items, bool animated = false);
  void pushNavigationItem(std::shared_ptr<NavigationItem> item, bool animated = false);
  std::shared_ptr<NavigationItem> popNavigationItem(bool animated = false);
  std::shared_ptr<NavigationItem> topItem() const { return items_.empty() ? nullptr : items_.back(); }
  std::shared_ptr<NavigationItem> backItem() const { return items_.size() < 2 ? nullptr : items_[items_.size() - 2]; }

  BarStyle barStyle() const { return barStyle_; }
  void setBarStyle(BarStyle style);
  const ColorPtr& barTintColor() const { return barTintColor_; }
  void setBarTintColor(ColorPtr color);
  bool isTranslucent() const { return translucent_; }
  void setTranslucent(bool translucent) { translucent_ = translucent; }
  // The title's font and colour (null: bold 17 points, black).
  const FontPtr& titleFont() const { return titleFont_; }
  const ColorPtr& titleColor() const { return titleColor_; }
  void setTitleTextAttributes(FontPtr font, ColorPtr color);
  void setBackgroundImage(ImagePtr image);
  const ImagePtr& backgroundImage() const { return backgroundImage_; }
  void setShadowImage(ImagePtr image) { shadowImage_ = std::move(image); }
  const ImagePtr& shadowImage() const { return shadowImage_; }

  // The back button was tapped (the navigation controller pops).
  void setBackHandler(std::function<void()> handler) { onBack_ = std::move(handler); }
  // The views showing the top item: its title label (null with a title view) and the
  // buttons of the back button and bar-button items (custom views as they are).
  std::shared_ptr<Label> titleLabel() const { return titleLabel_; }
  std::shared_ptr<Button> backButton() const { return backButton_; }
  const std::vector<ViewPtr>& leftViews() const { return leftViews_; }
  const std::vector<ViewPtr>& rightViews() const { return rightViews_; }

  void layoutSubviews() override;
  Size sizeThatFits(Size size) const override { return Size{size.width, kHeight}; }
  void drawRect(cg::Context& context, const Rect& rect) override;
  bool drawsContent() const override { return true; }
  std::string className() const override { return "UINavigationBar"; }

private:
  void rebuild();
  ViewPtr viewForItem(const BarButtonItemPtr& item);

  std::vector<std::shared_ptr<NavigationItem>> items_;
  BarStyle barStyle_ = BarStyle::Default;
  ColorPtr barTintColor_;
  bool translucent_ = true;
  FontPtr titleFont_;
  ColorPtr titleColor_;
  ImagePtr backgroundImage_;
  ImagePtr shadowImage_;
  std::function<void()> onBack_;
  std::shared_ptr<Label> titleLabel_;
  ViewPtr titleView_;
  std::shared_ptr<Button> backButton_;
  std::vector<ViewPtr> leftViews_;
  std::vector<ViewPtr> rightViews_;
};

// A bar of bar-button items, left to right, with the spaces between them; subviews added
// by hand (a hint label) stay where they are put.
class Toolbar : public View {
public:
  static constexpr double kHeight = 44;

  explicit Toolbar(const Rect& frame = Rect());
  const std::vector<BarButtonItemPtr>& items() const { return items_; }
  void setItems(std::vector<BarButtonItemPtr> items, bool animated = false);
  BarStyle barStyle() const { return barStyle_; }
  void setBarStyle(BarStyle style);
  bool isTranslucent() const { return translucent_; }
  void setTranslucent(bool translucent);
  const ColorPtr& barTintColor() const { return barTintColor_; }
  void setBarTintColor(ColorPtr color);
  // The view showing item `index` (null for spaces).
  ViewPtr viewForItemAtIndex(std::size_t index) const { return index < views_.size() ? views_[index] : nullptr; }

  void layoutSubviews() override;
  Size sizeThatFits(Size size) const override { return Size{size.width, kHeight}; }
  void drawRect(cg::Context& context, const Rect& rect) override;
  bool drawsContent() const override { return true; }
  std::string className() const override { return "UIToolbar"; }

private:
  void rebuild();
  std::vector<BarButtonItemPtr> items_;
  std::vector<ViewPtr> views_;
  BarStyle barStyle_ = BarStyle::Default;
  bool translucent_ = true;
  ColorPtr barTintColor_;
};

class TabBarItem : public ns::Object {
public:
  TabBarItem() = default;
  TabBarItem(std::string title, ImagePtr image, ImagePtr selectedImage)
      : title_(std::move(title)), image_(std::move(image)), selectedImage_(std::move(selectedImage)) {}

  const std::string& title() const { return title_; }
  void setTitle(const std::string& title);
  const ImagePtr& image() const { return image_; }
  void setImage(ImagePtr image);
  // The image while selected (null: the image, tinted).
  const ImagePtr& selectedImage() const { return selectedImage_; }
  void setSelectedImage(ImagePtr image);
  const std::string& badgeValue() const { return badge_; }
  void setBadgeValue(const std::string& badge);
  long tag() const { return tag_; }
  void setTag(long tag) { tag_ = tag; }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  std::string className() const override { return "UITabBarItem"; }

  void setChangeHandler(std::function<void()> handler) { changed_ = std::move(handler); }

private:
  void changed() {
    if (changed_) changed_();
  }
  std::string title_;
  ImagePtr image_;
  ImagePtr selectedImage_;
  std::string badge_;
  long tag_ = 0;
  bool enabled_ = true;
  std::function<void()> changed_;
};

class TabBar : public View {
public:
  static constexpr double kHeight = 49;

  explicit TabBar(const Rect& frame = Rect());

  const std::vector<std::shared_ptr<TabBarItem>>& items() const { return items_; }
  void setItems(std::vector<std::shared_ptr<TabBarItem>> items, bool animated = false);
  std::shared_ptr<TabBarItem> selectedItem() const { return selected_.lock(); }
  void setSelectedItem(const std::shared_ptr<TabBarItem>& item);
  const ColorPtr& barTintColor() const { return barTintColor_; }
  void setBarTintColor(ColorPtr color);
  const ColorPtr& unselectedItemTintColor() const { return unselectedTint_; }
  void setUnselectedItemTintColor(ColorPtr color);
  void setBackgroundImage(ImagePtr image);
  const ImagePtr& backgroundImage() const { return backgroundImage_; }
  bool isTranslucent() const { return translucent_; }
  void setTranslucent(bool translucent) { translucent_ = translucent; }

  // A tap on an item's button (the tab bar controller selects it).
  void setSelectHandler(std::function<void(const std::shared_ptr<TabBarItem>&)> handler) {
    onSelect_ = std::move(handler);
  }
  // The button that shows item `index`.
  std::shared_ptr<Button> buttonAtIndex(std::size_t index) const {
    return index < buttons_.size() ? buttons_[index] : nullptr;
  }

  void layoutSubviews() override;
  Size sizeThatFits(Size size) const override { return Size{size.width, kHeight}; }
  void drawRect(cg::Context& context, const Rect& rect) override;
  bool drawsContent() const override { return true; }
  std::string className() const override { return "UITabBar"; }

private:
  void rebuild();
  void refreshButtons();

  std::vector<std::shared_ptr<TabBarItem>> items_;
  std::weak_ptr<TabBarItem> selected_;
  ColorPtr barTintColor_;
  ColorPtr unselectedTint_;
  ImagePtr backgroundImage_;
  bool translucent_ = true;
  std::function<void(const std::shared_ptr<TabBarItem>&)> onSelect_;
  std::vector<std::shared_ptr<Button>> buttons_;
};

}  // namespace ui
