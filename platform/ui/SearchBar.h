#pragma once

// A search bar: a rounded text field (searchField) on a bar, with an optional cancel button.
// Editing the field reaches the search bar's delegate: begin and end, each text change,
// the return key as the search button, the cancel button. Main thread only.

#include <memory>
#include <string>

#include "ui/Button.h"
#include "ui/TextField.h"

namespace ui {

class SearchBar;

class SearchBarDelegate {
public:
  virtual ~SearchBarDelegate() = default;
  virtual bool searchBarShouldBeginEditing(SearchBar&) { return true; }
  virtual void searchBarTextDidBeginEditing(SearchBar&) {}
  virtual bool searchBarShouldEndEditing(SearchBar&) { return true; }
  virtual void searchBarTextDidEndEditing(SearchBar&) {}
  virtual void searchBarTextDidChange(SearchBar&, const std::string& text) {}
  virtual bool searchBarShouldChangeTextInRange(SearchBar&, ns::Range, const std::string&) { return true; }
  virtual void searchBarSearchButtonClicked(SearchBar&) {}
  virtual void searchBarCancelButtonClicked(SearchBar&) {}
};

enum class SearchBarStyle { Default = 0, Prominent = 1, Minimal = 2 };

class SearchBar : public View {
public:
  explicit SearchBar(const Rect& frame = Rect(0, 0, 320, 44));
  ~SearchBar() override;

  const std::string& text() const { return field_->text(); }
  void setText(const std::string& text) { field_->setText(text); }
  const std::string& placeholder() const { return field_->placeholder(); }
  void setPlaceholder(const std::string& placeholder) { field_->setPlaceholder(placeholder); }
  // The field joins the bar on first use (views cannot take subviews while being made).
  const std::shared_ptr<TextField>& searchField();
  bool showsCancelButton() const { return showsCancel_; }
  void setShowsCancelButton(bool shows, bool animated = false);
  const std::shared_ptr<Button>& cancelButton() const { return cancel_; }
  const ColorPtr& barTintColor() const { return barTint_; }
  void setBarTintColor(ColorPtr color);
  SearchBarStyle searchBarStyle() const { return style_; }
  void setSearchBarStyle(SearchBarStyle style);
  void setBackgroundImage(ImagePtr image);
  const ImagePtr& backgroundImage() const { return backgroundImage_; }
  void setDelegate(std::weak_ptr<SearchBarDelegate> delegate) { delegate_ = std::move(delegate); }
  std::shared_ptr<SearchBarDelegate> delegate() const { return delegate_.lock(); }

  bool becomeFirstResponder() override { return searchField()->becomeFirstResponder(); }
  bool resignFirstResponder() override { return field_->resignFirstResponder(); }
  bool canBecomeFirstResponder() const override { return true; }

  void layoutSubviews() override;
  void drawRect(cg::Context& context, const Rect& rect) override;
  bool drawsContent() const override { return true; }
  std::string className() const override { return "UISearchBar"; }

private:
  class Forwarder;
  void build();
  std::shared_ptr<TextField> field_;
  std::shared_ptr<Button> cancel_;
  std::shared_ptr<Forwarder> forwarder_;
  // The actions on the field and button that call back into the bar (removed when it goes).
  int changedAction_ = 0;
  int cancelAction_ = 0;
  bool showsCancel_ = false;
  ColorPtr barTint_;
  SearchBarStyle style_ = SearchBarStyle::Default;
  ImagePtr backgroundImage_;
  std::weak_ptr<SearchBarDelegate> delegate_;
};

}  // namespace ui
