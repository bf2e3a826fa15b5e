#pragma once

// Small background jobs of Pal sharing, started on the main thread one at a time:
//
//   PalApiTaskDownloadURLObjectPreviewData  fetches a link's preview image (5 s at most,
//                                           1 MiB at most), then sends the message again
//   PalApiTaskUploadURLObjectPreviewData    uploads a reduced preview and sends the message
//                                           again with the image's address
//   PalApiTaskGetPalUinOnlineStatues        asks whether Pal numbers are online
//
// One task runs at a time: it claims the process-wide running-task slot, and frees it when
// its work ends. A task posted while another runs waits its turn and then runs, so a share
// the core answered as sent (7) always reaches Pal.
//
// A task sends a message again through the share sender (the share core's sendMessage),
// having first marked the message as associated with a task so that the core does not hand
// it to a second one.
//
// Main thread only (checked), but postOnMainThread() and runningTask(), which any thread may
// call, and setAssociatedTask/isAssociatedWithTask, which lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ns/Data.h"
#include "ns/Object.h"
#include "ns/url/URLConnection.h"
#include "pal/OrbisRequest.h"
#include "pal/PalApiInterfaceDelegate.h"
#include "pal/PalApiMessage.h"
#include "ui/Image.h"

// The largest preview image a download task accepts.
inline constexpr std::size_t PalApiTaskMaxPreviewImageSize = 1024 * 1024;
inline constexpr double PalApiTaskPreviewTimeout = 5;
inline constexpr const char* PalApiTaskPreviewUploadPath = "/palconnectopen/upload_share_image";

class PalApiTask : public ns::Object, public std::enable_shared_from_this<PalApiTask> {
public:
  using ShareSender = std::function<int(const std::shared_ptr<PalApiMessage>&)>;

  ~PalApiTask() override;

  // The task's work; runs with the slot claimed. Calls finish() when the work has ended.
  virtual void main() = 0;
  virtual void cancel() {}
  // Claims the slot and runs main(); when the slot is taken the task waits for it.
  void internalMain();
  // internalMain on the main thread, without waiting.
  void postOnMainThread();

  // The task holding the slot (nullptr for none), and how many wait for it.
  static PalApiTask* runningTask();
  static std::size_t waitingTaskCount();

  // Where tasks send messages again: PalApi::sendMessage unless another sender is set.
  static void setShareSender(ShareSender sender);
  static int sendMessage(const std::shared_ptr<PalApiMessage>& message);

  std::string className() const override { return "PalApiTask"; }

protected:
  PalApiTask() = default;
  // Ends the work: frees the slot and starts the next waiting task.
  void finish();

private:
  std::shared_ptr<PalApiTask> self_;  // from the start of main() until finish()
};

// The message extension of the tasks: a task attached to a message (not owned).
void setAssociatedTask(const std::shared_ptr<PalApiMessage>& message, const PalApiTask* task);
bool isAssociatedWithTask(const std::shared_ptr<PalApiMessage>& message);

// The shared part of the two preview tasks: the message, the request and its time-out.
class PalApiTaskURLObjectPreview : public PalApiTask, public OrbisRequestDelegate {
public:
  explicit PalApiTaskURLObjectPreview(std::shared_ptr<PalApiMessage> urlMsg) : urlMsg_(std::move(urlMsg)) {}

  const std::shared_ptr<PalApiMessage>& urlMsg() const { return urlMsg_; }
  const std::shared_ptr<OrbisRequest>& request() const { return request_; }

  void requestDidFailWithError(const RequestPtr& request, const ns::Error& error) override;
  void onTimeout();
  // Sends the message again (once) and ends the task.
  void resendShareMessage();

protected:
  // The link object of the message, or null.
  std::shared_ptr<PalApiURLObject> linkObject() const;
  void startRequest(std::shared_ptr<OrbisRequest> request);

private:
  std::shared_ptr<PalApiMessage> urlMsg_;
  std::shared_ptr<OrbisRequest> request_;
  std::uint64_t timeoutGeneration_ = 0;
};

class PalApiTaskDownloadURLObjectPreviewData : public PalApiTaskURLObjectPreview {
public:
  using PalApiTaskURLObjectPreview::PalApiTaskURLObjectPreview;
  static std::shared_ptr<PalApiTaskDownloadURLObjectPreviewData> initWithURLMessage(
      std::shared_ptr<PalApiMessage> message);

  void main() override;
  void requestDidLoadRawResponse(const RequestPtr& request, const ns::Data& data) override;

  std::string className() const override { return "PalApiTaskDownloadURLObjectPreviewData"; }
};

class PalApiTaskUploadURLObjectPreviewData : public PalApiTaskURLObjectPreview {
public:
  using PalApiTaskURLObjectPreview::PalApiTaskURLObjectPreview;
  static std::shared_ptr<PalApiTaskUploadURLObjectPreviewData> initWithURLMessage(
      std::shared_ptr<PalApiMessage> message);

  void main() override;
  void requestDidLoad(const RequestPtr& request, const ns::Value& result, const ns::Data& data) override;

  std::string className() const override { return "PalApiTaskUploadURLObjectPreviewData"; }
};

class PalApiTaskGetPalUinOnlineStatues : public PalApiTask {
public:
  PalApiTaskGetPalUinOnlineStatues(std::vector<std::string> uins, std::weak_ptr<PalApiInterfaceDelegate> delegate)
      : PalUins_(std::move(uins)), delegate_(std::move(delegate)) {}
  static std::shared_ptr<PalApiTaskGetPalUinOnlineStatues> initWithPalUins(
      std::vector<std::string> uins, std::weak_ptr<PalApiInterfaceDelegate> delegate);

  void main() override;
  const std::vector<std::string>& PalUins() const { return PalUins_; }

  std::string className() const override { return "PalApiTaskGetPalUinOnlineStatues"; }

private:
  class Loader;
  void didFinish(const ns::URLConnection* from);
  void didFail(const ns::URLConnection* from);

  std::vector<std::string> PalUins_;
  std::weak_ptr<PalApiInterfaceDelegate> delegate_;
  std::shared_ptr<ns::URLConnection> connection_;
  std::string receivedData_;
};

// The image reduced so that its shorter side fits and the longer one is cut equally on both
// sides to the maximum; the image itself when it already fits; null for no image, a negative
// maximum, or a bitmap that cannot be drawn.
ui::ImagePtr PalApiScaleImageToFit(const ui::ImagePtr& image, double maxWidth, double maxHeight);
