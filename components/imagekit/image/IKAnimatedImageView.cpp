/*
 * Plays animated images in an image view: a display link calls step, which adds up elapsed time,
 * takes the next frame from a buffer and puts it on the layer, while a FetchOperation decodes
 * frames ahead on a serial queue. A change of picture or highlight ends in imageChanged, which
 * picks the picture to show, resets the player for an animated one and starts it if the view is on
 * screen. The link, the queue and the observers are created when the first animated image arrives,
 * so code that may run earlier checks for them. The main thread and the decoder share buffer_,
 * which is accessed under lock_.
 */
#include "imagekit/image/IKAnimatedImageView.h"

#include <algorithm>
#include <random>

#include "dispatch/MainThreadChecker.h"
#include "dispatch/Mutex.h"
#include "dispatch/NoDestructor.h"
#include "dispatch/Queue.h"
#include "imagekit/image/IKImageCoder.h"
#include "imagekit/util/UIDeviceIKAdd.h"
#include "ns/Thread.h"
#include "ui/Animation.h"
#include "ui/Application.h"
#include "ui/Device.h"

namespace {

constexpr const char* kIndexKey = "currentAnimatedImageIndex";
// Lowest budget that calcMaxBufferCount takes from the device's memory, 10 MiB; a smaller
// maxBufferSize_ still overrides it.
constexpr std::size_t kMinBufferBytes = 10485760;
// Keeps very small frames from filling the buffer without end.
constexpr std::size_t kMaxBufferFrames = 512;

// The variable only gives the registration a place to run: the comma expression makes the call
// while static objects are initialised.
const bool kRegistered = (ns::KeyedUnarchiver::registerClass<IKAnimatedImageView>("IKAnimatedImageView"), true);

// The image itself when it plays: an image implementing IKAnimatedImage.
std::shared_ptr<const IKAnimatedImage> animatedOf(const ui::ImagePtr& image) { return IKAnimatedImageOf(image); }

// Runs fn with layer actions turned off, so a new contentsRect takes effect at once instead of
// animating from one frame's part of the picture to the next.
void withoutActions(const std::function<void()>& fn) {
  ui::Transaction::Scope scope;
  ui::Transaction::setDisableActions(true);
  fn();
}

}  // namespace

// Decodes frames ahead into the view's buffer: one more frame per run than the run before,
// up to the view's budget, starting after the frame on screen and skipping buffered ones.
class IKAnimatedImageView::FetchOperation : public ns::Operation {
public:
  // The view is held weakly, so a queued run does not keep it alive; the image is held strongly
  // because decoding needs it.
  FetchOperation(std::weak_ptr<IKAnimatedImageView> view, std::size_t nextIndex,
                 std::shared_ptr<const IKAnimatedImage> image)
      : view_(std::move(view)), nextIndex_(nextIndex), image_(std::move(image)) {}

  void main() override {
    std::size_t count;
    std::size_t total;
    {
      auto view = view_.lock();
      if (!view || isCancelled()) return;
      // The counter sets how many frames this run looks at: from 0 with a budget of 3, successive
      // runs cover 1, 2, 3 and 3. After a memory warning it is negative, so runs cover a single
      // frame until it has climbed back, and on reaching 0 the budget is measured again.
      const std::int64_t counter = ++view->incrBufferCount_;
      if (counter == 0) view->calcMaxBufferCount();
      const auto max = static_cast<std::int64_t>(view->maxBufferCount_.load());
      if (view->incrBufferCount_.load() > max) view->incrBufferCount_ = max;
      count = static_cast<std::size_t>(std::max<std::int64_t>(view->incrBufferCount_.load(), 1));
      total = view->totalFrameCount_.load();
    }
    std::size_t index = nextIndex_;
    for (std::size_t i = 0; i < count; ++i, ++index) {
      // Wraps past the last frame: starting at 8 of 10 with a count of 4 visits 8, 9, 0 and 1.
      if (index >= total) index = 0;
      if (isCancelled()) return;
      // Locked anew for each frame, so a view that has gone ends the run.
      auto view = view_.lock();
      if (!view) return;
      bool missing;
      {
        // Held for the lookup only. Decoding below runs without the lock, so step does not have to
        // wait for a picture to be decoded.
        dispatch::MutexLock hold(view->lock_);
        missing = view->buffer_.find(index) == view->buffer_.end();
      }
      if (!missing) continue;
      auto frame = image_->animatedImageFrameAtIndex(index);
      if (frame) frame = ik_imageByDecoded(frame);
      // Asked again because decoding takes time: a cancelled run drops its frame, which may belong
      // to an image that has since been replaced.
      if (isCancelled()) return;
      dispatch::MutexLock hold(view->lock_);
      // A null frame is stored too. It counts as buffered, so it is not decoded again and again,
      // and step passes over it with the previous picture still showing.
      view->buffer_[index] = frame;
    }
  }

private:
  std::weak_ptr<IKAnimatedImageView> view_;
  std::size_t nextIndex_;
  std::shared_ptr<const IKAnimatedImage> image_;
};

