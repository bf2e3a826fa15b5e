#include "imagekit/webimage/IKWebImageSetter.h"

#include <array>
#include <cstring>
#include <functional>
#include <utility>

#include "ns/RunLoop.h"
#include "ns/Thread.h"
#include "ui/Animation.h"

namespace {

// On the main thread the work runs in place, without wrapping it in a std::function.
template <class Work>
void onMainAndWait(Work&& work) {
  if (ns::Thread::isMainThread()) {
    work();
  } else {
    // False only once the main thread has ended, which no caller outlives.
    (void)ns::RunLoop::main().performAndWait(std::function<void()>(std::ref(work)));
  }
}

void onMainAsync(std::function<void()> fn) { dispatch::Queue::main().async(std::move(fn)); }

// What the asynchronous steps keep of a target: nothing that holds the view.
struct TargetRef {
  std::weak_ptr<const void> owner;
  IKWebImageTarget::Fade fade;
  std::function<void(const ui::ImagePtr&)> setImage;
  std::function<ui::LayerPtr()> layer;
  std::function<bool()> isHighlighted;

  bool fadeAllowed() const {
    switch (fade) {
      case IKWebImageTarget::Fade::None:
        return false;
      case IKWebImageTarget::Fade::Always:
        return true;
      case IKWebImageTarget::Fade::WhenNormal:
        return !(isHighlighted && isHighlighted());
      case IKWebImageTarget::Fade::WhenHighlighted:
        return isHighlighted && isHighlighted();
    }
    return false;
  }
};

}  // namespace

std::optional<ns::URL> IKWebImageURLWithString(std::string_view text) {
  // Sets of four by the text's hash, each way replaced in turn; a URL is immutable, and its
  // copies share one reading.
  struct Entry {
    std::string text;
    std::optional<ns::URL> url;
  };
  struct Set {
    std::array<Entry, 4> ways;
    std::size_t next = 0;
  };
  static constexpr std::size_t kSets = 64;
  thread_local std::array<Set, kSets> recent;
  if (text.empty()) return std::nullopt;
  Set& set = recent[std::hash<std::string_view>{}(text) % kSets];
  for (const Entry& entry : set.ways)
    if (entry.url && entry.text == text) return entry.url;
  auto url = ns::URL::URLWithString(text);
  if (url) {
    Entry& entry = set.ways[set.next];
    set.next = (set.next + 1) % set.ways.size();
    entry.text.assign(text);
    entry.url = url;
  }
  return url;
}

IKWebImageSetter::~IKWebImageSetter() {
  increment();
  std::shared_ptr<ns::Operation> operation;
  {
    dispatch::MutexLock hold(lock_);
    operation = std::move(operation_);
  }
  if (operation) operation->cancel();
}

dispatch::Queue IKWebImageSetter::setterQueue() {
  static auto* queue = new dispatch::Queue("com.quendle.webimage.setter", dispatch::Queue::Kind::Serial,
                                           dispatch::QoS::Unspecified, dispatch::Queue::global(dispatch::QoS::Default));
  return *queue;
}

std::optional<ns::URL> IKWebImageSetter::imageURL() const {
  dispatch::MutexLock hold(lock_);
  return imageURL_;
}

std::int32_t IKWebImageSetter::cancelWithNewURL(std::optional<ns::URL> url) {
  std::shared_ptr<ns::Operation> previous;
  std::int32_t sentinel;
  {
    dispatch::MutexLock hold(lock_);
    previous = std::move(operation_);
    operation_.reset();
    imageURL_ = std::move(url);
    sentinel = increment();
  }
  if (previous) previous->cancel();
  return sentinel;
}

