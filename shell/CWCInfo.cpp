#include "shell/CWCInfo.h"

namespace {

std::optional<std::string> text(const ns::Value& v) {
  if (v.isNull()) return std::nullopt;
  if (const std::string* s = v.getString()) return *s;
  return v.stringValue();
}

}  // namespace

void CWCInfo::setBody(ns::Value body) {
  if (!body.isDictionary()) return;
  title_ = text(body["title"]);
  urlStr_ = text(body["urlStr"]);
  orignUrlStr_ = urlStr_;
  body_ = std::move(body);
}