IKAnimatedImageView::IKAnimatedImageView(const ui::Rect& frame) : ui::ImageView(frame) {}

std::shared_ptr<IKAnimatedImageView> IKAnimatedImageView::viewWithImage(ui::ImagePtr image,
                                                                        ui::ImagePtr highlightedImage) {
  // The images are set only after make_shared, since resetAnimated calls shared_from_this, which
  // does not work inside a constructor.
  auto view = std::make_shared<IKAnimatedImageView>();
  const ui::ImagePtr& sizing = image ? image : highlightedImage;
  // Must come before the moves below, because sizing refers to one of the pointers they empty.
  if (sizing) view->setFrame(ui::Rect(0, 0, sizing->size().width, sizing->size().height));
  if (image) view->setImage(std::move(image));
  if (highlightedImage) view->setHighlightedImage(std::move(highlightedImage));
  return view;
}

// The queue, observers and link are missing if the view never had an animated image, hence the
// checks.
IKAnimatedImageView::~IKAnimatedImageView() {
  if (requestQueue_) requestQueue_->cancelAllOperations();
  auto& center = ns::NotificationCenter::defaultCenter();
  if (memoryObserver_) center.removeObserver(memoryObserver_);
  if (backgroundObserver_) center.removeObserver(backgroundObserver_);
  if (link_) link_->invalidate();
}

ui::ImagePtr IKAnimatedImageView::animatedImage() const { return animatedOf(image()) ? image() : nullptr; }

void IKAnimatedImageView::setImage(ui::ImagePtr image) {
  // Setting the same image again leaves playback where it is instead of restarting it.
  if (image == this->image()) return;
  setImageWithType(SlotImage, std::move(image), {});
}

void IKAnimatedImageView::setHighlightedImage(ui::ImagePtr image) {
  if (image == highlightedImage()) return;
  setImageWithType(SlotHighlightedImage, std::move(image), {});
}

void IKAnimatedImageView::setAnimationImages(std::vector<ui::ImagePtr> images) {
  if (images == animationImages()) return;
  setImageWithType(SlotAnimationImages, nullptr, std::move(images));
}

void IKAnimatedImageView::setHighlightedAnimationImages(std::vector<ui::ImagePtr> images) {
  if (images == highlightedAnimationImages_) return;
  setImageWithType(SlotHighlightedAnimationImages, nullptr, std::move(images));
}

void IKAnimatedImageView::setHighlighted(bool highlighted) {
  // The base class goes first, so that currentImageType sees the new state. The reset is done here
  // because imageChanged resets only for an animated picture, and a still one would leave the old
  // player's frames behind.
  ui::ImageView::setHighlighted(highlighted);
  if (link_) resetAnimated();
  imageChanged();
}

