/*
 * Runs sharing and status jobs one at a time on the main thread. A posted task reaches
 * internalMain(), which claims gRunningTask or queues the task; main() then starts a request, and
 * its reply, failure or time-out leads to finish(), which frees the slot and posts the next
 * waiting task. The preview tasks make any change to the message's link before they mark the
 * message in the association table and send it again. The slot is a bare pointer, so a task holds
 * itself through self_ while it works.
 */
#include "pal/PalApiTask.h"

#include <atomic>
#include <cmath>
#include <deque>
#include <numbers>

#include "cg/ColorSpace.h"
#include "cg/Context.h"
#include "dispatch/MainThreadChecker.h"
#include "dispatch/Mutex.h"
#include "dispatch/Queue.h"
#include "ns/url/URLRequest.h"
#include "pal/PalApi.h"
#include "pal/PalApiLog.h"
#include "pal/PalOpenApiUtility.h"
#include "pal/PalServiceAddresses.h"

namespace {

// Every task touches these on the main thread; the slot is still changed only by
// compare-and-swap, so a task can never run beside another.
std::atomic<PalApiTask*> gRunningTask{nullptr};

std::deque<std::shared_ptr<PalApiTask>>& waitingTasks() {
  static auto* tasks = new std::deque<std::shared_ptr<PalApiTask>>();
  return *tasks;
}

PalApiTask::ShareSender& shareSender() {
  static auto* sender = new PalApiTask::ShareSender();
  return *sender;
}

// Messages with the task attached to them, by address (weakly held).
struct Association {
  std::weak_ptr<PalApiMessage> message;
  const PalApiTask* task;
};

struct Associations {
  dispatch::Mutex mutex;
  std::vector<Association> entries GUARDED_BY(mutex);
};

Associations& associations() {
  static auto* table = new Associations();
  return *table;
}

// Does nothing unless the task holds the slot, so a repeated finish() or the destructor of an idle
// task cannot free another's claim. The next task is posted, not run here, so its main() does not
// nest inside this finish(); it must still win the slot, and goes to the back of the queue if
// another task claims it first.
void releaseSlot(PalApiTask* task) {
  PalApiTask* expected = task;
  if (!gRunningTask.compare_exchange_strong(expected, nullptr)) return;
  auto& waiting = waitingTasks();
  if (waiting.empty()) return;
  auto next = std::move(waiting.front());
  waiting.pop_front();
  next->postOnMainThread();
}

}  // namespace

PalApiTask::~PalApiTask() { releaseSlot(this); }

void PalApiTask::postOnMainThread() {
  auto self = shared_from_this();
  dispatch::Queue::main().async([self] { self->internalMain(); });
}

void PalApiTask::internalMain() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  PalApiTask* expected = nullptr;
  // On failure the exchange writes the holder into expected: another task means wait in line, this
  // one means it is already running and the call is dropped.
  if (!gRunningTask.compare_exchange_strong(expected, this)) {
    if (expected != this) waitingTasks().push_back(shared_from_this());
    return;
  }
  // Must be set before main(), which may call finish() at once; without it the task could be
  // destroyed while the slot still points to it.
  self_ = shared_from_this();
  main();
}

void PalApiTask::finish() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // Moved to a local so that the last reference cannot go before releaseSlot() has used this.
  auto keep = std::move(self_);
  releaseSlot(this);
}

PalApiTask* PalApiTask::runningTask() { return gRunningTask.load(); }

std::size_t PalApiTask::waitingTaskCount() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  return waitingTasks().size();
}

void PalApiTask::setShareSender(ShareSender sender) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  shareSender() = std::move(sender);
}

int PalApiTask::sendMessage(const std::shared_ptr<PalApiMessage>& message) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  const auto& sender = shareSender();
  return sender ? sender(message) : PalApi::sendMessage(message);
}

// Keeps at most one entry per message: the old one is erased first, along with entries whose
// message has died. A null task therefore just removes the mark.
void setAssociatedTask(const std::shared_ptr<PalApiMessage>& message, const PalApiTask* task) {
  if (!message) return;
  auto& table = associations();
  dispatch::MutexLock lock(table.mutex);
  std::erase_if(table.entries, [&](const Association& entry) {
    auto held = entry.message.lock();
    return !held || held == message;
  });
  if (task) table.entries.push_back({message, task});
}