std::int32_t IKWebImageSetter::setOperation(std::int32_t sentinel, const std::optional<ns::URL>& url,
                                            IKWebImageOptions options,
                                            const std::shared_ptr<IKWebImageManager>& manager,
                                            IKWebImageProgressBlock progress, IKWebImageTransformBlock transform,
                                            IKWebImageCompletionBlock completion) {
  // The sentinel moves on before the operation exists, so a result that arrives at once
  // already finds the request current.
  std::int32_t result;
  bool current;
  {
    dispatch::MutexLock hold(lock_);
    current = sentinel == sentinel_.load();
    result = current ? increment() : sentinel_.load();
  }
  if (!current) {
    if (completion) completion(nullptr, url, IKWebImageFromNone, IKWebImageStageCancelled, ns::Error());
    return result;
  }
  auto operation =
      manager ? manager->requestImage(url, options, std::move(progress), std::move(transform), completion) : nullptr;
  if (!operation && completion) {
    completion(nullptr, url, IKWebImageFromNone, IKWebImageStageFinished,
               ns::Error::withDescription(IKWebImageSetterErrorDomain, -1, "IKWebImageOperation create failed."));
  }
  std::shared_ptr<ns::Operation> previous;
  {
    dispatch::MutexLock hold(lock_);
    if (result == sentinel_.load()) {
      previous = std::move(operation_);
      operation_ = operation;
    } else {
      previous = operation;  // superseded while it was being made
    }
  }
  if (previous) previous->cancel();
  return result;
}

std::shared_ptr<IKWebImageSetter> IKWebImageSetterFor(const IKWebImageOwner& owner, std::string_view slot,
                                                      bool create) {
  if (!owner.object || !owner.associations) return nullptr;
  // Every image shown looks its setter up: the key is put together on the stack.
  static constexpr std::string_view kPrefix = "IKWebImageSetter.";
  char buffer[128];
  std::string spilled;
  std::string_view key;
  if (kPrefix.size() + slot.size() <= sizeof buffer) {
    std::memcpy(buffer, kPrefix.data(), kPrefix.size());
    std::memcpy(buffer + kPrefix.size(), slot.data(), slot.size());
    key = std::string_view(buffer, kPrefix.size() + slot.size());
  } else {
    spilled = std::string(kPrefix).append(slot);
    key = spilled;
  }
  return create ? owner.associations->getOrAttach<IKWebImageSetter>(key)
                : owner.associations->get<IKWebImageSetter>(key);
}

std::optional<ns::URL> IKWebImageURLOf(const IKWebImageOwner& owner, std::string_view slot) {
  auto setter = IKWebImageSetterFor(owner, slot, false);
  return setter ? setter->imageURL() : std::nullopt;
}

void IKWebImageCancel(const IKWebImageOwner& owner, std::string_view slot) {
  if (auto setter = IKWebImageSetterFor(owner, slot, false)) setter->cancel();
}

