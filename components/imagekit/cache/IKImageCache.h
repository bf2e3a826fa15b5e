#pragma once

// Pictures under text keys in two levels: decoded images in a memory cache (cost: the
// bitmap's bytes, kept 12 hours after last use) and the encoded bytes, unchanged, in a disk
// cache over one folder, with the picture's scale as the item's extended data. A disk hit
// is decoded again and put back into memory.
//
// Storing returns at once: decoding for memory runs on the low-priority global queue,
// encoding for disk on the default-priority one. Each key keeps a generation per level, so
// a store or removal always wins over an earlier store of the same key that is still
// decoding or encoding. Blocking reads decode on the caller's thread; the closure forms
// read on the default-priority global queue and answer on the main queue.
//
// Any thread may call anything. Stored files are untrusted: bytes or scales that do not
// decode read as a miss (or the main screen's scale) and are left as they are.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "imagekit/cache/IKDiskCache.h"
#include "imagekit/cache/IKMemoryCache.h"
#include "ns/Data.h"
#include "ui/Image.h"

using IKImageCacheType = unsigned;
inline constexpr IKImageCacheType IKImageCacheTypeNone = 0;
inline constexpr IKImageCacheType IKImageCacheTypeMemory = 1;
inline constexpr IKImageCacheType IKImageCacheTypeDisk = 2;
inline constexpr IKImageCacheType IKImageCacheTypeAll = 3;

class IKImageCache : public std::enable_shared_from_this<IKImageCache> {
  struct Passkey {};

public:
  // Throws ns::Exception "IKImageCache init error": a cache needs a path.
  static std::shared_ptr<IKImageCache> create();
  // None when either level cannot be made. The disk level is the live IKDiskCache of that
  // folder when there is one; its archive closures become the identity on bytes.
  static std::shared_ptr<IKImageCache> create(const std::string& path);
  // The process-wide cache, rooted directly in the Documents directory (which the local
  // server serves). Made on first use; none while the folder cannot hold a cache. After a
  // failure (the manifest locked by another process, unreadable, a full disk), a later use
  // at least 2 s on starts another attempt in the background and a use after it has
  // succeeded gets the cache: a passing condition does not cost the whole run its cache.
  static std::shared_ptr<IKImageCache> sharedCache();

  IKImageCache(Passkey, std::shared_ptr<IKMemoryCache> memory, std::shared_ptr<IKDiskCache> disk);
  ~IKImageCache();
  IKImageCache(const IKImageCache&) = delete;
  IKImageCache& operator=(const IKImageCache&) = delete;

  std::optional<std::string> name() const;
  void setName(std::optional<std::string> name);
  const std::shared_ptr<IKMemoryCache>& memoryCache() const { return memoryCache_; }
  const std::shared_ptr<IKDiskCache>& diskCache() const { return diskCache_; }
  // Disk bytes decode as an IKImage with every frame (else the first frame only).
  bool allowAnimatedImage() const;
  void setAllowAnimatedImage(bool allow);
  // Disk bytes decode into a display-ready bitmap at once.
  bool decodeForDisplay() const;
  void setDecodeForDisplay(bool decode);

  void setImage(const ui::ImagePtr& image, const std::string& key) {
    setImage(image, std::nullopt, key, IKImageCacheTypeAll);
  }
  // Nothing for an empty key, or without an image and without bytes. With bytes the disk
  // level gets them as they are (on the caller's thread), else the image's encoding.
  void setImage(const ui::ImagePtr& image, const std::optional<ns::Data>& imageData, const std::string& key,
                IKImageCacheType type);

  ui::ImagePtr getImageForKey(const std::string& key, IKImageCacheType type = IKImageCacheTypeAll);
  // The closure runs on the main queue with the image and the level it came from (None
  // when neither has it).
  void getImageForKey(const std::string& key, IKImageCacheType type,
                      std::function<void(const ui::ImagePtr& image, IKImageCacheType from)> block);
  // The disk level's bytes; `extendedData`, when given, receives what was stored with them
  // (the archived scale).
  std::optional<ns::Data> getImageDataForKey(const std::string& key, std::optional<ns::Data>* extendedData = nullptr);
  void getImageDataForKey(const std::string& key, std::function<void(const std::optional<ns::Data>& data)> block);

  bool containsImageForKey(const std::string& key, IKImageCacheType type = IKImageCacheTypeAll);
  void removeImageForKey(const std::string& key, IKImageCacheType type = IKImageCacheTypeAll);

  // The bitmap's height times its bytes per row; 1 without a bitmap.
  static std::uint64_t imageCost(const ui::ImagePtr& image);
  // Decodes disk bytes at the scale their extended data holds (the main screen's when it
  // holds none or no positive number), as allowAnimatedImage and decodeForDisplay say.
  ui::ImagePtr imageFromData(const ns::Data& data, const std::optional<ns::Data>& extendedData) const;

  // The extended data that records a scale, and the scale it records (none when it holds
  // no number).
  static ns::Data archivedScale(double scale);
  static std::optional<double> unarchivedScale(const ns::Data& extendedData);

private:
  struct Generations;
  std::optional<ns::Data> readDisk(const std::string& key, std::optional<ns::Data>* extendedData);

  const std::shared_ptr<IKMemoryCache> memoryCache_;
  const std::shared_ptr<IKDiskCache> diskCache_;
  std::unique_ptr<Generations> generations_;
  struct Settings;
  std::unique_ptr<Settings> settings_;
};
