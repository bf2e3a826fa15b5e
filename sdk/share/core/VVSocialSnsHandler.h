#pragma once

// The hub of the platform handlers: the application key and the application information
// the share service returns (per-platform keys), the one handler that waits for another
// application's answer, and what a platform click hands to the handlers.
//
// An interface: shareInstance() answers the installed implementation. Until the handler
// layer installs its own, a built-in one keeps the key, the information and the waiting
// handler in memory, asks the user manager for the information, counts taps, and knows no
// platform handler (a forwarded click does nothing). Main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ns/Value.h"
#include "share/core/VVSocialControllerService.h"
#include "share/core/VVSocialResponseEntity.h"
#include "share/core/VVSocialSnsHandlerDelegate.h"
#include "ui/ViewController.h"

class VVSocialSnsHandler {
public:
  using Text = std::optional<std::string>;

  virtual ~VVSocialSnsHandler();

  static std::shared_ptr<VVSocialSnsHandler> shareInstance();
  // Puts `hub` in place for the whole SDK; null brings back a fresh built-in one.
  static void setShareInstance(std::shared_ptr<VVSocialSnsHandler> hub);

  virtual Text appkey() const = 0;
  virtual void setAppkey(const std::string& appkey) = 0;
  // Platform name -> {"key": the platform's application key, ...}; empty when unknown.
  virtual ns::Dictionary appInfo() = 0;
  virtual void setAppInfo(const ns::Dictionary& appInfo) = 0;
  // Asks the share service for the application information (through the user manager).
  virtual void requestAppInfo(VVSocialResponseCompletion completion) = 0;

  // Tells the controller service's UI delegate that a platform was chosen, then counts
  // operation "3" with the source and the platform.
  virtual void handleClickHandler(const VVSocialControllerServicePtr& controllerService,
                                  const std::string& platformName, const Text& sourceOpType) = 0;
  // Hands a click to the handler that owns the platform; nothing when none does.
  virtual void clickHandlerWithSnsName(const std::string& platformName, const ui::ViewControllerPtr& controller,
                                       const VVSocialControllerServicePtr& controllerService) = 0;
  // Counts operation "3" for the platform.
  virtual void postOpWithSnsName(const std::string& platformName) = 0;

  // The handler that waits for another application's answer (held weakly).
  virtual std::shared_ptr<VVSocialSnsHandlerDelegate> currentSnsHandler() const = 0;
  virtual void setCurrentSnsHandler(const std::shared_ptr<VVSocialSnsHandlerDelegate>& handler) = 0;
  // 1: Sina logs in through its handler even when its application check fails.
  virtual std::int64_t sinaType() const = 0;
};
