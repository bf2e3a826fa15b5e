#include "share/core/VVSocialScreens.h"

#include "share/core/VVSocialPartSlot.h"
#include "share/core/VVSocialSnsPlatformInternal.h"
#include "share/core/VVSocialSnsPlatformManager.h"
#include "ui/Color.h"
#include "ui/Font.h"
#include "ui/Label.h"

namespace {

// The platform's display text, or its name.
std::string displayName(const std::string& name) {
  const auto platform = VVSocialSnsPlatformManager::sharedInstance().registeredPlatform(name);
  return platform && platform->displayName() ? *platform->displayName() : name;
}

// The names of registered platforms the SDK's lists do not hide, in order.
std::vector<std::string> offered(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    const auto platform = VVSocialSnsPlatformManager::sharedInstance().registeredPlatform(name);
    // Order and duplicates are kept: a name given twice is offered twice.
    if (platform && !platform->platformInternal()->isHidden()) out.push_back(name);
  }
  return out;
}

// A screen that stands in for the SDK's share, authorisation and friend screens: it names
// its platform, or lists the platforms a share list would offer.
class PlaceholderScreen : public ui::ViewController, public VVSocialShareListScreen {
public:
  explicit PlaceholderScreen(std::string text) : text_(std::move(text)) {}

  // Flattens one level of lists: "a", ["b", "c"] becomes a, b, c. Lists nested deeper and entries
  // that are not text are skipped.
  void setAllSnsArray(const ns::Array& names) override {
    std::vector<std::string> flat;
    for (const auto& entry : names) {
      if (const auto* name = entry.getString()) flat.push_back(*name);
      if (const auto* group = entry.getArray()) {
        for (const auto& member : *group) {
          if (const auto* name = member.getString()) flat.push_back(*name);
        }
      }
    }
    text_.clear();
    // The line break goes before each further name, so the text neither starts nor ends with one.
    for (const auto& name : offered(flat)) text_ += (text_.empty() ? "" : "\n") + displayName(name);
    // Before the view has loaded there is no label; viewDidLoad then shows the text kept here.
    if (label_) label_->setText(text_);
  }

  void viewDidLoad() override {
    view()->setBackgroundColor(ui::Color::whiteColor());
    label_ = std::make_shared<ui::Label>(view()->bounds());
    label_->setAutoresizingMask(ui::ViewAutoresizingFlexibleWidth | ui::ViewAutoresizingFlexibleHeight);
    label_->setTextAlignment(cg::TextAlignment::Center);
    // Zero lifts the limit on lines, which the list needs with its one platform per line.
    label_->setNumberOfLines(0);
    label_->setFont(ui::Font::systemFontOfSize(17));
    label_->setText(text_);
    view()->addSubview(label_);
  }

private:
  std::string text_;
  std::shared_ptr<ui::Label> label_;
};

// A column of one button per offered platform along the bottom of a view, over a dimmed
// cover; a tap on a button picks the platform, a tap on the cover closes the sheet. The
// sheet is the cover view: the view it is shown in holds it.
class PlaceholderIconSheet : public ui::Control, public VVSocialIconSheet {
public:
  PlaceholderIconSheet(std::vector<std::string> names, VVSocialScreens::IconHandler handler)
      : names_(std::move(names)), handler_(std::move(handler)) {}

  // shared_from_this needs the sheet to be owned by a shared pointer already, as
  // makeIconActionSheet arranges.
  ui::ViewPtr view() override { return std::static_pointer_cast<ui::View>(shared_from_this()); }
  void setSnsNames(std::vector<std::string> names) override { names_ = std::move(names); }
  void setDismissCompletion(std::function<void()> completion) override { dismissed_ = std::move(completion); }
  // The placeholder presents no controller and calls no service, so it drops both.
  void setPresentingViewController(const ui::ViewControllerPtr&) override {}
  void setSocialControllerService(const std::shared_ptr<VVSocialControllerService>&) override {}

