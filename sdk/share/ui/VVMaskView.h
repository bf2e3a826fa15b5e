#pragma once

// The small grey cover the authorisation screen shows while its page loads: a status text
// with a spinning indicator beside it. Main thread only.

#include <memory>
#include <string>

#include "ui/Indicators.h"
#include "ui/Label.h"
#include "ui/View.h"

class VVMaskView : public ui::View {
  struct Passkey {
    explicit Passkey() = default;
  };

public:
  // A cover of the frame saying "正在连接授权页面，请稍等...".
  static std::shared_ptr<VVMaskView> initWithFrame(const ui::Rect& frame);
  VVMaskView(Passkey, const ui::Rect& frame);
  // A 200 by 100 cover at the centre (160, 190) saying "请稍等......" in white.
  static std::shared_ptr<VVMaskView> initWithRoundedView();

  // Shows the cover at alpha 0.7 with the indicator turning, or hides it and stops the
  // indicator; the alpha changes over 0.3 s.
  void setIsActivity(bool active);
  bool isActivity() const { return isActivity_; }
  // Shown in the label, which is sized to fit it.
  void setStatusText(const std::string& text);
  const std::string& statusText() const { return statusText_; }

  const std::shared_ptr<ui::Label>& statusLabel() const { return statusLabel_; }
  void setStatusLabel(std::shared_ptr<ui::Label> label) { statusLabel_ = std::move(label); }
  const std::shared_ptr<ui::ActivityIndicatorView>& activityIndicatorView() const { return activityIndicatorView_; }
  void setActivityIndicatorView(std::shared_ptr<ui::ActivityIndicatorView> view) {
    activityIndicatorView_ = std::move(view);
  }

  // The label at the middle (10 points right of it), the indicator left of the label.
  void layoutSubviews() override;

private:
  void build();

  std::shared_ptr<ui::Label> statusLabel_;
  std::shared_ptr<ui::ActivityIndicatorView> activityIndicatorView_;
  bool isActivity_ = false;
  std::string statusText_;
};
