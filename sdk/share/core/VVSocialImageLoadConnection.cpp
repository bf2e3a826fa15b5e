/*
 * Runs one picture download over a URL connection and relays its progress and outcome to the
 * delegate. start() makes and records the connection, whose events come back through Events to the
 * private handlers; these drop an event when the download is cancelled or the event belongs to
 * another connection. The changing state is guarded by mutex_, which is released before the
 * delegate is called or the connection is started or cancelled, so a delegate may call back into
 * the download.
 */
#include "share/core/VVSocialImageLoadConnection.h"

#include "ns/url/URLRequest.h"

// Forwards the URL connection's events to the download, which outlives none of them: the
// download is held weakly, so a download dropped by its owner simply ends.
class VVSocialImageLoadConnection::Events : public ns::URLConnectionDelegate {
public:
  explicit Events(std::weak_ptr<VVSocialImageLoadConnection> owner) : owner_(std::move(owner)) {}

  void didReceiveResponse(const std::shared_ptr<ns::URLConnection>& connection,
                          const std::shared_ptr<ns::URLResponse>& response) override {
    // The locked pointer keeps the download alive until the handler returns, even if the delegate
    // drops the last other reference during the call.
    if (auto owner = owner_.lock()) owner->didReceiveResponse(connection, response);
  }
  void didReceiveData(const std::shared_ptr<ns::URLConnection>& connection, const ns::Data& data) override {
    if (auto owner = owner_.lock()) owner->didReceiveData(connection, data);
  }
  void connectionDidFinishLoading(const std::shared_ptr<ns::URLConnection>& connection) override {
    if (auto owner = owner_.lock()) owner->didFinish(connection);
  }
  void didFailWithError(const std::shared_ptr<ns::URLConnection>& connection, const ns::Error& error) override {
    if (auto owner = owner_.lock()) owner->didFail(connection, error);
  }

private:
  std::weak_ptr<VVSocialImageLoadConnection> owner_;
};

std::shared_ptr<VVSocialImageLoadConnection> VVSocialImageLoadConnection::create(
    ns::URL imageURL, std::weak_ptr<VVImageLoadConnectionDelegate> delegate) {
  return std::make_shared<VVSocialImageLoadConnection>(std::move(imageURL), std::move(delegate));
}

VVSocialImageLoadConnection::VVSocialImageLoadConnection(ns::URL imageURL,
                                                         std::weak_ptr<VVImageLoadConnectionDelegate> delegate)
    : imageURL_(std::move(imageURL)), delegate_(std::move(delegate)) {}

// The weak pointer in Events no longer locks at this point, so events that still arrive are
// dropped and the delegate hears nothing of the end.
VVSocialImageLoadConnection::~VVSocialImageLoadConnection() {
  std::shared_ptr<ns::URLConnection> connection;
  {
    dispatch::MutexLock lock(mutex_);
    connection = std::move(connection_);
  }
  if (connection) connection->cancel();
}

std::shared_ptr<ns::URLResponse> VVSocialImageLoadConnection::response() const {
  dispatch::MutexLock lock(mutex_);
  return response_;
}

ns::Data VVSocialImageLoadConnection::responseData() const {
  dispatch::MutexLock lock(mutex_);
  // A copy lets the caller read the bytes without the lock while more of the body arrives.
  return responseData_.copy();
}

double VVSocialImageLoadConnection::timeoutInterval() const {
  dispatch::MutexLock lock(mutex_);
  return timeoutInterval_;
}

void VVSocialImageLoadConnection::setTimeoutInterval(double seconds) {
  dispatch::MutexLock lock(mutex_);
  timeoutInterval_ = seconds;
}

std::shared_ptr<VVImageLoadConnectionDelegate> VVSocialImageLoadConnection::delegate() const {
  dispatch::MutexLock lock(mutex_);
  return delegate_.lock();
}

void VVSocialImageLoadConnection::setDelegate(std::weak_ptr<VVImageLoadConnectionDelegate> delegate) {
  dispatch::MutexLock lock(mutex_);
  delegate_ = std::move(delegate);
}

void VVSocialImageLoadConnection::start() {
  ns::URLRequest request(imageURL_, ns::URLRequestCachePolicy::ReturnCacheDataElseLoad);
  request.setValue("gzip", "Accept-Encoding");
  {
    dispatch::MutexLock lock(mutex_);
    // Checked and set under one lock, so of two simultaneous calls only one goes on. started_ is
    // never reset: loading the picture again takes a new object.
    if (started_ || cancelled_) return;
    started_ = true;
    // The time-out is read once here, so setTimeoutInterval() has to be called before start() to
    // have an effect.
    request.setTimeoutInterval(timeoutInterval_);
  }
  // Made unstarted so that the connection is recorded before its first event can arrive.
  auto connection =
      ns::URLConnection::connectionWithRequest(request, std::make_shared<Events>(weak_from_this()), false);
  connection->setReplyLimits(VVSocialImageLoadLimits());
  {
    dispatch::MutexLock lock(mutex_);
    // A cancel() made since the first check found no connection_ to stop, so it is caught here and
    // the unstarted connection is dropped.
    if (cancelled_) return;
    connection_ = connection;
  }
  connection->start();
}

