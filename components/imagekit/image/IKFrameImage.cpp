/*
 * Plays a list of separate pictures as one animation, decoding each picture only when it is asked
 * for. The public factories check their lists, decode the first picture to serve as the still
 * image, and hand everything to one constructor. Of the path list and the data list one is filled
 * and the other left empty, and the frame methods look at which is non-empty to choose their
 * source. Frame index and duration index run in parallel, which the equal-length check at creation
 * guarantees.
 */
#include "imagekit/image/IKFrameImage.h"

#include "imagekit/image/IKImage.h"
#include "imagekit/image/IKImageCoder.h"
#include "ns/FileManager.h"
#include "ui/Screen.h"

namespace {

// Gives null when the file could not be read, so callers test one result for both a failed read
// and a failed decode.
ui::ImagePtr decodedPicture(const std::optional<ns::Data>& data, double scale) {
  if (!data) return nullptr;
  return ik_imageByDecoded(ui::Image::imageWithData(*data, scale));
}

}  // namespace

// The first image must have a bitmap, as it is dereferenced here without a test; the list
// factories check for one beforehand. The size of a frame is taken from this first bitmap alone,
// whatever the later pictures measure.
IKFrameImage::IKFrameImage(Passkey, const ui::Image& first, double scale, std::vector<std::string> paths,
                           std::vector<ns::Data> datas, std::vector<double> durations, std::size_t loopCount)
    : ui::Image(first.CGImage(), scale, ui::ImageOrientation::Up, {}, 0),
      imagePaths_(std::move(paths)),
      imageDatas_(std::move(datas)),
      frameDurations_(std::move(durations)),
      loopCount_(loopCount),
      oneFrameBytes_(first.CGImage()->bytesPerRow() * first.CGImage()->height()) {}

std::shared_ptr<IKFrameImage> IKFrameImage::initWithImagePaths(std::vector<std::string> paths, double oneFrameDuration,
                                                               std::size_t loopCount) {
  // Sized before the list is moved away. Three paths at 0.1 give {0.1, 0.1, 0.1}; an empty list
  // gives no durations and is refused by the overload called next.
  std::vector<double> durations(paths.size(), oneFrameDuration);
  return initWithImagePaths(std::move(paths), std::move(durations), loopCount);
}

std::shared_ptr<IKFrameImage> IKFrameImage::initWithImagePaths(std::vector<std::string> paths,
                                                               std::vector<double> frameDurations,
                                                               std::size_t loopCount) {
  // The emptiness test also makes front() valid below.
  if (paths.empty() || paths.size() != frameDurations.size()) return nullptr;
  // The first picture decodes at scale 1; the frame image takes the scale its name gives.
  ui::ImagePtr first = decodedPicture(ns::readFile(paths.front()), 1);
  if (!first || !first->CGImage()) return nullptr;
  // Read into a local first, because the path list is moved from in the call that follows.
  const double scale = IKPathScale(paths.front());
  return std::make_shared<IKFrameImage>(Passkey{}, *first, scale, std::move(paths), std::vector<ns::Data>(),
                                        std::move(frameDurations), loopCount);
}

std::shared_ptr<IKFrameImage> IKFrameImage::initWithImageDataArray(std::vector<ns::Data> datas, double oneFrameDuration,
                                                                   std::size_t loopCount) {
  std::vector<double> durations(datas.size(), oneFrameDuration);
  return initWithImageDataArray(std::move(datas), std::move(durations), loopCount);
}

std::shared_ptr<IKFrameImage> IKFrameImage::initWithImageDataArray(std::vector<ns::Data> datas,
                                                                   std::vector<double> frameDurations,
                                                                   std::size_t loopCount) {
  if (datas.empty() || datas.size() != frameDurations.size()) return nullptr;
  ui::ImagePtr first = decodedPicture(datas.front(), 1);
  if (!first || !first->CGImage()) return nullptr;
  const double scale = ui::Screen::mainScreen()->scale();
  return std::make_shared<IKFrameImage>(Passkey{}, *first, scale, std::vector<std::string>(), std::move(datas),
                                        std::move(frameDurations), loopCount);
}

// Used by ik_imageByDecoded to swap in a decoded bitmap without losing the animation. The lists
// are copied, and the constructor works out the bytes per frame again from the new bitmap.
std::shared_ptr<IKFrameImage> IKFrameImage::imageWithFirstBitmap(cg::ImageRef bitmap) const {
  ui::ImagePtr first = ui::Image::imageWithCGImage(std::move(bitmap), scale(), imageOrientation());
  if (!first) return nullptr;
  return std::make_shared<IKFrameImage>(Passkey{}, *first, scale(), imagePaths_, imageDatas_, frameDurations_,
                                        loopCount_);
}

std::size_t IKFrameImage::animatedImageFrameCount() const {
  if (!imagePaths_.empty()) return imagePaths_.size();
  if (!imageDatas_.empty()) return imageDatas_.size();
  return 1;
}

ui::ImagePtr IKFrameImage::animatedImageFrameAtIndex(std::size_t index) const {
  if (!imagePaths_.empty()) {
    if (index >= imagePaths_.size()) return nullptr;
    // Each file is decoded at its own scale, so frames may differ in scale from this image, which
    // has that of the first path.
    return decodedPicture(ns::readFile(imagePaths_[index]), IKPathScale(imagePaths_[index]));
  }
  if (!imageDatas_.empty()) {
    if (index >= imageDatas_.size()) return nullptr;
    return decodedPicture(imageDatas_[index], ui::Screen::mainScreen()->scale());
  }
  if (index != 0) return nullptr;
  return ik_imageByDecoded(ui::Image::imageWithCGImage(CGImage(), scale(), imageOrientation()));
}

double IKFrameImage::animatedImageDurationAtIndex(std::size_t index) const {
  return index < frameDurations_.size() ? frameDurations_[index] : 0;
}