// Highlighted content wins, and in both states a frame array wins over a single image. A
// highlighted view with no highlighted content falls through to the normal one.
int IKAnimatedImageView::currentImageType() const {
  if (isHighlighted() && !highlightedAnimationImages_.empty()) return SlotHighlightedAnimationImages;
  if (isHighlighted() && highlightedImage()) return SlotHighlightedImage;
  if (!animationImages().empty()) return SlotAnimationImages;
  if (image()) return SlotImage;
  return SlotNone;
}

ui::ImagePtr IKAnimatedImageView::imageForType(int type) const {
  switch (type) {
    case SlotImage:
      return image();
    case SlotHighlightedImage:
      return highlightedImage();
    default:
      return nullptr;  // frame arrays are never animated images
  }
}

void IKAnimatedImageView::setImageWithType(int type, ui::ImagePtr image, std::vector<ui::ImagePtr> images) {
  // Playback and decoding stop before the picture is replaced, so neither goes on with the
  // outgoing one; imageChanged restarts playback if the view is on screen.
  stopAnimating();
  if (link_) resetAnimated();
  curFrame_.reset();
  switch (type) {
    case SlotImage:
      ui::ImageView::setImage(std::move(image));
      break;
    case SlotHighlightedImage:
      ui::ImageView::setHighlightedImage(std::move(image));
      break;
    case SlotAnimationImages:
      ui::ImageView::setAnimationImages(std::move(images));
      break;
    case SlotHighlightedAnimationImages:
      // An array holding only nulls becomes empty here, and currentImageType then passes over it.
      std::erase(images, nullptr);
      highlightedAnimationImages_ = std::move(images);
      break;
    default:
      break;
  }
  imageChanged();
}

void IKAnimatedImageView::imageChanged() {
  const ui::ImagePtr value = imageForType(currentImageType());
  auto animated = animatedOf(value);
  const std::size_t frameCount = animated ? animated->animatedImageFrameCount() : 0;
  std::optional<cg::Rect> firstRect;
  if (frameCount > 1) firstRect = animated->animatedImageContentsRectAtIndex(0);
  if (firstRect) {
    curImageHasContentsRect_ = true;
    setContentsRectForImage(*firstRect, value);
  } else {
    // The full rectangle is restored only if the last picture had set its own, so a contentsRect
    // that came from elsewhere is left alone.
    if (curImageHasContentsRect_ && layer()->contentsRect() != cg::Rect(0, 0, 1, 1)) {
      withoutActions([&] { layer()->setContentsRect(cg::Rect(0, 0, 1, 1)); });
    }
    curImageHasContentsRect_ = false;
  }
  if (frameCount > 1) {
    // Has to come before the assignments below, because it clears the same fields.
    resetAnimated();
    curAnimatedImage_ = animated;
    curAnimatedImageAsImage_ = value;
    // An animated image shows its first frame as a still, so it serves as frame 0 without any
    // decoding.
    curFrame_ = value;
    totalLoop_ = animated->animatedImageLoopCount();
    totalFrameCount_ = frameCount;
    calcMaxBufferCount();
  }
  displayCurrentFrame();
  didMoved();
}