void IKWebImageSetImageOnTarget(IKWebImageTarget target, const std::optional<ns::URL>& url,
                                const ui::ImagePtr& placeholder, IKWebImageOptions options,
                                std::shared_ptr<IKWebImageManager> manager, IKWebImageProgressBlock progress,
                                IKWebImageTransformBlock transform, IKWebImageCompletionBlock completion) {
  if (!manager) manager = IKWebImageManager::sharedManager();
  auto setter = IKWebImageSetterFor(target.owner, target.slot, true);
  if (!setter) return;
  const std::int32_t sentinel = setter->cancelWithNewURL(url);
  // Shared with the asynchronous steps only when the image is not in memory.
  TargetRef local{target.owner.object, target.fade, std::move(target.setImage), std::move(target.layer),
                  std::move(target.isHighlighted)};
  target.owner = {};

  onMainAndWait([&] {
    if ((options & IKWebImageOptionFadeIn) && !(options & IKWebImageOptionManualSet) && local.fadeAllowed()) {
      if (auto layer = local.layer ? local.layer() : nullptr) layer->removeAnimation(IKWebImageFadeAnimationKey);
    }
    if (!url) {
      if (!(options & IKWebImageOptionKeepCurrentImage)) local.setImage(placeholder);
      return;
    }
    const auto& cache = manager->cache();
    if (cache && !(options & (IKWebImageOptionURLCache | IKWebImageOptionReload))) {
      // Without a key filter the key is the URL's text, used in place.
      std::optional<std::string> filtered;
      const std::string* key = &url->absoluteString();
      if (manager->cacheKeyFilter()) {
        filtered = manager->cacheKeyForURL(url);
        key = filtered ? &*filtered : nullptr;
      }
      if (auto image = key ? cache->getImageForKey(*key, IKImageCacheTypeMemory) : nullptr) {
        if (!(options & IKWebImageOptionManualSet)) local.setImage(image);
        if (completion) completion(image, url, IKWebImageFromMemoryDirect, IKWebImageStageFinished, ns::Error());
        return;
      }
    }
    if (!(options & IKWebImageOptionKeepCurrentImage)) local.setImage(placeholder);

    auto ref = std::make_shared<const TargetRef>(std::move(local));
    std::weak_ptr<IKWebImageSetter> weakSetter = setter;
    IKWebImageSetter::setterQueue().async(
        [ref, weakSetter, sentinel, url, options, manager, progress, transform, completion] {
          auto setter = weakSetter.lock();
          if (!setter || ref->owner.expired()) {
            // The view went before its request was made: nothing to load, and the caller
            // hears so once.
            if (completion)
              onMainAsync([completion, url] {
                completion(nullptr, url, IKWebImageFromNone, IKWebImageStageCancelled, ns::Error());
              });
            return;
          }
          IKWebImageProgressBlock progressWrapper;
          if (progress) {
            progressWrapper = [progress](std::int64_t received, std::int64_t expected) {
              onMainAsync([progress, received, expected] { progress(received, expected); });
            };
          }
          // The request's own sentinel is known before its operation exists, so a result that
          // arrives at once is judged correctly.
          const std::int32_t own = static_cast<std::int32_t>(static_cast<std::uint32_t>(sentinel) + 1);
          IKWebImageCompletionBlock completionWrapper = [ref, weakSetter, own, options, completion](
                                                            const ui::ImagePtr& image,
                                                            const std::optional<ns::URL>& url, IKWebImageFromType from,
                                                            IKWebImageStage stage, const ns::Error& error) {
            const bool show = image && stage != IKWebImageStageCancelled && !(options & IKWebImageOptionManualSet);
            onMainAsync([=] {
              // Overtaken by a later request or a cancellation. When the view (and with it its
              // setter) is gone nothing overtook the result: the caller hears it as it is, and
              // the setter's release has cancelled whatever the request had still to do.
              auto setter = weakSetter.lock();
              const bool stale = setter && setter->sentinel() != own;
              if (show && !stale && !ref->owner.expired()) {
                if ((options & IKWebImageOptionFadeIn) && ref->fadeAllowed()) {
                  if (auto layer = ref->layer ? ref->layer() : nullptr) {
                    auto fade = ui::Transition::animation();
                    fade->setType(ui::TransitionFade);
                    fade->setDuration(stage == IKWebImageStageFinished ? 0.2 : 0.4);
                    fade->setTimingFunction(
                        ui::MediaTimingFunction::functionWithName(ui::MediaTimingFunctionEaseInEaseOut));
                    layer->addAnimation(fade, IKWebImageFadeAnimationKey);
                  }
                }
                ref->setImage(image);
              }
              if (!completion) return;
              if (stale) {
                // A request ends once: its partial images are dropped, its end is a cancellation.
                if (stage != IKWebImageStageProgress)
                  completion(nullptr, url, IKWebImageFromNone, IKWebImageStageCancelled, ns::Error());
              } else {
                completion(image, url, from, stage, error);
              }
            });
          };
          setter->setOperation(sentinel, url, options, manager, std::move(progressWrapper), transform,
                               std::move(completionWrapper));
        });
  });
}
