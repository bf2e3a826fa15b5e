#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ns/Value.h"
#include "shell/BaseModel.h"

// A page descriptor: which page a web-page controller shows, its title and level, and the
// data the page was opened with.
class CWCInfo : public BaseModel {
public:
  const std::optional<std::string>& title() const { return title_; }
  void setTitle(std::optional<std::string> v) { title_ = std::move(v); }
  // A file name in the bundle folder "mobile", or any text containing "http" (an address).
  const std::optional<std::string>& urlStr() const { return urlStr_; }
  void setUrlStr(std::optional<std::string> v) { urlStr_ = std::move(v); }
  // The tab's starting page.
  const std::optional<std::string>& orignUrlStr() const { return orignUrlStr_; }
  void setOrignUrlStr(std::optional<std::string> v) { orignUrlStr_ = std::move(v); }
  const ns::Value& body() const { return body_; }
  // Also copies the body's "title" into title and its "urlStr" into urlStr and orignUrlStr
  // (a missing key clears them). A body that is not a dictionary changes nothing.
  void setBody(ns::Value body);
  std::int64_t level() const { return level_; }
  void setLevel(std::int64_t level) { level_ = level; }

  std::string className() const override { return "CWCInfo"; }

private:
  std::optional<std::string> title_, urlStr_, orignUrlStr_;
  ns::Value body_;
  std::int64_t level_ = 0;
};
