#pragma once

// The per-view record that keeps a reused view from showing a stale image: it holds the
// view's current operation and URL and a sentinel that moves forward on every change of
// request; a result is shown only while the sentinel it was started under is current.
//
// Views keep their setters attached to themselves, one per slot (image, highlighted image, a
// button's state), made on first use and released with the view; the release cancels the
// running request, whose completion then runs once, as cancelled.
//
// IKWebImageSetImageOnTarget is the common body of every view extension: placeholder,
// memory fast path on the main thread, request step on the setter queue
// ("com.quendle.webimage.setter"), results and progress moved to the main queue, optional
// fade. It may be called from any thread; off the main thread the caller waits for the
// main-thread part.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/Mutex.h"
#include "dispatch/Queue.h"
#include "imagekit/webimage/IKWebImageManager.h"
#include "imagekit/webimage/IKWebImageOperation.h"
#include "imagekit/webimage/IKWebImageOptions.h"
#include "ns/AssociatedObjects.h"
#include "ns/URL.h"
#include "ui/Layer.h"

inline constexpr const char* IKWebImageFadeAnimationKey = "IKWebImageFade";
inline constexpr const char* IKWebImageSetterErrorDomain = "com.quendle.webimage";

// ns::URL::URLWithString(text), remembering up to 256 texts read lately on this thread: a screen's
// views ask for the same addresses again each time they are shown, and reading the text
// again would be a quarter of a view shown from memory.
std::optional<ns::URL> IKWebImageURLWithString(std::string_view text);

// A URL argument: a URL, none, or a text (a text that is no valid URL gives none).
struct IKWebImageURL {
  IKWebImageURL() = default;
  IKWebImageURL(std::nullopt_t) {}
  IKWebImageURL(const ns::URL& url) : url(url) {}
  IKWebImageURL(std::optional<ns::URL> url) : url(std::move(url)) {}
  IKWebImageURL(std::string_view text) : url(IKWebImageURLWithString(text)) {}
  IKWebImageURL(const std::string& text) : url(IKWebImageURLWithString(text)) {}
  IKWebImageURL(const char* text) : url(text ? IKWebImageURLWithString(text) : std::nullopt) {}
  std::optional<ns::URL> url;
};

// What a view extension attaches its setters to: a view or a layer.
struct IKWebImageOwner {
  IKWebImageOwner() = default;
  template <class T>
  requires requires(const T& t) { t.associatedObjects(); }
  IKWebImageOwner(const std::shared_ptr<T>& owner)  // NOLINT: a view or layer stands for its owner
      : object(owner), associations(owner ? &owner->associatedObjects() : nullptr) {}
  std::shared_ptr<const void> object;
  ns::AssociatedObjects* associations = nullptr;
};

class IKWebImageSetter {
public:
  IKWebImageSetter() = default;
  // Moves the sentinel on and cancels the running operation.
  ~IKWebImageSetter();
  IKWebImageSetter(const IKWebImageSetter&) = delete;
  IKWebImageSetter& operator=(const IKWebImageSetter&) = delete;

  static dispatch::Queue setterQueue();

  std::optional<ns::URL> imageURL() const;
  std::int32_t sentinel() const { return sentinel_.load(); }
  // Cancels the current operation, records the URL and moves the sentinel on; the new value.
  std::int32_t cancelWithNewURL(std::optional<ns::URL> url);
  std::int32_t cancel() { return cancelWithNewURL(std::nullopt); }
  // Makes the operation of the request started under `sentinel` and returns the request's
  // own sentinel; when another request or a cancellation came in between, makes nothing,
  // reports a cancellation to the completion and returns the current sentinel.
  std::int32_t setOperation(std::int32_t sentinel, const std::optional<ns::URL>& url, IKWebImageOptions options,
                            const std::shared_ptr<IKWebImageManager>& manager, IKWebImageProgressBlock progress,
                            IKWebImageTransformBlock transform, IKWebImageCompletionBlock completion);

private:
  std::int32_t increment() { return static_cast<std::int32_t>(static_cast<std::uint32_t>(sentinel_.fetch_add(1)) + 1); }

  mutable dispatch::Mutex lock_;
  std::optional<ns::URL> imageURL_ GUARDED_BY(lock_);
  std::shared_ptr<ns::Operation> operation_ GUARDED_BY(lock_);
  std::atomic<std::int32_t> sentinel_{0};
};

// The setter of `owner` under `slot` (made when `create`), or none.
std::shared_ptr<IKWebImageSetter> IKWebImageSetterFor(const IKWebImageOwner& owner, std::string_view slot, bool create);

// Where a result goes, for the common body. Every closure runs on the main thread.
struct IKWebImageTarget {
  enum class Fade {
    None,             // buttons: no fade
    Always,           // layers
    WhenNormal,       // image and annotation views: only while not highlighted
    WhenHighlighted,  // the highlighted image: only while highlighted
  };
  IKWebImageOwner owner;
  std::string_view slot;  // read before IKWebImageSetImageOnTarget returns
  Fade fade = Fade::None;
  std::function<void(const ui::ImagePtr& image)> setImage;  // receives placeholders and results
  // For the fade only: may be left empty without IKWebImageOptionFadeIn.
  std::function<ui::LayerPtr()> layer;
  std::function<bool()> isHighlighted;
};

void IKWebImageSetImageOnTarget(IKWebImageTarget target, const std::optional<ns::URL>& url,
                                const ui::ImagePtr& placeholder, IKWebImageOptions options,
                                std::shared_ptr<IKWebImageManager> manager, IKWebImageProgressBlock progress,
                                IKWebImageTransformBlock transform, IKWebImageCompletionBlock completion);

// The URL of the slot's latest request; none without a setter or after a cancellation.
std::optional<ns::URL> IKWebImageURLOf(const IKWebImageOwner& owner, std::string_view slot);
// Cancels the slot's request (when a setter exists); what is shown stays.
void IKWebImageCancel(const IKWebImageOwner& owner, std::string_view slot);
