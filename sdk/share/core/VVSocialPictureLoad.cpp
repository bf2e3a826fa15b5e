/*
 * Fetches one picture with a data task on the shared URL session. A bad address, a transfer error,
 * a missing body and a failed status all end in the same null picture, and each outcome goes
 * through deliver, so the completion runs on the main queue.
 */
#include "share/core/VVSocialPictureLoad.h"

#include "dispatch/Queue.h"
#include "ns/url/HTTPURLResponse.h"
#include "ns/url/URLSession.h"
#include "share/core/VVSocialImageLoadConnection.h"

namespace {

void deliver(std::function<void(const ui::ImagePtr&)> completion, ui::ImagePtr picture) {
  dispatch::Queue::main().async(
      [completion = std::move(completion), picture = std::move(picture)] { completion(picture); });
}

// A reply that is not HTTP has no status to judge, so the cast gives null and it passes. Of HTTP
// replies, 200 to 299 pass; 304 counts as failed.
bool failedStatus(const std::shared_ptr<ns::URLResponse>& response) {
  const auto http = std::dynamic_pointer_cast<ns::HTTPURLResponse>(response);
  return http && (http->statusCode() < 200 || http->statusCode() > 299);
}

}  // namespace

void VVSocialLoadPicture(const std::string& address, std::function<void(const ui::ImagePtr& picture)> completion) {
  if (!completion) return;
  const auto url = ns::URL::URLWithString(address);
  if (!url) {
    deliver(std::move(completion), nullptr);
    return;
  }
  ns::URLRequest request(*url);
  request.setTimeoutInterval(VVSocialPictureLoadTimeout);
  const auto task = ns::URLSession::sharedSession()->dataTaskWithRequest(
      request, [completion](std::optional<ns::Data> body, std::shared_ptr<ns::URLResponse> response, ns::Error error) {
        // The session's own queue: decoding here keeps it off the main thread.
        ui::ImagePtr picture;
        if (!error && body && !failedStatus(response)) picture = ui::Image::imageWithData(*body);
        deliver(completion, std::move(picture));
      });
  // Set before resume, so that the task starts with the limits in place.
  task->setReplyLimits(VVSocialImageLoadLimits());
  task->resume();
}
