#pragma once

// Small fixtures shared by the Kite tests.

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cg/Context.h"
#include "kite/BaseReq.h"
#include "kite/KTApi.h"
#include "kite/KTMediaMessage.h"
#include "ns/Data.h"
#include "ns/URL.h"
#include "testkit/TempDevice.h"
#include "ui/Image.h"

namespace kitetest {

// A 4 x 4 picture in two colours.
inline ui::ImagePtr picture() {
  auto ctx = cg::Context::createBitmap(nullptr, 4, 4, 8, 0, cg::BitmapLayoutBGRAPremultiplied);
  ctx->setFillColor(cg::Color::rgb(1, 0, 0));
  ctx->fillRect(cg::Rect(0, 0, 4, 4));
  ctx->setFillColor(cg::Color::rgb(0, 0, 1));
  ctx->fillRect(cg::Rect(2, 0, 2, 4));
  return ui::Image::imageWithCGImage(ctx->makeImage());
}

// A valid JPEG of exactly `size` bytes: the picture with a comment segment after its start
// marker that fills it up.
inline ns::Data jpegOfSize(std::size_t size) {
  const ns::Data jpeg = *ui::imageJPEGRepresentation(picture(), 0.9);
  const std::size_t segment = size - jpeg.length();  // marker, length and comment
  if (size < jpeg.length() + 4 || segment - 2 > 0xFFFF) throw std::invalid_argument("no JPEG of that size");
  std::string bytes(jpeg.view().substr(0, 2));
  bytes += '\xFF';
  bytes += '\xFE';
  bytes += static_cast<char>((segment - 2) >> 8);
  bytes += static_cast<char>((segment - 2) & 0xFF);
  bytes.append(segment - 4, 'k');
  bytes += jpeg.view().substr(2);
  return ns::Data(std::move(bytes));
}

// `count` UTF-16 units of text: ASCII letters, or (wide) characters outside the basic plane,
// two units each.
inline std::string units(std::size_t count, bool wide = false) {
  if (!wide) return std::string(count, 'a');
  std::string text;
  for (std::size_t i = 0; i < count / 2; ++i) text += "\xF0\x9F\x98\x80";  // U+1F600
  if (count % 2) text += 'a';
  return text;
}

// A device whose application answers on `appID`'s scheme, as Kite expects of a registered app.
inline testkit::TempDevice::Options appOptions(const char* appID) {
  testkit::TempDevice::Options options;
  options.urlSchemes = {appID};
  return options;
}

// A request to share a web page.
inline std::shared_ptr<SendMessageToKTReq> pageShare(std::string title = "title") {
  auto page = KTWebpageObject::object();
  page->setWebpageUrl("https://example.com/p");
  auto message = KTMediaMessage::message();
  message->setTitle(std::move(title));
  message->setMediaObject(page);
  auto request = std::make_shared<SendMessageToKTReq>();
  request->setMessage(message);
  return request;
}

inline ns::URL url(const std::string& text) { return *ns::URL::URLWithString(text); }

// Keeps every request and response Kite hands the application.
class Recorder : public KTApiDelegate {
public:
  void onReq(const std::shared_ptr<BaseReq>& request) override { requests.push_back(request); }
  void onResp(const std::shared_ptr<BaseResp>& response) override { responses.push_back(response); }
  std::vector<std::shared_ptr<BaseReq>> requests;
  std::vector<std::shared_ptr<BaseResp>> responses;
};

}  // namespace kitetest