bool isAssociatedWithTask(const std::shared_ptr<PalApiMessage>& message) {
  if (!message) return false;
  auto& table = associations();
  dispatch::MutexLock lock(table.mutex);
  for (const auto& entry : table.entries) {
    // A dead message locks to null, so a new message at a reused address is not taken for the old
    // one. The mark depends on the message alone and lasts after the task has finished.
    if (entry.message.lock() == message) return true;
  }
  return false;
}

// ---- preview tasks

std::shared_ptr<PalApiURLObject> PalApiTaskURLObjectPreview::linkObject() const {
  // Also null once resendShareMessage() has taken the message, so a late reply no longer alters a
  // link already sent.
  return urlMsg_ ? std::dynamic_pointer_cast<PalApiURLObject>(urlMsg_->object()) : nullptr;
}

void PalApiTaskURLObjectPreview::startRequest(std::shared_ptr<OrbisRequest> request) {
  if (request_) request_->cancel();
  request_ = std::move(request);
  request_->connect();
  // Each timer remembers its own number. The first request gets 1; resendShareMessage() raises the
  // count to 2, so the timer later finds 2 instead of 1 and does nothing. Its reference keeps the
  // task in memory until then.
  const std::uint64_t generation = ++timeoutGeneration_;
  auto self = std::static_pointer_cast<PalApiTaskURLObjectPreview>(shared_from_this());
  dispatch::Queue::main().after(PalApiTaskPreviewTimeout, [self, generation] {
    if (self->timeoutGeneration_ == generation) self->onTimeout();
  });
}

void PalApiTaskURLObjectPreview::requestDidFailWithError(const RequestPtr&, const ns::Error&) { resendShareMessage(); }

void PalApiTaskURLObjectPreview::onTimeout() {
  if (request_) request_->cancel();
  resendShareMessage();
}

// Reply, failure and time-out meet here, so a failed preview still lets the message go out. The
// exchange lets only the first arrival send it; a later one finds null, and its finish() finds the
// slot no longer its own.
void PalApiTaskURLObjectPreview::resendShareMessage() {
  if (auto message = std::exchange(urlMsg_, nullptr)) {
    setAssociatedTask(message, this);
    sendMessage(message);
  }
  ++timeoutGeneration_;
  finish();
}

std::shared_ptr<PalApiTaskDownloadURLObjectPreviewData> PalApiTaskDownloadURLObjectPreviewData::initWithURLMessage(
    std::shared_ptr<PalApiMessage> message) {
  return std::make_shared<PalApiTaskDownloadURLObjectPreviewData>(std::move(message));
}

void PalApiTaskDownloadURLObjectPreviewData::main() {
  auto link = linkObject();
  if (!link || !link->previewImageURL()) {
    finish();
    return;
  }
  auto request = OrbisRequest::getRequestWithParams(
      ns::Value(), "GET", std::static_pointer_cast<PalApiTaskDownloadURLObjectPreviewData>(shared_from_this()),
      link->previewImageURL()->absoluteString());
  request->setMaximumResponseLength(PalApiTaskMaxPreviewImageSize);
  startRequest(std::move(request));
}

void PalApiTaskDownloadURLObjectPreviewData::requestDidLoadRawResponse(const RequestPtr&, const ns::Data& data) {
  // The decoder refuses pictures beyond the platform's pixel cap.
  if (auto link = linkObject(); link && ui::Image::imageWithData(data)) link->setPreviewImageData(data);
  resendShareMessage();
}

std::shared_ptr<PalApiTaskUploadURLObjectPreviewData> PalApiTaskUploadURLObjectPreviewData::initWithURLMessage(
    std::shared_ptr<PalApiMessage> message) {
  return std::make_shared<PalApiTaskUploadURLObjectPreviewData>(std::move(message));
}