void IKAnimatedImageView::resetAnimated() {
  if (!made_) {
    made_ = true;
    requestQueue_ = std::make_shared<ns::OperationQueue>();
    // One operation at a time: fetch runs follow one another, and the clean-up after a memory
    // warning waits for the run in progress.
    requestQueue_->setMaxConcurrentOperationCount(1);
    std::weak_ptr<IKAnimatedImageView> weak =
        std::static_pointer_cast<IKAnimatedImageView>(ui::ImageView::shared_from_this());
    // The link holds the view weakly, so it never keeps the view alive.
    link_ = ui::DisplayLink::displayLinkWithAction([weak](ui::DisplayLink& link) {
      if (auto view = weak.lock()) view->step(link);
    });
    // An empty mode leaves the link unattached until setRunloopMode names one.
    if (!runloopMode_.empty()) link_->addToRunLoop(ns::RunLoop::main(), runloopMode_);
    link_->setPaused(true);
    auto& center = ns::NotificationCenter::defaultCenter();
    memoryObserver_ = center.addObserver(ui::ApplicationDidReceiveMemoryWarningNotification, nullptr,
                                         [weak](const ns::Notification&) {
                                           if (auto view = weak.lock()) view->didReceiveMemoryWarning();
                                         });
    backgroundObserver_ =
        center.addObserver(ui::ApplicationDidEnterBackgroundNotification, nullptr, [weak](const ns::Notification&) {
          if (auto view = weak.lock()) view->didEnterBackground();
        });
  }
  requestQueue_->cancelAllOperations();
  {
    dispatch::MutexLock hold(lock_);
    if (!buffer_.empty()) {
      // Frames are let go off the main thread.
      auto old = std::make_shared<std::map<std::size_t, ui::ImagePtr>>(std::move(buffer_));
      // A moved-from map is valid but its content is unspecified, so it is cleared explicitly.
      buffer_.clear();
      // The block clears the map itself rather than just dropping its pointer, since the local
      // pointer here could be the last to go and would then free the frames on this thread.
      dispatch::Queue::global(dispatch::QoS::Utility).async([old] { old->clear(); });
    }
  }
  link_->setPaused(true);
  time_ = 0;
  if (curIndex_ != 0) setCurIndex(0);
  curAnimatedImage_.reset();
  curAnimatedImageAsImage_.reset();
  curFrame_.reset();
  curLoop_ = 0;
  totalLoop_ = 0;
  // One rather than zero, because step and the clean-up code take indices modulo this count.
  totalFrameCount_ = 1;
  loopEnd_ = false;
  bufferMiss_ = false;
  incrBufferCount_ = 0;
}

// Turns free and total memory into a number of frames. With 1000 MiB in total and 100 MiB free the
// limit is the smaller of 200 and 60 MiB, and frames of 4 MiB then give a budget of 15.
void IKAnimatedImageView::calcMaxBufferCount() {
  std::size_t bytes = curAnimatedImage_ ? curAnimatedImage_->animatedImageBytesPerFrame() : 0;
  // Frames that cost nothing extra report 0; a nominal size avoids dividing by it.
  if (bytes == 0) bytes = 1024;
  auto device = ui::Device::currentDevice();
  const std::int64_t total = device ? memoryTotal(*device) : -1;
  const std::int64_t free = device ? memoryFree(*device) : -1;
  // Without a device both figures are -1, which comes out as 0 here and is raised to the minimum
  // below.
  auto limit = static_cast<std::int64_t>(std::min(static_cast<double>(total) * 0.2, static_cast<double>(free) * 0.6));
  limit = std::max<std::int64_t>(limit, kMinBufferBytes);
  // A maxBufferSize_ of 0 means no limit of the view's own. It is applied after the minimum, so it
  // can push the budget below it.
  if (maxBufferSize_ != 0 && limit > static_cast<std::int64_t>(maxBufferSize_)) {
    limit = static_cast<std::int64_t>(maxBufferSize_);
  }
  double count = static_cast<double>(limit) / static_cast<double>(bytes);
  count = std::clamp(count, 1.0, static_cast<double>(kMaxBufferFrames));
  maxBufferCount_ = static_cast<std::size_t>(count);
}

void IKAnimatedImageView::setCurIndex(std::size_t index) {
  // The two notices surround the write, so observers get the value from before and after it.
  willChangeValueForKey(kIndexKey);
  curIndex_ = index;
  didChangeValueForKey(kIndexKey);
}

ns::Value IKAnimatedImageView::valueForKey(const std::string& key) const {
  if (key == kIndexKey) return ns::Value(static_cast<std::uint64_t>(curIndex_));
  return ns::KeyValueObserving::valueForKey(key);
}

void IKAnimatedImageView::displayCurrentFrame() {
  // Without a frame (an empty one) the layer keeps showing the previous picture.
  if (curFrame_ && curAnimatedImage_) layer()->setContents(curFrame_->CGImage());
}

