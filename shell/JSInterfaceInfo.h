#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shell/BaseModel.h"

// A bridge class and the script-message names pages may post to it (duplicates kept).
class JSInterfaceInfo : public BaseModel {
public:
  const std::optional<std::string>& name() const { return name_; }
  void setName(std::optional<std::string> v) { name_ = std::move(v); }
  const std::vector<std::string>& methods() const { return methods_; }
  std::vector<std::string>& methods() { return methods_; }
  void setMethods(std::vector<std::string> v) { methods_ = std::move(v); }

  std::string className() const override { return "JSInterfaceInfo"; }

private:
  std::optional<std::string> name_;
  std::vector<std::string> methods_;
};