void VVSocialImageLoadConnection::cancel() {
  std::shared_ptr<ns::URLConnection> connection;
  {
    dispatch::MutexLock lock(mutex_);
    // Stays set for good: it silences events already on their way, and a start() that comes after
    // it does nothing.
    cancelled_ = true;
    connection = std::move(connection_);
  }
  if (connection) connection->cancel();
}

std::shared_ptr<VVImageLoadConnectionDelegate> VVSocialImageLoadConnection::delegateFor(
    const std::shared_ptr<ns::URLConnection>& connection) const {
  dispatch::MutexLock lock(mutex_);
  // cancel() and refuseOversized() empty connection_, so late events of a connection they dropped
  // fail this comparison.
  if (cancelled_ || connection != connection_) return nullptr;
  return delegate_.lock();
}

void VVSocialImageLoadConnection::didReceiveResponse(const std::shared_ptr<ns::URLConnection>& connection,
                                                     const std::shared_ptr<ns::URLResponse>& response) {
  bool oversized = false;
  {
    dispatch::MutexLock lock(mutex_);
    if (cancelled_ || connection != connection_) return;
    response_ = response;
    // A redirect's body or a retried load starts the body again.
    responseData_.clear();
    // The cap is 32 << 20 = 33,554,432 bytes, and a reply announcing exactly that many is still
    // accepted. An unknown length is negative and passes, which leaves the cap to the count in
    // didReceiveData.
    oversized = response && response->expectedContentLength() > VVSocialImageLoadMaxBodyBytes;
  }
  if (oversized) refuseOversized(connection);
}

void VVSocialImageLoadConnection::didReceiveData(const std::shared_ptr<ns::URLConnection>& connection,
                                                 const ns::Data& data) {
  float percent = 0;
  bool oversized = false;
  {
    dispatch::MutexLock lock(mutex_);
    if (cancelled_ || connection != connection_) return;
    // Judged before appending, so the buffer does not grow past the cap: with 33,000,000 bytes
    // held, a piece of 600,000 would make 33,600,000 and is refused.
    oversized = static_cast<std::int64_t>(responseData_.size() + data.size()) > VVSocialImageLoadMaxBodyBytes;
    if (!oversized) {
      responseData_.append(data);
      const std::int64_t expected = response_ ? response_->expectedContentLength() : -1;
      // With 250 of 1,000 bytes held this gives 0.25. With an unknown length of -1 it gives -250,
      // so a receiver has to check the sign before using it as a fraction.
      percent = static_cast<float>(responseData_.size()) / static_cast<float>(expected);
    }
  }
  if (oversized) {
    refuseOversized(connection);
    return;
  }
  // The delegate is looked up again after the lock was released, so a cancel() in between still
  // suppresses this report.
  if (auto delegate = delegateFor(connection))
    delegate->imageLoadConnectionDidReceivePercent(percent, shared_from_this());
}

void VVSocialImageLoadConnection::didFinish(const std::shared_ptr<ns::URLConnection>& connection) {
  // The body and the response stay in place, so the delegate can read both from inside this call.
  if (auto delegate = delegateFor(connection)) delegate->imageLoadConnectionDidFinishLoading(shared_from_this());
}

void VVSocialImageLoadConnection::didFail(const std::shared_ptr<ns::URLConnection>& connection,
                                          const ns::Error& error) {
  if (auto delegate = delegateFor(connection)) delegate->imageLoadConnection(shared_from_this(), error);
}

void VVSocialImageLoadConnection::refuseOversized(const std::shared_ptr<ns::URLConnection>& connection) {
  // Fetched first, because delegateFor returns null once connection_ is reset below. The reset in
  // turn comes before the cancel, so an event the cancel might raise is ignored.
  auto delegate = delegateFor(connection);
  {
    dispatch::MutexLock lock(mutex_);
    connection_.reset();
    responseData_.clear();
  }
  connection->cancel();
  if (delegate)
    delegate->imageLoadConnection(shared_from_this(),
                                  ns::Error::urlError(ns::URLErrorDataLengthExceedsMaximum, imageURL_));
}
