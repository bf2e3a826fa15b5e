// Helpers the share UI tests share; one definition each, so the test sources can compile together.
#pragma once

#include <vector>

#include "share/core/VVSocialResponseEntity.h"
#include "share/core/VVSocialUIDelegate.h"

// The application key the tests register with.
inline constexpr const char* kAppKey = "5b1d93a0c47b25f8d0a36b90";

// Keeps every result a share screen reports to its UI delegate.
class Results : public VVSocialUIDelegate {
public:
  void didFinishGetVVSocialDataInViewController(const VVSocialResponseEntityPtr& response) override {
    responses.push_back(response);
  }
  std::vector<VVSocialResponseEntityPtr> responses;
};
