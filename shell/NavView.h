#pragma once

// The application's own navigation bar, drawn in place of the platform's: a left button
// (logo or back arrow), a right button (share, or search on the search pages), a search
// icon, a title and a search field. The owner creates it, sets the delegate, then calls
// initViewsByLevel once with its page level:
//   0      a tab's root page: logo, "Glimwick", search icon and share button;
//   11111  the search pages: back arrow, search field and an orange search button (Return
//          in the field is a tap on it);
//   other  pushed pages and the image viewer (10000): back arrow and a centred title.
// Geometry follows the main screen's width, whatever width the bar is given. Taps reach
// the owner only through the delegate. Main thread only.

#include <cstdint>
#include <memory>

#include "ui/Button.h"
#include "ui/Label.h"
#include "ui/TextField.h"
#include "ui/View.h"

class NavView;

// Every operation is optional: the defaults ignore the tap.
class NavViewDelegate {
public:
  virtual ~NavViewDelegate() = default;
  virtual void leftItemClick(ui::Button& sender) {}
  virtual void rightItemClick(ui::Button& sender) {}
  virtual void searchItemClick(ui::Button& sender) {}
};

class NavView : public ui::View {
public:
  static constexpr std::int64_t kSearchLevel = 11111;
  static constexpr std::int64_t kImageViewerLevel = 10000;

  // Builds the bar with every subview (a tree needs the shared bar, so the constructor alone
  // makes an empty view).
  static std::shared_ptr<NavView> create(const ui::Rect& frame);
  explicit NavView(const ui::Rect& frame);

  void initViewsByLevel(std::int64_t level);
  void layoutSubviews() override;

  void leftItemClick(ui::Button& sender);
  void rightItemClick(ui::Button& sender);
  void searchItemClick(ui::Button& sender);

  const std::shared_ptr<ui::Button>& leftItem() const { return leftItem_; }
  const std::shared_ptr<ui::Button>& rightItem() const { return rightItem_; }
  const std::shared_ptr<ui::Button>& searchItem() const { return searchItem_; }
  const std::shared_ptr<ui::Label>& titleLbl() const { return titleLbl_; }
  const std::shared_ptr<ui::TextField>& searchTF() const { return searchTF_; }
  std::shared_ptr<NavViewDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<NavViewDelegate> delegate) { delegate_ = std::move(delegate); }

  // While set, the search field takes the keys the moment the bar is put on the screen, not
  // once its page has slid in: keys typed meanwhile would otherwise be lost.
  void setFocusesSearchWhenShown(bool focuses) { focusesSearchWhenShown_ = focuses; }
  void didMoveToWindow() override;

  std::string className() const override { return "NavView"; }

private:
  void build();
  void styleTitle();

  std::int64_t level_ = 0;
  std::shared_ptr<ui::Button> leftItem_;
  std::shared_ptr<ui::Button> rightItem_;
  std::shared_ptr<ui::Button> searchItem_;
  std::shared_ptr<ui::Label> titleLbl_;
  std::shared_ptr<ui::TextField> searchTF_;
  std::weak_ptr<NavViewDelegate> delegate_;
  bool leftActionAdded_ = false;
  bool returnActionAdded_ = false;
  bool focusesSearchWhenShown_ = false;
};
