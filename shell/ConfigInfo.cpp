#include "shell/ConfigInfo.h"

#include "ns/Bundle.h"
#include "ns/Exception.h"
#include "ns/FileManager.h"

namespace {

[[noreturn]] void missing(const std::string& element, const std::string& inside = {}) {
  std::string reason = "The configuration file has no <" + element + "> element";
  if (!inside.empty()) reason += " inside <" + inside + ">";
  ns::Exception::raise(ConfigInfo::kMissingElementException, reason);
}

[[noreturn]] void empty(const std::string& element, const std::string& inside) {
  ns::Exception::raise(ConfigInfo::kMissingElementException,
                       "The configuration file has a <" + element + "> element without text inside <" + inside + ">");
}

std::shared_ptr<XPathElement> firstResult(const XPathDocument& doc, const std::string& query,
                                          const std::string& element) {
  auto found = doc.peekAtSearchWithXPathQuery(query);
  if (!found) missing(element);
  return found;
}

std::shared_ptr<XPathElement> firstChild(XPathElement& parent, const std::string& tag) {
  auto child = parent.firstChildWithTagName(tag);
  if (!child) missing(tag, parent.tagName().value_or(""));
  return child;
}

}  // namespace

ConfigInfo::ConfigInfo() {
  setupDocument();
  build();
}

std::string ConfigInfo::displayName() {
  if (auto bundle = ns::Bundle::mainBundle()) {
    for (const char* key : {"CFBundleDisplayName", "CFBundleName"}) {
      const ns::Value& name = bundle->infoDictionary()[key];
      if (name.isString() && !name.stringValue().empty()) return name.stringValue();
    }
  }
  return "Glimwick";
}

ConfigInfo::ConfigInfo(ns::Data configFile) {
  doc_ = XPathDocument::documentWithXMLData(std::move(configFile));
  build();
}

void ConfigInfo::setupDocument() {
  ns::Data bytes;
  if (auto path = ns::Bundle::mainBundle()->pathForResource("Config", "xml")) {
    if (auto contents = ns::FileManager::defaultManager().contentsAtPath(*path)) bytes = *contents;
  }
  doc_ = XPathDocument::documentWithXMLData(std::move(bytes));
}

void ConfigInfo::build() {
  jsInterfaces_.clear();
  urlFilters_.clear();
  guide_ = getGuide();
  cache_ = getCache();
  debug_ = getDebug();
  userAgent_ = getUserAgent();
  url_ = getUrl();
  processBg_ = getProcessBg();
  tabInfo_ = getTabInfo();
  navInfo_ = getNavInfo();
  refreshInfo_ = getRefreshInfo();
  setJsInterface();
  setUrlFilters();
}

std::optional<std::string> ConfigInfo::getGuide() const { return firstResult(*doc_, "//guide", "guide")->text(); }
std::optional<std::string> ConfigInfo::getCache() const { return firstResult(*doc_, "//cache", "cache")->text(); }
std::optional<std::string> ConfigInfo::getDebug() const { return firstResult(*doc_, "//debug", "debug")->text(); }
std::optional<std::string> ConfigInfo::getUserAgent() const {
  return firstResult(*doc_, "//user-agent", "user-agent")->text();
}
std::optional<std::string> ConfigInfo::getUrl() const { return firstResult(*doc_, "//url", "url")->text(); }
std::optional<std::string> ConfigInfo::getProcessBg() const {
  return firstResult(*doc_, "//processBg", "processBg")->text();
}

std::shared_ptr<TabInfo> ConfigInfo::getTabInfo() const {
  auto tab = firstResult(*doc_, "//tab", "tab");
  std::vector<std::shared_ptr<TabItemInfo>> items;
  std::int64_t index = 0;
  for (auto& element : tab->childrenWithTagName("tabItme")) {
    // All four are looked up before anything is stored, so a bad item leaves no partial one.
    auto name = firstChild(*element, "name");
    auto image = firstChild(*element, "image");
    auto imaged = firstChild(*element, "imaged");
    auto url = firstChild(*element, "url");
    auto item = std::make_shared<TabItemInfo>();
    item->setIndex(index++);
    item->setName(name->text());
    item->setImage(image->text());
    item->setImaged(imaged->text());
    item->setUrl(url->text());
    items.push_back(std::move(item));
  }
  auto info = std::make_shared<TabInfo>();
  info->setTabItems(std::move(items));
  info->setTintColor(firstChild(*tab, "tintColor")->text());
  info->setTextselectedColor(firstChild(*tab, "textselectedColor")->text());
  info->setTextColor(firstChild(*tab, "textColor")->text());
  info->setHidden(firstChild(*tab, "hidden")->text());
  return info;
}

std::shared_ptr<NavInfo> ConfigInfo::getNavInfo() const {
  auto nav = firstResult(*doc_, "//nav", "nav");
  auto info = std::make_shared<NavInfo>();
  info->setTintColor(firstChild(*nav, "tintColor")->text());
  info->setHidden(firstChild(*nav, "hidden")->text());
  return info;
}

std::shared_ptr<RefreshInfo> ConfigInfo::getRefreshInfo() const {
  auto refresh = firstResult(*doc_, "//refresh", "refresh");
  auto info = std::make_shared<RefreshInfo>();
  info->setTintColor(firstChild(*refresh, "tintColor")->text());
  return info;
}

void ConfigInfo::setJsInterface() {
  auto root = firstResult(*doc_, "//jsInterface", "jsInterface");
  for (auto& classElement : root->childrenWithTagName("class")) {
    auto info = std::make_shared<JSInterfaceInfo>();
    info->setName(firstChild(*classElement, "name")->text());
    for (auto& method : classElement->searchWithXPathQuery("//method")) {
      auto text = method->text();
      if (!text) empty("method", "class");  // a method name cannot be empty
      info->methods().push_back(*text);
    }
    jsInterfaces_.push_back(std::move(info));
  }
}

void ConfigInfo::setUrlFilters() {
  auto root = firstResult(*doc_, "//urlFilters", "urlFilters");
  for (auto& url : root->childrenWithTagName("url")) {
    auto text = url->text();
    if (!text) empty("url", "urlFilters");
    urlFilters_.push_back(*text);
  }
}
