#pragma once

#include <optional>
#include <string>

#include "shell/BaseModel.h"

// What a page may offer to share: a title, its text, a picture's address and the page's
// address. A plain model; the application itself makes none.
class ShareInfo : public BaseModel {
public:
  const std::optional<std::string>& title() const { return title_; }
  void setTitle(std::optional<std::string> v) { title_ = std::move(v); }
  const std::optional<std::string>& content() const { return content_; }
  void setContent(std::optional<std::string> v) { content_ = std::move(v); }
  const std::optional<std::string>& imgUrl() const { return imgUrl_; }
  void setImgUrl(std::optional<std::string> v) { imgUrl_ = std::move(v); }
  const std::optional<std::string>& urlStr() const { return urlStr_; }
  void setUrlStr(std::optional<std::string> v) { urlStr_ = std::move(v); }

  std::string className() const override { return "ShareInfo"; }

private:
  std::optional<std::string> title_, content_, imgUrl_, urlStr_;
};
