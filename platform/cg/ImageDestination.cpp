/*
 * Collects images with their properties and encodes them together into memory or a file. A
 * destination is created for a fixed number of images, filled by the add methods, and written by a
 * single call to finalize. A missing image marks the whole destination as failed, which is
 * reported only by finalize.
 */
#include "cg/ImageDestination.h"

#include "cg/Codec.h"
#include "ns/FileManager.h"

namespace cg {

namespace {

// Entries of `over` replace those of `base`; sub-dictionaries merge one level deep.
ns::Dictionary merged(ns::Dictionary base, const ns::Value& over) {
  // Anything but a dictionary leaves the base as it is. Merging {A: {x: 1, y: 2}} with {A: {y: 3}}
  // gives {A: {x: 1, y: 3}}; deeper levels are replaced whole.
  if (const auto* d = over.getDictionary()) {
    for (const auto& [key, value] : *d) {
      ns::Value* existing = base.find(key);
      if (existing && existing->isDictionary() && value.isDictionary()) {
        for (const auto& [k, v] : *value.getDictionary()) existing->set(k, v);
      } else {
        base.set(key, value);
      }
    }
  }
  return base;
}

}  // namespace

ImageDestination::ImageDestination(const codec::Format* format, std::size_t count) : format_(format), count_(count) {}
ImageDestination::~ImageDestination() = default;

ImageDestinationRef ImageDestination::createWithData(std::shared_ptr<ns::MutableData> data, const std::string& type,
                                                     std::size_t count, const ns::Value&) {
  const codec::Format* format = codec::formatForType(type);
  // A format without a writer can be read but not produced, so it is refused here and left out of
  // typeIdentifiers too.
  if (!data || !format || !format->write || count == 0 || count > format->maxImages) return nullptr;
  auto d = std::make_shared<ImageDestination>(format, count);
  d->data_ = std::move(data);
  return d;
}

ImageDestinationRef ImageDestination::createWithFile(const std::string& path, const std::string& type,
                                                     std::size_t count, const ns::Value&) {
  const codec::Format* format = codec::formatForType(type);
  if (path.empty() || !format || !format->write || count == 0 || count > format->maxImages) return nullptr;
  auto d = std::make_shared<ImageDestination>(format, count);
  d->path_ = path;
  return d;
}

ImageDestinationRef ImageDestination::createWithURL(const ns::URL& url, const std::string& type, std::size_t count,
                                                    const ns::Value& options) {
  auto path = url.path();
  if (!url.isFileURL() || !path) return nullptr;
  return createWithFile(*path, type, count, options);
}

std::vector<std::string> ImageDestination::typeIdentifiers() {
  std::vector<std::string> types;
  for (const auto* f : codec::formats())
    if (f->write) types.emplace_back(f->type);
  return types;
}

// Repeated calls accumulate: later values win over earlier ones, and keys not mentioned are kept.
void ImageDestination::setProperties(const ns::Value& properties) {
  properties_ =
      ns::Value(merged(properties_.getDictionary() ? *properties_.getDictionary() : ns::Dictionary(), properties));
}

void ImageDestination::addImage(ImageRef image, const ns::Value& properties) {
  if (finalized_) return;
  if (!image) {
    failed_ = true;
    return;
  }
  // Images beyond the promised count are dropped without marking a failure.
  if (frames_.size() >= count_) return;
  frames_.push_back({std::move(image), merged({}, properties)});
}

void ImageDestination::addImageFromSource(const ImageSourceRef& source, std::size_t index,
                                          const ns::Value& properties) {
  if (!source) {
    failed_ = true;
    return;
  }
  ImageRef image = source->createImageAtIndex(index);
  if (!image) {
    failed_ = true;
    return;
  }
  ns::Value sourceProperties = source->copyPropertiesAtIndex(index);
  // The source's own properties form the base, so the caller's entries override them and the rest
  // carry over.
  ns::Dictionary base = sourceProperties.getDictionary() ? *sourceProperties.getDictionary() : ns::Dictionary();
  if (frames_.size() >= count_ || finalized_) return;
  frames_.push_back({std::move(image), merged(std::move(base), properties)});
}

bool ImageDestination::finalize() {
  if (finalized_) return false;
  // Set before any check, so a failed attempt also uses up the destination and cannot be retried.
  finalized_ = true;
  // Too few images is a failure, as the count given at creation is a promise.
  if (failed_ || frames_.size() != count_) return false;
  const ns::Dictionary container = properties_.getDictionary() ? *properties_.getDictionary() : ns::Dictionary();
  ns::MutableData encoded;
  bool ok = false;
  // An exception from the encoder becomes a plain false. Output is gathered in a separate buffer,
  // so a failed encode leaves the caller's data or file untouched.
  try {
    ok = format_->write(frames_, container, encoded);
  } catch (...) {
    ok = false;
  }
  // Releases the images as soon as encoding ends, whether or not it succeeded.
  frames_.clear();
  if (!ok || encoded.empty()) return false;
  if (data_) {
    // Appends, so bytes already in the caller's buffer stay in front.
    data_->append(encoded.bytes(), encoded.length());
    return true;
  }
  // Written beside the target and renamed over it, so a reader never sees half a file.
  return ns::replaceFileContents(path_, ns::Data(std::move(encoded)));
}

}  // namespace cg