void PalApiTaskUploadURLObjectPreviewData::main() {
  auto link = linkObject();
  if (!link || !link->previewImageData()) {
    finish();
    return;
  }
  auto image = ui::Image::imageWithData(*link->previewImageData());
  auto jpeg = image ? ui::imageJPEGRepresentation(PalApiScaleImageToFit(image, 140, 140), 0.8) : std::nullopt;
  if (!jpeg) {
    // Unusable preview bytes are taken off the link so they do not travel with the message, which
    // is sent on a later turn of the main queue; the slot stays claimed until then.
    link->setPreviewImageData(std::nullopt);
    auto self = std::static_pointer_cast<PalApiTaskURLObjectPreview>(shared_from_this());
    dispatch::Queue::main().async([self] { self->resendShareMessage(); });
    return;
  }
  ns::Dictionary params;
  params.set("share_image", *jpeg);
  auto request = OrbisRequest::getRequestWithParams(
      ns::Value(std::move(params)), "POST",
      std::static_pointer_cast<PalApiTaskUploadURLObjectPreviewData>(shared_from_this()),
      PalServiceAddress(PalService::ConnectCGI) + PalApiTaskPreviewUploadPath);
  startRequest(std::move(request));
}

void PalApiTaskUploadURLObjectPreviewData::requestDidLoad(const RequestPtr&, const ns::Value& result, const ns::Data&) {
  // A reply without a text at result.url leaves the link's address as it was; the message goes out
  // either way.
  if (const std::string* address = result["result"]["url"].getString()) {
    if (auto link = linkObject()) link->setPreviewImageURL(ns::URL::URLWithString(*address));
  }
  resendShareMessage();
}

// ---- online status

class PalApiTaskGetPalUinOnlineStatues::Loader : public ns::URLConnectionDelegate {
public:
  explicit Loader(std::shared_ptr<PalApiTaskGetPalUinOnlineStatues> task) : task_(std::move(task)) {}
  void didReceiveData(const std::shared_ptr<ns::URLConnection>& connection, const ns::Data& data) override {
    if (connection.get() != task_->connection_.get()) return;
    task_->receivedData_.append(reinterpret_cast<const char*>(data.bytes()), data.length());
  }
  void connectionDidFinishLoading(const std::shared_ptr<ns::URLConnection>& connection) override {
    task_->didFinish(connection.get());
  }
  void didFailWithError(const std::shared_ptr<ns::URLConnection>& connection, const ns::Error&) override {
    task_->didFail(connection.get());
  }

private:
  std::shared_ptr<PalApiTaskGetPalUinOnlineStatues> task_;  // the connection keeps the task alive
};

std::shared_ptr<PalApiTaskGetPalUinOnlineStatues> PalApiTaskGetPalUinOnlineStatues::initWithPalUins(
    std::vector<std::string> uins, std::weak_ptr<PalApiInterfaceDelegate> delegate) {
  return std::make_shared<PalApiTaskGetPalUinOnlineStatues>(std::move(uins), std::move(delegate));
}

void PalApiTaskGetPalUinOnlineStatues::main() {
  if (connection_) connection_->cancel();
  connection_.reset();
  receivedData_.clear();
  receivedData_.reserve(2048);
  ns::URLRequest request(ns::URL::URLWithString(PalOpenApiUtility::urlStringWithPalUinsArray(PalUins_)),
                         ns::URLRequestCachePolicy::UseProtocolCachePolicy, 60);
  if (!request.url()) {
    finish();
    return;
  }
  connection_ = ns::URLConnection::connectionWithRequest(
      request, std::make_shared<Loader>(std::static_pointer_cast<PalApiTaskGetPalUinOnlineStatues>(shared_from_this())),
      ns::ReplyLimits::standard());
  if (!connection_) finish();
}

void PalApiTaskGetPalUinOnlineStatues::didFinish(const ns::URLConnection* from) {
  if (from != connection_.get()) return;
  // Breaks the ring of task, connection and loader that kept the task alive, and makes a later
  // callback from this connection fail the check above.
  connection_.reset();
  const std::string reply = std::exchange(receivedData_, {});
  PAL_API_LOG("resultStr:%@", reply);
  auto online = PalOpenApiUtility::dictionaryWithReturnString(reply, PalUins_);
  if (auto delegate = delegate_.lock()) delegate->isOnlineResponse(online);
  finish();
}