void IKAnimatedImageView::step(ui::DisplayLink& link) {
  // A copy keeps the image alive through the whole tick, even if the view's own pointer is cleared
  // meanwhile.
  auto image = curAnimatedImage_;
  std::size_t next = (curIndex_ + 1) % totalFrameCount_.load();
  if (!image) return;
  if (loopEnd_) {
    stopAnimating();
    return;
  }
  // Time stands still while a frame is missing; each tick only looks in the buffer again and shows
  // the frame once it is there.
  if (!bufferMiss_) {
    time_ += link.duration();
    const double delay = image->animatedImageDurationAtIndex(curIndex_);
    if (time_ < delay) return;
    // The surplus carries over to keep the pace: 0.12 seconds spent on a frame of 0.1 leaves 0.02
    // for the next.
    time_ -= delay;
    if (next == 0) {
      ++curLoop_;
      // A loop is counted when the index would wrap to 0. After the final one the index does not
      // advance, so the last frame stays on screen.
      if (totalLoop_ != 0 && curLoop_ >= totalLoop_) {
        loopEnd_ = true;
        stopAnimating();
        displayCurrentFrame();
        return;
      }
    }
    const double nextDelay = image->animatedImageDurationAtIndex(next);
    // Limits what a long stall carries over: with 0.5 seconds left and a next frame of 0.1, only
    // 0.1 is kept, so playback does not race through several frames to catch up.
    if (time_ > nextDelay) time_ = nextDelay;
  }
  bool full = false;
  {
    dispatch::MutexLock hold(lock_);
    auto found = buffer_.find(next);
    if (found != buffer_.end()) {
      // Copied before the entry may be erased below.
      ui::ImagePtr frame = found->second;
      // A growth counter from 0 to the frame count - 1 drops frames once shown; a negative
      // one (after a memory warning) or a larger one keeps them.
      const auto counter = static_cast<std::uint64_t>(static_cast<std::int32_t>(incrBufferCount_.load()));
      if (counter < totalFrameCount_.load()) buffer_.erase(found);
      setCurIndex(next);
      curFrame_ = frame;
      if (curImageHasContentsRect_) {
        if (auto rect = image->animatedImageContentsRectAtIndex(curIndex_)) {
          curContentsRect_ = *rect;
          setContentsRectForImage(*rect, curAnimatedImageAsImage_);
        }
      }
      // Fetching goes on after the frame now shown; on a miss, next still names the missing frame.
      next = (curIndex_ + 1) % totalFrameCount_.load();
      bufferMiss_ = false;
      full = buffer_.size() == totalFrameCount_.load();
    } else {
      bufferMiss_ = true;
    }
  }
  if (!bufferMiss_) displayCurrentFrame();
  // No run is added while one is pending, nor once every frame is buffered.
  if (!full && requestQueue_->operationCount() == 0) {
    requestQueue_->addOperation(std::make_shared<FetchOperation>(
        std::static_pointer_cast<IKAnimatedImageView>(ui::ImageView::shared_from_this()), next, image));
  }
}

void IKAnimatedImageView::didReceiveMemoryWarning() {
  requestQueue_->cancelAllOperations();
  std::weak_ptr<IKAnimatedImageView> weak =
      std::static_pointer_cast<IKAnimatedImageView>(ui::ImageView::shared_from_this());
  // Done on the request queue, so it follows a fetch still in progress and also removes what that
  // fetch stored.
  requestQueue_->addOperation([weak] {
    auto view = weak.lock();
    if (!view) return;
    // Never destroyed: the queue's workers may still draw at exit.
    static dispatch::NoDestructor<std::mt19937> random{std::random_device{}()};
    // The generator is shared by the queues of all views, so drawing a number needs a lock of its
    // own.
    static dispatch::NoDestructor<dispatch::Mutex> randomMutex;
    std::uint32_t r;
    {
      dispatch::MutexLock hold(*randomMutex);
      r = static_cast<std::uint32_t>((*random)());
    }
    // Gives a value from -60 to -179; r = 150, for instance, gives -90. That many fetch runs must
    // pass before the buffer grows again, and the random part keeps several views from growing
    // back at the same moment.
    view->incrBufferCount_ = -60 - static_cast<std::int64_t>(r % 120);
    const std::size_t keep = (view->curIndex_ + 1) % view->totalFrameCount_.load();
    dispatch::MutexLock hold(view->lock_);
    // The next frame stays, so playback can go on without a miss.
    std::erase_if(view->buffer_, [keep](const auto& entry) { return entry.first != keep; });
  });
}

