// Helpers the share core tests share; one definition each, so the test sources can compile together.
#pragma once

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cg/ImageContext.h"
#include "ns/Data.h"
#include "ns/Value.h"
#include "share/core/VVSocialResponseEntity.h"
#include "share/core/VVSocialUIDelegate.h"
#include "ui/Image.h"

// The application key most tests register with.
inline constexpr const char* kAppKey = "5b1d93a0c47b25f8d0a36b90";
inline constexpr const char* kSite = "http://site.example/app";

// An opaque picture of width x height pixels at `scale`.
inline ui::ImagePtr picture(double width, double height, double scale = 1) {
  cg::beginImageContext(cg::Size{width / scale, height / scale}, true, scale);
  const auto image = ui::imageFromCurrentImageContext();
  cg::endImageContext();
  return image;
}

inline ns::Value asValue(const ui::ImagePtr& image) { return ns::Value(std::const_pointer_cast<ui::Image>(image)); }

inline ns::Data jpegBytes() {
  cg::beginImageContext(cg::Size{12, 8}, true, 1);
  const auto image = ui::imageFromCurrentImageContext();
  cg::endImageContext();
  return *ui::imageJPEGRepresentation(image, 0.9);
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Keeps every result a share screen reports to its UI delegate.
struct ResultsDelegate : VVSocialUIDelegate {
  void didFinishGetVVSocialDataInViewController(const VVSocialResponseEntityPtr& r) override { results.push_back(r); }
  std::vector<VVSocialResponseEntityPtr> results;
};