  void showInView(const ui::ViewPtr& host) override {
    if (!host) return;
    const ui::Rect bounds = host->bounds();
    setFrame(bounds);
    setBackgroundColor(ui::Color::colorWithWhite(0, 0.4));
    // The actions are held by the sheet and its buttons; a strong pointer in them would form a
    // cycle and keep the sheet alive after its removal.
    std::weak_ptr<ui::View> weak = view();
    addAction(
        [weak](ui::Control&, const ui::Event*) {
          if (const auto self = std::dynamic_pointer_cast<PlaceholderIconSheet>(weak.lock())) self->dismiss();
        },
        ui::ControlEventTouchUpInside);
    // Names are filtered when the sheet is shown, so a later setSnsNames does not change the
    // buttons already built.
    const auto names = offered(names_);
    const double rowHeight = 44;
    const double height = rowHeight * static_cast<double>(names.size());
    // Sits on the bottom edge: three platforms make a height of 132, so in a view 568 high the
    // panel starts at 436.
    auto panel = std::make_shared<ui::View>(ui::Rect(0, bounds.size.height - height, bounds.size.width, height));
    panel->setBackgroundColor(ui::Color::whiteColor());
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto button = ui::Button::buttonWithType(ui::ButtonType::System);
      button->setFrame(ui::Rect(0, rowHeight * static_cast<double>(i), bounds.size.width, rowHeight));
      button->setTitle(displayName(names[i]), ui::ControlStateNormal);
      button->addAction(
          [weak, name = names[i]](ui::Control&, const ui::Event*) {
            const auto self = std::dynamic_pointer_cast<PlaceholderIconSheet>(weak.lock());
            if (!self) return;
            // The dismiss completion therefore runs before the handler. The locked pointer keeps
            // the sheet, and with it handler_, alive after the host has let go.
            self->dismiss();
            if (self->handler_) self->handler_(name);
          },
          ui::ControlEventTouchUpInside);
      panel->addSubview(button);
    }
    addSubview(panel);
    host->addSubview(view());
  }

  void dismiss() override {
    // Removal may drop the last other owner, and dismissed_ is still read afterwards; this pointer
    // keeps the sheet alive until the method returns.
    const auto self = view();
    // A sheet that is not in a view was never shown or has already gone, so a second dismiss does
    // not call the completion again.
    if (!superview()) return;
    removeFromSuperview();
    if (dismissed_) dismissed_();
  }

private:
  std::vector<std::string> names_;
  VVSocialScreens::IconHandler handler_;
  std::function<void()> dismissed_;
};

class PlaceholderScreens : public VVSocialScreens {
public:
  ui::ViewControllerPtr createSocialViewController(std::int32_t kind, const std::optional<std::string>& platformName,
                                                   const std::shared_ptr<VVSocialControllerService>&) override {
    switch (kind) {
      case 2:
        // This text stands until setAllSnsArray replaces it with the platforms.
        return std::make_shared<PlaceholderScreen>("分享");
      case 3:
      case 7:
      case 9:
        return std::make_shared<PlaceholderScreen>(displayName(platformName.value_or(std::string())));
      default:
        return nullptr;
    }
  }
  void customNavBar(const std::shared_ptr<ui::NavigationBar>&) override {}
  void customNavButton(const std::shared_ptr<ui::Button>& button, const std::string& title) override {
    if (!button) return;
    button->setFrame(ui::Rect(0, 0, 50, 30));
    button->setTitle(title, ui::ControlStateNormal);
    // Colour parts run from 0 to 1, so 70 becomes about 0.27; the decimal point in 255.0 prevents
    // an integer division, which would give 0.
    button->setTitleColor(ui::Color::colorWithRed(70 / 255.0, 79 / 255.0, 97 / 255.0, 1), ui::ControlStateNormal);
  }
  std::shared_ptr<VVSocialIconSheet> makeIconActionSheet(std::vector<std::string> names, IconHandler handler) override {
    return std::make_shared<PlaceholderIconSheet>(std::move(names), std::move(handler));
  }
};

}  // namespace

VVSocialScreens::~VVSocialScreens() = default;

std::shared_ptr<VVSocialScreens> VVSocialScreens::sharedInstance() {
  // The maker runs only while the slot is empty; later calls share the same object, so
  // placeholders are made once until the slot is emptied.
  return VVSocialInstalledPart<VVSocialScreens>([] { return std::make_shared<PlaceholderScreens>(); });
}

void VVSocialScreens::setSharedInstance(std::shared_ptr<VVSocialScreens> screens) {
  // Null only empties the slot; the next sharedInstance makes new placeholders. Callers that still
  // hold the former screens keep using them.
  VVSocialPartSlot<VVSocialScreens>() = std::move(screens);
}