void IKAnimatedImageView::didEnterBackground() {
  // Unlike a memory warning, this leaves the growth counter as it is, so the buffer fills at its
  // former rate when playback goes on.
  requestQueue_->cancelAllOperations();
  const std::size_t keep = (curIndex_ + 1) % totalFrameCount_.load();
  dispatch::MutexLock hold(lock_);
  std::erase_if(buffer_, [keep](const auto& entry) { return entry.first != keep; });
}

void IKAnimatedImageView::setContentsRectForImage(cg::Rect rect, const ui::ImagePtr& image) {
  cg::Rect layerRect(0, 0, 1, 1);
  if (image) {
    const ui::Size size = image->size();
    if (size.width > 0.01 && size.height > 0.01) {
      // Converts points to the layer's unit square: in an image of 200 by 100, the part at x 50
      // with width 50 and height 100 becomes x 0.25, width 0.25, height 1.
      cg::Rect scaled(rect.origin.x / size.width, rect.origin.y / size.height, rect.size.width / size.width,
                      rect.size.height / size.height);
      scaled = scaled.intersection(cg::Rect(0, 0, 1, 1));
      // A part that lies wholly outside the image falls back to the full picture.
      if (!scaled.isNull() && !scaled.isEmpty()) layerRect = scaled;
    }
  }
  withoutActions([&] { layer()->setContentsRect(layerRect); });
}

void IKAnimatedImageView::startAnimating() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  const int type = currentImageType();
  if (type == SlotAnimationImages || type == SlotHighlightedAnimationImages) {
    const auto& frames = type == SlotAnimationImages ? animationImages() : highlightedAnimationImages_;
    if (!frames.empty()) {
      ui::ImageView::startAnimating();
      currentIsPlayingAnimation_ = true;
    }
    return;
  }
  // Only a paused link is started, so a second call during playback does not reset the loop count.
  // The index is kept, and playback goes on from the frame on screen.
  if (curAnimatedImage_ && link_ && link_->isPaused()) {
    curLoop_ = 0;
    loopEnd_ = false;
    link_->setPaused(false);
    currentIsPlayingAnimation_ = true;
  }
}

void IKAnimatedImageView::stopAnimating() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  ui::ImageView::stopAnimating();
  if (requestQueue_) requestQueue_->cancelAllOperations();
  // Paused but not invalidated, and the buffer stays, so startAnimating can resume with the same
  // link.
  if (link_) link_->setPaused(true);
  currentIsPlayingAnimation_ = false;
}

void IKAnimatedImageView::setCurrentAnimatedImageIndex(std::size_t index) {
  if (!ns::Thread::isMainThread()) {
    std::weak_ptr<IKAnimatedImageView> weak =
        std::static_pointer_cast<IKAnimatedImageView>(ui::ImageView::shared_from_this());
    // From another thread the change is only queued, so the index is still the old one when this
    // call returns.
    dispatch::Queue::main().async([weak, index] {
      if (auto view = weak.lock()) view->setCurrentAnimatedImageIndex(index);
    });
    return;
  }
  if (!curAnimatedImage_ || index >= curAnimatedImage_->animatedImageFrameCount() || index == curIndex_) return;
  {
    dispatch::MutexLock hold(lock_);
    requestQueue_->cancelAllOperations();
    buffer_.clear();
  }
  setCurIndex(index);
  // Fetched right here rather than through the queue, so the chosen frame appears without waiting
  // for a run.
  curFrame_ = curAnimatedImage_->animatedImageFrameAtIndex(index);
  if (curImageHasContentsRect_) {
    if (auto rect = curAnimatedImage_->animatedImageContentsRectAtIndex(index)) {
      curContentsRect_ = *rect;
      setContentsRectForImage(*rect, curAnimatedImageAsImage_);
    }
  }
  // The chosen frame gets its full duration, and a player that had reached its end may go on.
  time_ = 0;
  loopEnd_ = false;
  bufferMiss_ = false;
  displayCurrentFrame();
}

