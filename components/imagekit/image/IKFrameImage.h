#pragma once

// An animation made of separate pictures: image files (each at the scale its name gives)
// or encoded images (at the main screen's scale), each shown for its own duration. Only the
// first picture is decoded when made; every frame asked for is read and decoded anew, so
// the model holds no more than its lists. Durations are taken as given, with no minimum.
// Immutable; any thread.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "imagekit/image/IKAnimatedImage.h"
#include "ns/Data.h"
#include "ui/Image.h"

class IKFrameImage : public ui::Image, public IKAnimatedImage {
  struct Passkey {};

public:
  // None for an empty list, a list whose length differs from the durations', or a first
  // picture that does not decode.
  static std::shared_ptr<IKFrameImage> initWithImagePaths(std::vector<std::string> paths, double oneFrameDuration,
                                                          std::size_t loopCount);
  static std::shared_ptr<IKFrameImage> initWithImagePaths(std::vector<std::string> paths,
                                                          std::vector<double> frameDurations, std::size_t loopCount);
  static std::shared_ptr<IKFrameImage> initWithImageDataArray(std::vector<ns::Data> datas, double oneFrameDuration,
                                                              std::size_t loopCount);
  static std::shared_ptr<IKFrameImage> initWithImageDataArray(std::vector<ns::Data> datas,
                                                              std::vector<double> frameDurations,
                                                              std::size_t loopCount);

  std::size_t animatedImageFrameCount() const override;
  std::size_t animatedImageLoopCount() const override { return loopCount_; }
  std::size_t animatedImageBytesPerFrame() const override { return oneFrameBytes_; }
  ui::ImagePtr animatedImageFrameAtIndex(std::size_t index) const override;
  double animatedImageDurationAtIndex(std::size_t index) const override;

  std::string className() const override { return "IKFrameImage"; }

  // The same animation over another first bitmap (its decoded form), at this image's scale.
  std::shared_ptr<IKFrameImage> imageWithFirstBitmap(cg::ImageRef bitmap) const;

  IKFrameImage(Passkey, const ui::Image& first, double scale, std::vector<std::string> paths,
               std::vector<ns::Data> datas, std::vector<double> durations, std::size_t loopCount);

private:
  std::vector<std::string> imagePaths_;
  std::vector<ns::Data> imageDatas_;
  std::vector<double> frameDurations_;
  std::size_t loopCount_;
  std::size_t oneFrameBytes_;
};
