#pragma once

// Makes a login's encrypted token available to Pal's web pages: a hidden web view loads the
// root page of the Pal static web host and writes the token into that domain's local
// storage, under "<openId>_<appId>", percent-encoded by the page.
//
// The script runs once the static host's page has finished loading (the page being left at
// the navigation decision is not the static host's). The values go into the script as
// escaped string literals. A new write while one is loading replaces it.
//
// Main thread only.

#include <memory>
#include <optional>
#include <string>

#include "wk/UIWebView.h"

class OBWebViewLoadJs : public wk::UIWebViewDelegate, public std::enable_shared_from_this<OBWebViewLoadJs> {
public:
  static std::shared_ptr<OBWebViewLoadJs> getInstance();
  // Drops the process-wide writer (and its hidden web view).
  static void clear();
  ~OBWebViewLoadJs() override;

  // Nothing unless all three are given.
  void loadJS(const std::optional<std::string>& appId, const std::optional<std::string>& openId,
              const std::optional<std::string>& key);
  // The storage script for the current values.
  std::string storageScript() const;
  // The hidden page while one is loading.
  const std::shared_ptr<wk::UIWebView>& webView() const { return webView_; }

  bool shouldStartLoadWithRequest(wk::UIWebView& webView, const ns::URLRequest& request,
                                  wk::UIWebViewNavigationType navigationType) override;
  void webViewDidFinishLoad(wk::UIWebView& webView) override;
  void didFailLoadWithError(wk::UIWebView& webView, const ns::Error& error) override;

private:
  void removeWebView();
  static std::string staticHost();

  std::string key_, openId_, appId_;
  std::shared_ptr<wk::UIWebView> webView_;
  bool onStaticHost_ = false;
};