void IKAnimatedImageView::setRunloopMode(const std::string& mode) {
  if (mode == runloopMode_) return;
  // Before the link exists the mode is only remembered; resetAnimated uses it when it creates the
  // link.
  if (link_) {
    if (!runloopMode_.empty()) link_->removeFromRunLoop(ns::RunLoop::main(), runloopMode_);
    if (!mode.empty()) link_->addToRunLoop(ns::RunLoop::main(), mode);
  }
  runloopMode_ = mode;
}

void IKAnimatedImageView::didMoveToWindow() {
  ui::ImageView::didMoveToWindow();
  didMoved();
}

void IKAnimatedImageView::didMoveToSuperview() {
  ui::ImageView::didMoveToSuperview();
  didMoved();
}

// Playback follows visibility: it needs both a superview and a window, and losing either stops the
// link and cancels decoding.
void IKAnimatedImageView::didMoved() {
  if (!autoPlayAnimatedImage_) return;
  if (superview() && window()) {
    startAnimating();
  } else {
    stopAnimating();
  }
}

std::size_t IKAnimatedImageView::bufferedFrameCount() const {
  dispatch::MutexLock hold(lock_);
  return buffer_.size();
}

bool IKAnimatedImageView::isFrameBuffered(std::size_t index) const {
  dispatch::MutexLock hold(lock_);
  return buffer_.count(index) > 0;
}

void IKAnimatedImageView::encodeWithCoder(ns::KeyedArchiver& coder) const {
  coder.encodeObject(ns::Value(runloopMode_), "runloopMode");
  coder.encodeBool(autoPlayAnimatedImage_, "autoPlayAnimatedImage");
  auto encodeAnimated = [&](const ui::ImagePtr& image, const char* key) {
    auto animated = animatedOf(image);
    // Still images are not written under these keys, so decoding finds nothing there for them.
    if (!animated || animated->animatedImageFrameCount() < 2) return;
    auto object = std::const_pointer_cast<ui::Image>(image);
    coder.encodeObject(ns::Value(std::static_pointer_cast<ns::Object>(object)), key);
  };
  encodeAnimated(image(), "IKAnimatedImage");
  encodeAnimated(highlightedImage(), "IKHighlightedAnimatedImage");
}

std::shared_ptr<IKAnimatedImageView> IKAnimatedImageView::initWithCoder(ns::KeyedUnarchiver& coder) {
  auto view = std::make_shared<IKAnimatedImageView>();
  const ns::Value mode = coder.decodeObject("runloopMode");
  // Set before the images, since the first animated one creates the link and attaches it in this
  // mode. A missing or empty mode becomes the common modes.
  view->runloopMode_ = mode.isString() && !mode.getString()->empty() ? *mode.getString() : ns::RunLoopCommonModes;
  view->autoPlayAnimatedImage_ =
      coder.containsValueForKey("autoPlayAnimatedImage") ? coder.decodeBool("autoPlayAnimatedImage") : true;
  if (auto image = coder.decodeObject("IKAnimatedImage").getObject<ui::Image>()) {
    view->setImageWithType(SlotImage, image, {});
  }
  if (auto image = coder.decodeObject("IKHighlightedAnimatedImage").getObject<ui::Image>()) {
    view->setImageWithType(SlotHighlightedImage, image, {});
  }
  return view;
}
