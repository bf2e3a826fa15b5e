#pragma once

// The application's door to the share SDK's screens and its URL callback: it presents the
// share list or the icon sheet with a text and a picture, and hands every URL another
// application opens this one with to the platform handler that waits for it.
//
// One instance for the process; it keeps the default controller service once a screen
// was asked for. Main thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/URL.h"
#include "ns/Value.h"
#include "share/core/VVSocialUIDelegate.h"
#include "ui/ViewController.h"

class VVSocialControllerService;
class VVSocialIconSheet;

class VVSocialSnsService {
public:
  using Text = std::optional<std::string>;
  using Names = std::vector<std::string>;

  static VVSocialSnsService& sharedInstance();

  // True when the handler waiting for another application's answer took the URL; false
  // when none waits.
  [[nodiscard]] static bool handleOpenURL(const ns::URL& url);
  static void applicationDidBecomeActive() {}
  // The share list (the given names instead of the configured order when there are any),
  // presented on the controller. Counts "1".
  static void presentSnsController(const ui::ViewControllerPtr& controller, const Text& appKey, const Text& shareText,
                                   const ns::Value& shareImage, const Names& shareToSnsNames,
                                   const std::shared_ptr<VVSocialUIDelegate>& delegate);
  // The icon sheet over the controller's tab bar controller, its navigation controller
  // (when its bar shows) or the controller itself. Counts "2".
  static void presentSnsIconSheetView(const ui::ViewControllerPtr& controller, const Text& appKey,
                                      const Text& shareText, const ns::Value& shareImage, const Names& shareToSnsNames,
                                      const std::shared_ptr<VVSocialUIDelegate>& delegate);

  // Remembers the controller, starts the SDK with the key (when given), and puts the text,
  // picture and delegate into the default controller service.
  void setSocialDataWithController(const ui::ViewControllerPtr& controller, const Text& appKey, const Text& shareText,
                                   const ns::Value& shareImage, const std::shared_ptr<VVSocialUIDelegate>& delegate);
  // The instance forms behind the class operations (their names would clash).
  void presentSnsControllerShareToSnsStrings(const ui::ViewControllerPtr& controller, const Text& appKey,
                                             const Text& shareText, const ns::Value& shareImage,
                                             const Names& shareToSnsStrings,
                                             const std::shared_ptr<VVSocialUIDelegate>& delegate);
  std::shared_ptr<VVSocialIconSheet> showSnsIconSheetView(const ui::ViewControllerPtr& controller, const Text& appKey,
                                                          const Text& shareText, const ns::Value& shareImage,
                                                          const Names& shareToSnsStrings,
                                                          const std::shared_ptr<VVSocialUIDelegate>& delegate);

  const std::shared_ptr<VVSocialControllerService>& socialControllerService() const { return socialControllerService_; }

private:
  VVSocialSnsService() = default;

  std::shared_ptr<VVSocialControllerService> socialControllerService_;
  std::weak_ptr<ui::ViewController> presentingController_;
};
