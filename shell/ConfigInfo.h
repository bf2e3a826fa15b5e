#pragma once
// The application's configuration model, read once at launch from the bundle resource
// "Config" of type "xml". Every setting is found by an XPath query over the whole file.
// A required element that is missing, or a list entry without text, is a fault of the
// bundle: construction throws ns::Exception named "ConfigInfoMissingElementException"
// whose reason names the element, and the launch ends there.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Data.h"
#include "ns/Object.h"
#include "shell/JSInterfaceInfo.h"
#include "shell/NavInfo.h"
#include "shell/RefreshInfo.h"
#include "shell/TabInfo.h"
#include "shell/XPathDocument.h"

class ConfigInfo : public ns::Object {
public:
  static constexpr const char* kMissingElementException = "ConfigInfoMissingElementException";

  // Reads "Config.xml" from the main bundle; a missing file reads as an empty document.
  ConfigInfo();
  // Reads the given file bytes instead of the bundle's.
  explicit ConfigInfo(ns::Data configFile);

  // The application's name as people see it (the bars, the share text, the window title):
  // the bundle's "CFBundleDisplayName", else its "CFBundleName", else "Glimwick".
  static std::string displayName();

  // Each runs its query and answers the first result's text (none when it has no text).
  std::optional<std::string> getGuide() const;
  std::optional<std::string> getCache() const;
  std::optional<std::string> getDebug() const;
  std::optional<std::string> getUserAgent() const;
  std::optional<std::string> getUrl() const;
  std::optional<std::string> getProcessBg() const;
  std::shared_ptr<TabInfo> getTabInfo() const;
  std::shared_ptr<NavInfo> getNavInfo() const;
  std::shared_ptr<RefreshInfo> getRefreshInfo() const;
  void setJsInterface();
  void setUrlFilters();

  const std::optional<std::string>& debug() const { return debug_; }
  void setDebug(std::optional<std::string> v) { debug_ = std::move(v); }
  const std::optional<std::string>& cache() const { return cache_; }
  void setCache(std::optional<std::string> v) { cache_ = std::move(v); }
  const std::optional<std::string>& guide() const { return guide_; }
  void setGuide(std::optional<std::string> v) { guide_ = std::move(v); }
  const std::optional<std::string>& userAgent() const { return userAgent_; }
  void setUserAgent(std::optional<std::string> v) { userAgent_ = std::move(v); }
  const std::optional<std::string>& url() const { return url_; }
  void setUrl(std::optional<std::string> v) { url_ = std::move(v); }
  const std::optional<std::string>& processBg() const { return processBg_; }
  void setProcessBg(std::optional<std::string> v) { processBg_ = std::move(v); }
  const std::vector<std::shared_ptr<JSInterfaceInfo>>& jsInterfaces() const { return jsInterfaces_; }
  void setJsInterfaces(std::vector<std::shared_ptr<JSInterfaceInfo>> v) { jsInterfaces_ = std::move(v); }
  const std::vector<std::string>& urlFilters() const { return urlFilters_; }
  void setUrlFilters(std::vector<std::string> v) { urlFilters_ = std::move(v); }
  const std::shared_ptr<TabInfo>& tabInfo() const { return tabInfo_; }
  void setTabInfo(std::shared_ptr<TabInfo> v) { tabInfo_ = std::move(v); }
  const std::shared_ptr<RefreshInfo>& refreshInfo() const { return refreshInfo_; }
  void setRefreshInfo(std::shared_ptr<RefreshInfo> v) { refreshInfo_ = std::move(v); }
  const std::shared_ptr<NavInfo>& navInfo() const { return navInfo_; }
  void setNavInfo(std::shared_ptr<NavInfo> v) { navInfo_ = std::move(v); }

  std::string className() const override { return "ConfigInfo"; }

private:
  void setupDocument();
  void build();

  std::shared_ptr<XPathDocument> doc_;
  std::optional<std::string> debug_, cache_, guide_, userAgent_, url_, processBg_;
  std::vector<std::shared_ptr<JSInterfaceInfo>> jsInterfaces_;
  std::vector<std::string> urlFilters_;
  std::shared_ptr<TabInfo> tabInfo_;
  std::shared_ptr<RefreshInfo> refreshInfo_;
  std::shared_ptr<NavInfo> navInfo_;
};
