/*
 * Supplies the pictures, encoded data and completion records that the web image tests share.
 * Pictures come from a seeded generator, so equal arguments give equal pixels, and the encoders
 * turn them into bodies a test server can send. A recorder hands out a completion block that may
 * be called on any thread. It stores each call under a mutex, and the test polls it and reads
 * copies.
 */
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cg/BitmapInfo.h"
#include "cg/DataProvider.h"
#include "cg/Image.h"
#include "cg/ImageDestination.h"
#include "cg/ImageProperties.h"
#include "imagekit/image/IKCGImageUtilities.h"
#include "imagekit/webimage/IKWebImageOptions.h"
#include "ns/Data.h"
#include "ns/Thread.h"
#include "testkit/Eventually.h"
#include "ui/Image.h"

namespace webimagetest {

using testkit::eventually;

// Opaque noise (so the data is large enough to arrive in many pieces), or with `clearCorner`
// a transparent bottom-right 8 x 8 block (transparent in every interlacing pass).
inline cg::ImageRef picture(std::size_t w, std::size_t h, std::uint32_t seed = 1, bool clearCorner = false) {
  std::vector<std::uint8_t> px(w * h * 4);
  std::uint32_t x = 2463534242u + seed;
  for (std::size_t i = 0; i < w * h; ++i) {
    // A xorshift step on 32 bits: each pixel follows from the one before, so the noise depends
    // only on the seed.
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    // Bytes are in BGRA order: blue and green are noise, red is constant. Seed 9 gives 360, which
    // is stored as 104.
    px[i * 4] = static_cast<std::uint8_t>(x), px[i * 4 + 1] = static_cast<std::uint8_t>(x >> 8),
           px[i * 4 + 2] = static_cast<std::uint8_t>(seed * 40);
    px[i * 4 + 3] = 255;
  }
  if (clearCorner) {
    // Needs a width and height of at least 8, or the unsigned subtraction wraps. 32 bytes are 8
    // pixels of 4. Colour is cleared with alpha, as premultiplied pixels require.
    for (std::size_t y = h - 8; y < h; ++y) std::fill_n(&px[(y * w + w - 8) * 4], 32, 0);
  }
  return cg::Image::create(w, h, 8, 32, w * 4, IKDeviceRGBColorSpace(), cg::BitmapLayoutBGRAPremultiplied,
                           cg::DataProvider::create(ns::Data(px.data(), px.size())));
}

// Writes a single image. An unavailable type or a failed finalize gives empty data, so a test sees
// that as an empty body and not as an error.
inline ns::Data encode(const char* type, const cg::ImageRef& image, const ns::Value& properties = {}) {
  auto out = std::make_shared<ns::MutableData>();
  auto dest = cg::ImageDestination::createWithData(out, type, 1);
  if (!dest) return {};
  dest->addImage(image, properties);
  if (!dest->finalize()) return {};
  return out->copy();
}

inline ns::Data progressiveJPEG(const cg::ImageRef& image) {
  return encode(cg::UTTypeJPEG, image,
                ns::Value::dictionary({{cg::ImagePropertyJFIFDictionary,
                                        ns::Value::dictionary({{cg::ImagePropertyJFIFIsProgressive, true}})}}));
}

inline ns::Data interlacedPNG(const cg::ImageRef& image) {
  return encode(cg::UTTypePNG, image,
                ns::Value::dictionary({{cg::ImagePropertyPNGDictionary,
                                        ns::Value::dictionary({{cg::ImagePropertyPNGInterlaceType, 1}})}}));
}

// The arguments of one completion call, plus the name of the thread it ran on where the recorder
// fills that in.
struct Call {
  ui::ImagePtr image;
  std::optional<ns::URL> url;
  IKWebImageFromType from = IKWebImageFromNone;
  IKWebImageStage stage = IKWebImageStageFinished;
  ns::Error error;
  std::string thread;
};

// Records every completion call.
class Recorder : public std::enable_shared_from_this<Recorder> {
public:
  // The block owns a reference to the recorder, so late calls stay valid after the test lets go.
  // This requires the recorder to be held by a shared_ptr already.
  IKWebImageCompletionBlock block() {
    auto self = shared_from_this();
    return [self](const ui::ImagePtr& image, const std::optional<ns::URL>& url, IKWebImageFromType from,
                  IKWebImageStage stage, const ns::Error& error) {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->calls_.push_back(Call{image, url, from, stage, error, ns::Thread::current()->name()});
    };
  }
  // Returns a copy, so the caller can go through it while further calls arrive.
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Counts the calls at any stage other than progress, so a cancelled request counts as well as a
  // finished one.
  std::size_t terminalCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto& c : calls_) n += c.stage != IKWebImageStageProgress;
    return n;
  }
  // The lock is taken anew inside each check and is not held between them, which leaves
  // completions free to record.
  bool waitTerminal() {
    return eventually([&] { return terminalCount() > 0; });
  }
  // With nothing recorded this returns a default call, whose stage reads as finished, so wait for
  // a call first.
  Call last() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.empty() ? Call{} : calls_.back();
  }

private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

inline std::shared_ptr<Recorder> recorder() { return std::make_shared<Recorder>(); }

}  // namespace webimagetest