// The delegate hears nothing of a failure; only the slot is freed.
void PalApiTaskGetPalUinOnlineStatues::didFail(const ns::URLConnection* from) {
  if (from != connection_.get()) return;
  connection_.reset();
  receivedData_.clear();
  finish();
}

// ---- scaling

ui::ImagePtr PalApiScaleImageToFit(const ui::ImagePtr& image, double maxWidth, double maxHeight) {
  if (!image || !image->CGImage() || maxWidth < 0 || maxHeight < 0) return nullptr;
  const ui::Size points = image->size();
  const double scale = image->scale();
  const double width = scale != 1 ? points.width * scale : points.width;
  const double height = scale != 1 ? points.height * scale : points.height;
  if (width <= maxWidth && height <= maxHeight) return image;

  // The shorter side sets the ratio. For 1000 by 500 and limits of 140 it is 140.01 / 500.01,
  // giving 280 by 140. The added 0.01 lifts the product just above 140, so truncation does not
  // yield 139, and keeps a zero side from dividing by zero.
  const double ratio = width < height ? (maxWidth + 0.01) / (width + 0.01) : (maxHeight + 0.01) / (height + 0.01);
  double targetWidth = std::trunc(width);
  double targetHeight = std::trunc(height);
  // At 1000 by 100 with limits of 140 the ratio is about 1.4 and nothing is enlarged: the picture
  // keeps its size and is only cut to 140 by 100.
  if (ratio < 1) {
    targetWidth = std::trunc(targetWidth * ratio);
    targetHeight = std::trunc(targetHeight * ratio);
  }
  targetWidth = std::min(targetWidth, std::trunc(maxWidth));
  targetHeight = std::min(targetHeight, std::trunc(maxHeight));
  if (targetWidth < 1 || targetHeight < 1) return nullptr;

  const cg::ImageRef& source = image->CGImage();
  const auto w = static_cast<std::size_t>(targetWidth);
  const auto h = static_cast<std::size_t>(targetHeight);
  auto context = cg::Context::createBitmap(nullptr, w, h, source->bitsPerComponent(), source->bytesPerRow(),
                                           source->colorSpace(), source->bitmapInfo());
  // Layouts that cannot back a drawing context (three-byte pixels, grey) draw in the
  // standard one instead.
  if (!context) {
    context = cg::Context::createBitmap(nullptr, w, h, 8, 0, cg::ColorSpace::createDeviceRGB(),
                                        cg::BitmapLayoutBGRAPremultiplied);
  }
  if (!context) return nullptr;

  // The origin moves to the centre before the turn, so that the picture rotates about its middle
  // and the centred rectangle below stays on the canvas.
  context->translateCTM(targetWidth / 2, targetHeight / 2);
  switch (image->imageOrientation()) {
    case ui::ImageOrientation::Down:
    case ui::ImageOrientation::DownMirrored:
      context->rotateCTM(std::numbers::pi);
      break;
    case ui::ImageOrientation::Left:
    case ui::ImageOrientation::LeftMirrored:
      context->rotateCTM(std::numbers::pi / 2);
      break;
    case ui::ImageOrientation::Right:
    case ui::ImageOrientation::RightMirrored:
      context->rotateCTM(-std::numbers::pi / 2);
      break;
    default:
      break;
  }
  // These are the stored, unturned sides, because the context is already rotated. They may exceed
  // the canvas: a drawing 280 wide on a canvas of 140 loses 70 on each side.
  double drawWidth = static_cast<double>(source->width());
  double drawHeight = static_cast<double>(source->height());
  if (ratio < 1) {
    drawWidth *= ratio;
    drawHeight *= ratio;
  }
  context->drawImage(cg::Rect{{-drawWidth / 2, -drawHeight / 2}, {drawWidth, drawHeight}}, source);
  // The turn is now in the pixels, so the result is marked Up; keeping the old orientation would
  // turn it again.
  return ui::Image::imageWithCGImage(context->makeImage(), 1, ui::ImageOrientation::Up);
}
