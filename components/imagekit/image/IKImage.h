#pragma once

// An image decoded by the kit from GIF, APNG, WebP or any still format: an ordinary image
// showing its first frame, which for animated data also plays as an IKAnimatedImage. It
// decodes only its first frame when made; later frames are decoded on demand by the
// decoder it keeps (animations only), or all at once when preloading is turned on.
//
// Archiving keeps the encoded data and the scale ("IKImageData", "IKImageScale"), so an
// unarchived image has every frame again. A still image has no encoded data left and
// archives its PNG representation under the same keys.
//
// Immutable apart from the preloaded frames; frames and durations may be asked for on any
// thread while another turns preloading on or off.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/Mutex.h"
#include "imagekit/image/IKAnimatedImage.h"
#include "imagekit/image/IKImageDecoder.h"
#include "imagekit/image/IKImageType.h"
#include "ns/Coding.h"
#include "ns/Data.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ui/Image.h"

class IKImage : public ui::Image, public IKAnimatedImage, public ns::Coding {
  struct Passkey {};

public:
  // A picture of the main bundle by name: for each preferred scale (IKPreferredScales), the
  // name with its scale suffix ("anim@2x") under each extension ("" and png, jpeg, jpg, gif,
  // webp, apng, or the name's own extension); the first file found is decoded. Not cached.
  static std::shared_ptr<IKImage> imageNamed(const std::string& name);
  // Decoded at the scale the file name gives (IKPathScale).
  static std::shared_ptr<IKImage> imageWithContentsOfFile(const std::string& path);
  // A scale of 0 or less is the main screen's. None for empty or undecodable data.
  static std::shared_ptr<IKImage> imageWithData(const ns::Data& data, double scale = 1);

  // Archiving under the class name "IKImage" (registered with the unarchiver).
  static std::shared_ptr<IKImage> initWithCoder(ns::KeyedUnarchiver& coder);
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  std::vector<std::string> superclassNames() const override { return {"UIImage", "NSObject"}; }
  std::string className() const override { return "IKImage"; }

  // The decoder's type, for still images too.
  IKImageType animatedImageType() const { return type_; }
  // The encoded data of an animation; empty for a still image.
  ns::Data animatedImageData() const;
  // Bytes per frame times the frame count (animations only).
  std::size_t animatedImageMemorySize() const { return bytesPerFrame_ * animatedImageFrameCount(); }

  // Keeps every frame decoded in memory. Turning it on decodes all frames at once, on the
  // calling thread; turning it off frees them.
  bool preloadAllAnimatedImageFrames() const;
  void setPreloadAllAnimatedImageFrames(bool preload);

  std::size_t animatedImageFrameCount() const override;
  std::size_t animatedImageLoopCount() const override;
  std::size_t animatedImageBytesPerFrame() const override { return bytesPerFrame_; }
  ui::ImagePtr animatedImageFrameAtIndex(std::size_t index) const override;
  // The decoder's duration; under 0.011 s (as frames of most players' GIFs) it plays as 0.1 s.
  double animatedImageDurationAtIndex(std::size_t index) const override;

  IKImage(Passkey, const ui::Image& first, std::shared_ptr<IKImageDecoder> decoder, IKImageType type,
          std::size_t bytesPerFrame);

private:
  std::shared_ptr<IKImageDecoder> decoder_;  // animations only
  IKImageType type_;
  std::size_t bytesPerFrame_;

  mutable dispatch::Mutex preloadLock_;
  bool preload_ GUARDED_BY(preloadLock_) = false;
  std::vector<ui::ImagePtr> preloadedFrames_ GUARDED_BY(preloadLock_);  // null for a frame that did not decode
};

// The scale a file name gives: @2x or @1.5x before the extension, when at least three
// characters precede the "@"; 1 otherwise, and for an empty path or one ending in "/".
double IKPathScale(const std::string& path);

// The scales to look for, best first: 1, 2, 3 on a 1x screen; 2, 3, 1 on a 2x screen;
// 3, 2, 1 above.
std::vector<double> IKPreferredScales();
