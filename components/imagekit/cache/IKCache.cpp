/*
 * Puts a memory level and a disk level behind one set of calls, and builds the pair from a folder
 * path. The blocking calls work on both levels from the caller's thread; the closure variants
 * touch memory at once and leave the disk part to the disk cache's queue. A blocking read that
 * hits only on disk stores the object in memory, so a later read of the key can stop there.
 */
#include "imagekit/cache/IKCache.h"

#include "dispatch/Queue.h"
#include "ns/ConsoleLog.h"
#include "ns/FileManager.h"
#include "ns/Format.h"
#include "ns/PathUtils.h"

// Both levels must be non-null: the methods use them without a check.
IKCache::IKCache(std::string name, std::shared_ptr<IKMemoryCache> memory, std::shared_ptr<IKDiskCache> disk)
    : name_(std::move(name)), memoryCache_(std::move(memory)), diskCache_(std::move(disk)) {}

std::shared_ptr<IKCache> IKCache::cacheWithName(const std::string& name) {
  if (name.empty()) return nullptr;
  return cacheWithPath(
      ns::path::appendingPathComponent(ns::searchPathForDirectory(ns::SearchPathDirectory::Caches), name));
}

std::shared_ptr<IKCache> IKCache::cacheWithPath(const std::string& path) {
  if (path.empty()) return nullptr;
  // The disk level comes first because it can fail. IKDiskCache::create returns the live cache of
  // a folder, so two IKCache objects on one path share the disk level while each has a memory
  // level of its own.
  auto disk = IKDiskCache::create(path);
  if (!disk) return nullptr;
  std::string name = ns::path::lastPathComponent(path);
  auto memory = IKMemoryCache::create();
  memory->setName(name);
  return std::make_shared<IKCache>(name, std::move(memory), std::move(disk));
}

std::shared_ptr<IKCache> IKCache::create() {
  ns::log("Use \"initWithName\" or \"initWithPath\" to create IKCache instance.");
  // The empty path makes cacheWithPath return null.
  return cacheWithPath("");
}

bool IKCache::containsObjectForKey(const std::string& key) {
  return memoryCache_->containsObjectForKey(key) || diskCache_->containsObjectForKey(key);
}

void IKCache::containsObjectForKey(const std::string& key, std::function<void(const std::string&, bool)> block) {
  if (!block) return;
  if (memoryCache_->containsObjectForKey(key)) {
    // A hit is handed to a global queue, so the block does not run inside this call, just as on
    // the disk path.
    dispatch::Queue::global().async([key, block] { block(key, true); });
    return;
  }
  diskCache_->containsObjectForKey(key, std::move(block));
}

ns::Value IKCache::objectForKey(const std::string& key) {
  ns::Value object = memoryCache_->objectForKey(key);
  if (!object.isNull()) return object;
  object = diskCache_->objectForKey(key);
  if (!object.isNull()) memoryCache_->setObject(object, key);
  return object;
}

void IKCache::objectForKey(const std::string& key, std::function<void(const std::string&, const ns::Value&)> block) {
  if (!block) return;
  ns::Value object = memoryCache_->objectForKey(key);
  if (!object.isNull()) {
    dispatch::Queue::global().async([key, object, block] { block(key, object); });
    return;
  }
  diskCache_->objectForKey(key, std::move(block));
}

void IKCache::setObject(const ns::Value& object, const std::string& key) {
  // Memory is written first, so a reader can find the new object there while the disk level is
  // still archiving it.
  memoryCache_->setObject(object, key);
  diskCache_->setObject(object, key);
}

void IKCache::setObject(const ns::Value& object, const std::string& key, std::function<void()> block) {
  // Memory has changed by the time this returns; the block reports only the end of the disk write.
  memoryCache_->setObject(object, key);
  diskCache_->setObject(object, key, std::move(block));
}

void IKCache::removeObjectForKey(const std::string& key) {
  memoryCache_->removeObjectForKey(key);
  diskCache_->removeObjectForKey(key);
}

void IKCache::removeObjectForKey(const std::string& key, std::function<void(const std::string&)> block) {
  memoryCache_->removeObjectForKey(key);
  diskCache_->removeObjectForKey(key, std::move(block));
}

void IKCache::removeAllObjects() {
  memoryCache_->removeAllObjects();
  diskCache_->removeAllObjects();
}

void IKCache::removeAllObjects(std::function<void()> block) {
  memoryCache_->removeAllObjects();
  diskCache_->removeAllObjects(std::move(block));
}

void IKCache::removeAllObjects(std::function<void(std::int32_t, std::int32_t)> progress,
                               std::function<void(bool)> end) {
  // Memory is emptied before this returns, so the progress counts cover disk items only.
  memoryCache_->removeAllObjects();
  diskCache_->removeAllObjects(std::move(progress), std::move(end));
}

std::string IKCache::description() const {
  if (!name_.empty()) return ns::format("<%@: %p> (%@)", std::string("IKCache"), static_cast<const void*>(this), name_);
  return ns::format("<%@: %p>", std::string("IKCache"), static_cast<const void*>(this));
}
