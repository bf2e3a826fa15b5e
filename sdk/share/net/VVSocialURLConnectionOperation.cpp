/*
 * Runs one URL load as an operation that can be started, paused, resumed, cancelled, archived and
 * copied. The public calls check and change the state under lock_, then hand the matching step to
 * a shared network thread, where the connection is created, cancelled and listened to. Arriving
 * bytes go to an output stream, and what a memory stream gathered becomes the response data when
 * the load ends well. Success, failure and cancellation all end in finish(), which moves the state
 * and posts a notification on the main queue. Progress blocks, completion blocks and batches are
 * delivered through dispatch queues and groups.
 */
#include "share/net/VVSocialURLConnectionOperation.h"

#include <algorithm>
#include <cerrno>

#include "dispatch/Check.h"
#include "ns/Format.h"
#include "ns/NotificationCenter.h"
#include "ns/url/HTTPURLResponse.h"
#include "ns/url/URLProtectionSpace.h"
#include "share/net/VVSocialLocker.h"
#include "share/net/VVSocialTextEncoding.h"
#include "share/net/VVSocialURLResponseSerialization.h"
#include "ui/Application.h"

// Invariants:
// - state_ changes only in setState(), under lock_, along the allowed transitions; the
//   getters read it without the lock (it is atomic), so KVO observers that ask for the
//   state from inside a notice never wait for the lock.
// - connection_ exists from operationDidStart() until finish; while it loads, the
//   connection holds this operation as its delegate, so clearing connection_ at the finish
//   (or cancelling it on pause) breaks that loop.
// - Every connection callback, operationDidStart, operationDidPause and cancelConnection run
//   on the network thread, in the order they were handed to it.

namespace {

// The observed key that belongs to a state. setState() asks for the key of both ends of a move, so
// going from ready to executing announces isReady and isExecuting together.
const char* keyPathForState(VVSocialConnectionOperationState state) {
  switch (state) {
    case VVSocialOperationPausedState:
      return "isPaused";
    case VVSocialOperationReadyState:
      return "isReady";
    case VVSocialOperationExecutingState:
      return "isExecuting";
    case VVSocialOperationFinishedState:
      return "isFinished";
  }
  // Reached only by a value that none of the cases names.
  return "state";
}

// The table of moves that setState() enforces. A move it refuses is dropped silently, so callers
// may ask for a state without first checking where the operation stands.
bool transitionAllowed(VVSocialConnectionOperationState from, VVSocialConnectionOperationState to, bool cancelled) {
  switch (from) {
    case VVSocialOperationReadyState:
      // Ready to finished needs the cancel flag: an operation cancelled before it ran has no load
      // to end, yet must still reach finished once start() is called on it.
      return to == VVSocialOperationPausedState || to == VVSocialOperationExecutingState ||
             (to == VVSocialOperationFinishedState && cancelled);
    case VVSocialOperationExecutingState:
      return to == VVSocialOperationPausedState || to == VVSocialOperationFinishedState;
    case VVSocialOperationFinishedState:
      return false;
    // Paused leads only back to ready, which is why resume() sets ready and then calls start()
    // instead of going straight to executing.
    case VVSocialOperationPausedState:
      return to == VVSocialOperationReadyState;
  }
  return false;
}

// The group for completion blocks of operations that set none of their own. It lives on the heap
// and is not deleted, so late completions can still use it while the process exits.
const dispatch::Group& operationCompletionGroup() {
  static const auto* group = new dispatch::Group();
  return *group;
}

// Carries the clean-up step of setCompletionBlock(), not the completion blocks themselves, which
// go to the operation's own queue or the main one.
const dispatch::Queue& operationCompletionQueue() {
  static const auto* queue =
      new dispatch::Queue(dispatch::Queue::concurrent("com.httpclient.networking.operation.queue"));
  return *queue;
}

// The initializer registers the class under its archive name before the constant is set; the comma
// expression then yields true. The name has to stay equal to the one in archiveClassNames().
const bool kVVSocialURLConnectionOperationRegistered =
    (ns::KeyedUnarchiver::registerClass<VVSocialURLConnectionOperation>("VVSocialURLConnectionOperation"), true);

// The archive form of a request, read back by requestFromValue() under the same keys. URL and body
// are written only when present, and a body that is a stream is not written at all.
ns::Value requestValue(const ns::URLRequest& request) {
  ns::Value value = ns::Value::dictionary({{"method", request.HTTPMethod()},
                                           {"headers", request.allHTTPHeaderFields().toValue()},
                                           {"timeoutInterval", request.timeoutInterval()},
                                           {"cachePolicy", static_cast<std::uint64_t>(request.cachePolicy())}});
  if (request.url()) value.set("URL", request.url()->absoluteString());
  if (request.HTTPBody()) value.set("body", *request.HTTPBody());
  return value;
}

// Rebuilds a request from what requestValue() wrote. Each entry is checked for its type first, so
// a missing or mistyped one leaves the request's default in place instead of failing the decode.
ns::URLRequest requestFromValue(const ns::Value& value) {
  ns::URLRequest request(value["URL"].isString() ? ns::URL::URLWithString(value["URL"].stringValue()) : std::nullopt);
  if (value["method"].isString()) request.setHTTPMethod(value["method"].stringValue());
  for (const auto& [name, text] : ns::HTTPHeaderFields::fromValue(value["headers"])) request.setValue(text, name);
  if (value["timeoutInterval"].isNumber()) request.setTimeoutInterval(value["timeoutInterval"].doubleValue());
  // The number is capped before the cast so that a large archived value cannot become an arbitrary
  // enum value: 3 stays 3, while 9 becomes 5.
  if (value["cachePolicy"].isNumber())
    request.setCachePolicy(
        static_cast<ns::URLRequestCachePolicy>(std::min<std::uint64_t>(value["cachePolicy"].unsignedValue(), 5)));
  if (const ns::Data* body = value["body"].getData()) request.setHTTPBody(*body);
  return request;
}

// Only HTTP responses have an archive form. For any other kind, or none, the result is a null
// value, and encodeWithCoder() then leaves the key out.
ns::Value responseValue(const std::shared_ptr<ns::URLResponse>& response) {
  auto http = std::dynamic_pointer_cast<ns::HTTPURLResponse>(response);
  if (!http) return ns::Value();
  return ns::Value::dictionary({{"URL", http->url().absoluteString()},
                                {"statusCode", static_cast<std::int64_t>(http->statusCode())},
                                {"HTTPVersion", http->HTTPVersion()},
                                {"headers", http->allHeaderFields().toValue()}});
}

// The counterpart of responseValue(). Without a usable URL or a numeric status code there is no
// response at all, while a missing HTTP version is filled in as HTTP/1.1.
std::shared_ptr<ns::URLResponse> responseFromValue(const ns::Value& value) {
  if (!value["URL"].isString() || !value["statusCode"].isNumber()) return nullptr;
  auto url = ns::URL::URLWithString(value["URL"].stringValue());
  if (!url) return nullptr;
  return std::make_shared<ns::HTTPURLResponse>(
      *url, static_cast<long>(value["statusCode"].integerValue()),
      value["HTTPVersion"].isString() ? value["HTTPVersion"].stringValue() : "HTTP/1.1",
      ns::HTTPHeaderFields::fromValue(value["headers"]));
}

// A failed write may leave the stream without an error of its own. EIO stands in then, so that the
// operation does not finish with an empty error, which would look like success.
ns::Error writeFailure(const ns::OutputStream& stream) {
  ns::Error error = stream.streamError();
  return error ? error : ns::Error::posix(EIO);
}

}  // namespace

VVSocialURLConnectionOperation::VVSocialURLConnectionOperation(ns::URLRequest request)
    : request_(std::move(request)), securityPolicy_(VVSocialSecurityPolicy::defaultPolicy()) {}

// Steps waiting on the network thread and the main queue hold a strong reference, so this runs
// only after they are done. The background task's closure holds a weak one, so a task still open
// has to be ended here.
VVSocialURLConnectionOperation::~VVSocialURLConnectionOperation() {
  VVSocialLocker guard(lock_);
  if (outputStream_) outputStream_->close();
  outputStream_.reset();
  if (backgroundTaskIdentifier_ != ui::BackgroundTaskInvalid) {
    ui::Application::sharedApplication()->endBackgroundTask(backgroundTaskIdentifier_);
    backgroundTaskIdentifier_ = ui::BackgroundTaskInvalid;
  }
}

void VVSocialURLConnectionOperation::setShouldExecuteAsBackgroundTaskWithExpirationHandler(
    std::function<void()> handler) {
  VVSocialLocker guard(lock_);
  // One task per operation: while one is held, a second call changes nothing and its handler is
  // dropped.
  if (backgroundTaskIdentifier_ != ui::BackgroundTaskInvalid) return;
  const std::shared_ptr<ui::Application> application = ui::Application::sharedApplication();
  // A strong reference would keep the operation alive for as long as the application holds the
  // closure, and the destructor could not end the task.
  const std::weak_ptr<VVSocialURLConnectionOperation> weak = self();
  backgroundTaskIdentifier_ = application->beginBackgroundTask([application, weak, handler = std::move(handler)] {
    if (handler) handler();
    auto op = weak.lock();
    // If the operation is gone, its destructor has already ended the task, so there is nothing
    // left to end.
    if (!op) return;
    op->cancel();
    VVSocialLocker guard(op->lock_);
    application->endBackgroundTask(op->backgroundTaskIdentifier_);
    op->backgroundTaskIdentifier_ = ui::BackgroundTaskInvalid;
  });
}

std::uint64_t VVSocialURLConnectionOperation::backgroundTaskIdentifier() const {
  VVSocialLocker guard(lock_);
  return backgroundTaskIdentifier_;
}

// One thread and one run loop serve all operations. Steps therefore run one after another, and a
// step that blocks delays the other loads too.
std::shared_ptr<ns::Thread> VVSocialURLConnectionOperation::networkRequestThread() {
  // Never destroyed: connections may still call back while the process exits.
  static auto* thread = [] {
    auto t = std::make_shared<ns::Thread>([] { ns::RunLoop::current().run(); });
    t->setName("HCNetworking");
    t->start();
    return new std::shared_ptr<ns::Thread>(std::move(t));
  }();
  return *thread;
}

// Debug builds check that the connection's steps run where they must (a release build
// compiles the checks' conditions out).
[[maybe_unused]] static bool onNetworkThread() {
  return ns::Thread::currentThreadId() == VVSocialURLConnectionOperation::networkRequestThread()->threadId();
}

// Works only while a shared_ptr owns the operation, so it must not be called from the constructor
// or the destructor. Whatever reaches performOnNetworkThread() or postOnMain() has the same
// precondition.
std::shared_ptr<VVSocialURLConnectionOperation> VVSocialURLConnectionOperation::self() {
  return std::static_pointer_cast<VVSocialURLConnectionOperation>(shared_from_this());
}

// Queues a step for the network thread. The modes are copied under the lock and the lock is
// released before the hand-over; the captured pointer keeps the operation alive until the step has
// run.
void VVSocialURLConnectionOperation::performOnNetworkThread(std::function<void(VVSocialURLConnectionOperation&)> step) {
  std::vector<ns::RunLoopMode> modes;
  {
    VVSocialLocker guard(lock_);
    modes.assign(runLoopModes_.begin(), runLoopModes_.end());
  }
  auto op = self();
  networkRequestThread()->runLoop()->perform([op, step = std::move(step)] { step(*op); }, modes);
}

// The closure keeps the pointer, not the text, so the name must outlive this call; the callers
// pass notification name constants.
void VVSocialURLConnectionOperation::postOnMain(const char* name) {
  auto op = self();
  dispatch::Queue::main().async([op, name] { ns::NotificationCenter::defaultCenter().post(name, op); });
}

// --- state ------------------------------------------------------------------------------

void VVSocialURLConnectionOperation::setState(VVSocialConnectionOperationState state) {
  VVSocialLocker guard(lock_);
  const VVSocialConnectionOperationState old = state_.load();
  if (old == state || !transitionAllowed(old, state, isCancelled())) return;
  const std::string newKey = keyPathForState(state);
  const std::string oldKey = keyPathForState(old);
  // Both keys are announced before the store and confirmed after it, so observers see the old
  // state left and the new one entered as one change.
  willChangeValueForKey(newKey);
  willChangeValueForKey(oldKey);
  state_.store(state);
  didChangeValueForKey(oldKey);
  didChangeValueForKey(newKey);
}

// Both conditions must hold: a paused operation is not ready even when the base class would let it
// run, and a ready one still waits for the base class's own conditions.
bool VVSocialURLConnectionOperation::isReady() const {
  return state() == VVSocialOperationReadyState && ns::Operation::isReady();
}

ns::Value VVSocialURLConnectionOperation::valueForKey(const std::string& key) const {
  if (key == "isPaused") return ns::Value(isPaused());
  if (key == "state") return ns::Value(static_cast<std::int64_t>(state()));
  return ns::Operation::valueForKey(key);
}

// The lock spans the check and the move to executing. A cancel() from another thread thus comes
// either before, and is seen here, or after, when it finds the operation executing and queues
// cancelConnection() itself. A start() while executing, paused or finished does nothing, unless
// the cancel flag is set.
void VVSocialURLConnectionOperation::start() {
  VVSocialLocker guard(lock_);
  if (isCancelled()) {
    performOnNetworkThread([](VVSocialURLConnectionOperation& op) { op.cancelConnection(); });
  } else if (isReady()) {
    setState(VVSocialOperationExecutingState);
    performOnNetworkThread([](VVSocialURLConnectionOperation& op) { op.operationDidStart(); });
  }
}

void VVSocialURLConnectionOperation::operationDidStart() {
  DCHECK(onNetworkThread());
  {
    VVSocialLocker guard(lock_);
    // A cancel may arrive after start() queued this step. No connection is made then, and the
    // cancelConnection() queued behind this step finishes the operation; the start notification is
    // posted in either case.
    if (!isCancelled()) {
      connection_ = ns::URLConnection::connectionWithRequest(request_, self(), false);
      // This call must come before outputToMemory_ is read, because it creates the memory stream
      // and sets that flag when no stream was given. Reply limits apply only to bodies gathered in
      // memory.
      auto stream = outputStream();
      if (outputToMemory_) connection_->setReplyLimits(ns::ReplyLimits::standard());
      auto& runLoop = ns::RunLoop::current();
      for (const auto& mode : runLoopModes_) {
        connection_->scheduleInRunLoop(runLoop, mode);
        stream->scheduleInRunLoop(runLoop, mode);
      }
      stream->open();
      // The connection is started last, once it and the stream are scheduled in the run loop modes
      // and the stream is open to take bytes.
      connection_->start();
    }
  }
  postOnMain(VVSocialNetworkingOperationDidStartNotification);
}

// Sets the cancel flag, and ends the load only if one is executing. A ready operation finishes
// when start() later sees the flag; a paused one does so through resume(), which calls start().
void VVSocialURLConnectionOperation::cancel() {
  VVSocialLocker guard(lock_);
  if (isFinished() || isCancelled()) return;
  ns::Operation::cancel();
  if (isExecuting()) performOnNetworkThread([](VVSocialURLConnectionOperation& op) { op.cancelConnection(); });
}

void VVSocialURLConnectionOperation::cancelConnection() {
  DCHECK(onNetworkThread());
  ns::Error error;
  std::shared_ptr<ns::URLConnection> connection;
  {
    VVSocialLocker guard(lock_);
    error = request_.url() ? ns::Error::urlError(ns::URLErrorCancelled, *request_.url())
                           : ns::Error(ns::URLErrorDomain, ns::URLErrorCancelled);
    if (isFinished()) return;
    // The pointer is copied so that the connection can be cancelled and the failure handled after
    // the lock is released, even though didFailWithError() clears connection_.
    connection = connection_;
  }
  if (connection) {
    connection->cancel();
    didFailWithError(connection, error);
  } else {
    {
      // No connection exists when the cancel came before operationDidStart() made one. The
      // cancellation error is stored first, so that whoever sees the operation finished also finds
      // the error.
      VVSocialLocker guard(lock_);
      error_ = error;
    }
    finish();
  }
}

// The shared end of a load. Error, response data and connection must be settled before this call,
// because observers may read them during the state change.
void VVSocialURLConnectionOperation::finish() {
  {
    VVSocialLocker guard(lock_);
    setState(VVSocialOperationFinishedState);
  }
  postOnMain(VVSocialNetworkingOperationDidFinishNotification);
}

// Stops the load but leaves it resumable, with the response and the output stream kept. Paused,
// finished and cancelled operations are left as they are.
void VVSocialURLConnectionOperation::pause() {
  VVSocialLocker guard(lock_);
  if (isPaused() || isFinished() || isCancelled()) return;
  if (isExecuting()) {
    // The connection is cancelled on the network thread, after this call has returned or while it
    // still runs. A resume() right away is still in order, as its operationDidStart() is queued
    // behind this step and replaces the connection only after the old one was cancelled.
    performOnNetworkThread([](VVSocialURLConnectionOperation& op) { op.operationDidPause(); });
    postOnMain(VVSocialNetworkingOperationDidFinishNotification);
  }
  setState(VVSocialOperationPausedState);
}

void VVSocialURLConnectionOperation::operationDidPause() {
  DCHECK(onNetworkThread());
  VVSocialLocker guard(lock_);
  if (connection_) connection_->cancel();
}

void VVSocialURLConnectionOperation::resume() {
  VVSocialLocker guard(lock_);
  if (!isPaused()) return;
  setState(VVSocialOperationReadyState);
  start();
}

// --- properties -------------------------------------------------------------------------

ns::URLRequest VVSocialURLConnectionOperation::request() const {
  VVSocialLocker guard(lock_);
  return request_;
}

void VVSocialURLConnectionOperation::setRequest(ns::URLRequest request) {
  VVSocialLocker guard(lock_);
  request_ = std::move(request);
}

std::shared_ptr<ns::URLResponse> VVSocialURLConnectionOperation::response() const {
  VVSocialLocker guard(lock_);
  return response_;
}

ns::Error VVSocialURLConnectionOperation::error() const { return transportError(); }

ns::Error VVSocialURLConnectionOperation::transportError() const {
  VVSocialLocker guard(lock_);
  return error_;
}

std::optional<ns::Data> VVSocialURLConnectionOperation::responseData() const {
  VVSocialLocker guard(lock_);
  return responseData_;
}

void VVSocialURLConnectionOperation::setResponseData(std::optional<ns::Data> data) {
  VVSocialLocker guard(lock_);
  responseData_ = std::move(data);
}

// Found once, on the first call after a response arrived, and then kept; 0 means not found yet and
// is also what a caller gets before any response. A response without a charset name, or with one
// the lookup does not know, gives 4, UTF-8.
std::uint64_t VVSocialURLConnectionOperation::responseStringEncoding() {
  VVSocialLocker guard(lock_);
  if (responseStringEncoding_ == 0 && response_) {
    std::uint64_t encoding = VVSocialUTF8StringEncoding;
    if (const auto& name = response_->textEncodingName())
      if (auto known = VVSocialStringEncodingForIANACharSetName(*name)) encoding = *known;
    responseStringEncoding_ = encoding;
  }
  return responseStringEncoding_;
}

// Decoded on first use and then kept. Bytes that do not fit the encoding give nullopt, which is
// not kept, so the next call tries again.
std::optional<std::string> VVSocialURLConnectionOperation::responseString() {
  VVSocialLocker guard(lock_);
  if (!responseString_ && response_ && responseData_)
    responseString_ = VVSocialDecodeString(*responseData_, responseStringEncoding());
  return responseString_;
}

std::set<ns::RunLoopMode> VVSocialURLConnectionOperation::runLoopModes() const {
  VVSocialLocker guard(lock_);
  return runLoopModes_;
}

// The modes are read when the load starts and whenever a step is queued. A connection already
// loading stays in the modes it was scheduled in.
void VVSocialURLConnectionOperation::setRunLoopModes(std::set<ns::RunLoopMode> modes) {
  VVSocialLocker guard(lock_);
  runLoopModes_ = std::move(modes);
}

std::shared_ptr<ns::InputStream> VVSocialURLConnectionOperation::inputStream() const {
  VVSocialLocker guard(lock_);
  return request_.HTTPBodyStream();
}

void VVSocialURLConnectionOperation::setInputStream(std::shared_ptr<ns::InputStream> stream) {
  VVSocialLocker guard(lock_);
  ns::URLRequest request = request_;
  request.setHTTPBodyStream(std::move(stream));
  request_ = std::move(request);
}

// Not a plain getter: without a stream it creates one in memory and records that in
// outputToMemory_, which operationDidStart() relies on.
std::shared_ptr<ns::OutputStream> VVSocialURLConnectionOperation::outputStream() {
  VVSocialLocker guard(lock_);
  if (!outputStream_) {
    outputStream_ = ns::OutputStream::outputStreamToMemory();
    outputToMemory_ = true;
  }
  return outputStream_;
}

void VVSocialURLConnectionOperation::setOutputStream(std::shared_ptr<ns::OutputStream> stream) {
  VVSocialLocker guard(lock_);
  // Setting the same stream again must not reach the close below, which would shut the stream
  // still in use.
  if (stream == outputStream_) return;
  if (outputStream_) outputStream_->close();
  outputStream_ = std::move(stream);
  outputToMemory_ = false;
}

bool VVSocialURLConnectionOperation::shouldUseCredentialStorage() const {
  VVSocialLocker guard(lock_);
  return shouldUseCredentialStorage_;
}

void VVSocialURLConnectionOperation::setShouldUseCredentialStorage(bool use) {
  VVSocialLocker guard(lock_);
  shouldUseCredentialStorage_ = use;
}

std::shared_ptr<ns::URLCredential> VVSocialURLConnectionOperation::credential() const {
  VVSocialLocker guard(lock_);
  return credential_;
}

void VVSocialURLConnectionOperation::setCredential(std::shared_ptr<ns::URLCredential> credential) {
  VVSocialLocker guard(lock_);
  credential_ = std::move(credential);
}

std::shared_ptr<VVSocialSecurityPolicy> VVSocialURLConnectionOperation::securityPolicy() const {
  VVSocialLocker guard(lock_);
  return securityPolicy_;
}

// With a null policy, server trust challenges are cancelled unless a challenge block answers them.
void VVSocialURLConnectionOperation::setSecurityPolicy(std::shared_ptr<VVSocialSecurityPolicy> policy) {
  VVSocialLocker guard(lock_);
  securityPolicy_ = std::move(policy);
}

ns::Value VVSocialURLConnectionOperation::userInfo() const {
  VVSocialLocker guard(lock_);
  return userInfo_;
}

void VVSocialURLConnectionOperation::setUserInfo(ns::Value userInfo) {
  VVSocialLocker guard(lock_);
  userInfo_ = std::move(userInfo);
}

std::optional<dispatch::Queue> VVSocialURLConnectionOperation::completionQueue() const {
  VVSocialLocker guard(lock_);
  return completionQueue_;
}

void VVSocialURLConnectionOperation::setCompletionQueue(std::optional<dispatch::Queue> queue) {
  VVSocialLocker guard(lock_);
  completionQueue_ = std::move(queue);
}

std::optional<dispatch::Group> VVSocialURLConnectionOperation::completionGroup() const {
  VVSocialLocker guard(lock_);
  return completionGroup_;
}

// Read when the completion block runs, not when it is set, so a group given later still counts.
// batchOfRequestOperations() replaces whatever was set here.
void VVSocialURLConnectionOperation::setCompletionGroup(std::optional<dispatch::Group> group) {
  VVSocialLocker guard(lock_);
  completionGroup_ = std::move(group);
}

void VVSocialURLConnectionOperation::setUploadProgressBlock(UploadProgressBlock block) {
  VVSocialLocker guard(lock_);
  uploadProgress_ = std::move(block);
}

void VVSocialURLConnectionOperation::setDownloadProgressBlock(DownloadProgressBlock block) {
  VVSocialLocker guard(lock_);
  downloadProgress_ = std::move(block);
}

void VVSocialURLConnectionOperation::setWillSendRequestForAuthenticationChallengeBlock(
    AuthenticationChallengeBlock block) {
  VVSocialLocker guard(lock_);
  authenticationChallenge_ = std::move(block);
}

void VVSocialURLConnectionOperation::setCacheResponseBlock(CacheResponseBlock block) {
  VVSocialLocker guard(lock_);
  cacheResponse_ = std::move(block);
}

void VVSocialURLConnectionOperation::setRedirectResponseBlock(RedirectResponseBlock block) {
  VVSocialLocker guard(lock_);
  redirectResponse_ = std::move(block);
}

// --- completion and batches ---------------------------------------------------------------

void VVSocialURLConnectionOperation::setCompletionBlock(std::function<void()> block) {
  VVSocialLocker guard(lock_);
  // The clean-up below passes null to let go of the block. Without this branch that null would be
  // wrapped in a new closure instead of clearing the old one.
  if (!block) {
    ns::Operation::setCompletionBlock(nullptr);
    return;
  }
  // The operation stores this closure, so a strong pointer to itself would keep it alive for ever.
  // If it is gone when the closure runs, the shared group and the main queue are used.
  const std::weak_ptr<VVSocialURLConnectionOperation> weak = self();
  ns::Operation::setCompletionBlock([weak, block = std::move(block)] {
    auto op = weak.lock();
    const std::optional<dispatch::Group> ownGroup = op ? op->completionGroup() : std::nullopt;
    const std::optional<dispatch::Queue> ownQueue = op ? op->completionQueue() : std::nullopt;
    const dispatch::Group group = ownGroup ? *ownGroup : operationCompletionGroup();
    const dispatch::Queue queue = ownQueue ? *ownQueue : dispatch::Queue::main();
    group.async(queue, block);
    // Lets go of the closure (and what it holds) once it has run.
    group.notify(operationCompletionQueue(), [op] {
      if (op) op->setCompletionBlock(nullptr);
    });
  });
}

// Returns the given operations followed by one batch operation; the caller has to run them all.
// The completion comes in two stages: the batch waits for its members as dependencies, then the
// group waits for their completion closures.
std::vector<std::shared_ptr<ns::Operation>> VVSocialURLConnectionOperation::batchOfRequestOperations(
    const std::vector<std::shared_ptr<VVSocialURLConnectionOperation>>& operations, BatchProgressBlock progress,
    BatchCompletionBlock completion) {
  // With no members there is nothing to wait for, so a single operation reports completion with an
  // empty list.
  if (operations.empty()) {
    return {ns::BlockOperation::create([completion] {
      dispatch::Queue::main().async([completion] {
        if (completion) completion({});
      });
    })};
  }
  const dispatch::Group group;
  // The batch's closure copies this list before the batch is appended to it. The completion thus
  // receives only the requests, and the batch does not hold a reference to itself.
  std::vector<std::shared_ptr<ns::Operation>> members(operations.begin(), operations.end());
  auto batch = ns::BlockOperation::create([group, members, completion] {
    group.notify(dispatch::Queue::main(), [members, completion] {
      if (completion) completion(members);
    });
  });
  // Weak, so that a member's closure does not keep the batch alive.
  std::vector<std::weak_ptr<VVSocialURLConnectionOperation>> weakMembers(operations.begin(), operations.end());
  for (const auto& operation : operations) {
    operation->setCompletionGroup(group);
    std::function<void()> original = operation->completionBlock();
    const std::weak_ptr<VVSocialURLConnectionOperation> weak = operation;
    // Replaces the member's completion block with one that calls the earlier block first, then
    // reports progress, and leaves the group last, so the batch's completion cannot come before
    // them.
    operation->setCompletionBlock([weak, weakMembers, original, progress, group] {
      auto op = weak.lock();
      const std::optional<dispatch::Queue> ownQueue = op ? op->completionQueue() : std::nullopt;
      const dispatch::Queue queue = ownQueue ? *ownQueue : dispatch::Queue::main();
      group.async(queue, [weakMembers, original, progress, group] {
        if (original) original();
        // The count is taken when the closure runs. With three members, two of them finished,
        // progress gets 2 and 3; if both finished before either closure ran, it gets 2 twice. A
        // member already destroyed is not counted.
        const auto finished =
            static_cast<std::size_t>(std::count_if(weakMembers.begin(), weakMembers.end(), [](const auto& member) {
              auto m = member.lock();
              return m && m->isFinished();
            }));
        if (progress) progress(finished, weakMembers.size());
        group.leave();
      });
    });
    // Entered here, once per member, and left once in its completion closure. Entering only when a
    // member completes could let the group look empty while others are still to report.
    group.enter();
    batch->addDependency(operation);
  }
  members.push_back(batch);
  return members;
}

// --- archives -------------------------------------------------------------------------

void VVSocialURLConnectionOperation::encodeWithCoder(ns::KeyedArchiver& coder) const {
  // An archived operation is a paused one: what it received so far is kept, and a resumed
  // copy asks only for the rest.
  const_cast<VVSocialURLConnectionOperation*>(this)->pause();
  VVSocialLocker guard(lock_);
  coder.encodeObject(requestValue(request_), "request");
  const auto current = state();
  // A load cannot continue inside an archive, so executing and paused are both written as ready,
  // and the decoded copy can be started. Ready and finished are written as they are.
  coder.encodeInt64(current == VVSocialOperationExecutingState || current == VVSocialOperationPausedState
                        ? VVSocialOperationReadyState
                        : current,
                    "state");
  if (auto response = responseValue(response_); !response.isNull()) coder.encodeObject(response, "response");
  if (error_) coder.encodeObject(ns::Value(std::make_shared<ns::Error>(error_)), "error");
  if (responseData_) coder.encodeObject(ns::Value(*responseData_), "responseData");
  coder.encodeInt64(totalBytesRead(), "totalBytesRead");
}

ns::URLRequest VVSocialURLConnectionOperation::decodeRequest(ns::KeyedUnarchiver& coder) {
  return requestFromValue(coder.decodeObject("request"));
}

void VVSocialURLConnectionOperation::decodeInto(VVSocialURLConnectionOperation& operation, ns::KeyedUnarchiver& coder) {
  // Through the guarded change: from ready it refuses 1 and 3 alike, so the result is ready.
  const ns::Value state = coder.decodeObject("state");
  if (state.isNumber()) {
    const auto value = state.integerValue();
    if (value == VVSocialOperationPausedState || value == VVSocialOperationExecutingState ||
        value == VVSocialOperationFinishedState)
      operation.setState(static_cast<VVSocialConnectionOperationState>(value));
  }
  VVSocialLocker guard(operation.lock_);
  operation.response_ = responseFromValue(coder.decodeObject("response"));
  if (auto error = coder.decodeObject("error").getObject<ns::Error>()) operation.error_ = *error;
  if (const ns::Value data = coder.decodeObject("responseData"); data.getData())
    operation.responseData_ = *data.getData();
  operation.totalBytesRead_.store(coder.decodeInt64("totalBytesRead"));
}

// The request is needed to construct the operation, so it is decoded first; decodeInto() then
// fills in the rest on the finished object.
std::shared_ptr<VVSocialURLConnectionOperation> VVSocialURLConnectionOperation::initWithCoder(
    ns::KeyedUnarchiver& coder) {
  auto operation = std::make_shared<VVSocialURLConnectionOperation>(decodeRequest(coder));
  decodeInto(*operation, coder);
  return operation;
}

std::vector<std::string> VVSocialURLConnectionOperation::archiveClassNames() {
  std::vector<std::string> names{"VVSocialURLConnectionOperation", "VVSocialHTTPRequestOperation"};
  const auto serializers = VVSocialHTTPResponseSerializer::archiveClassNames();
  names.insert(names.end(), serializers.begin(), serializers.end());
  return names;
}

// --- copies and description -------------------------------------------------------------

std::shared_ptr<VVSocialURLConnectionOperation> VVSocialURLConnectionOperation::makeEmptyCopy() const {
  return std::make_shared<VVSocialURLConnectionOperation>(request());
}

// Carries over the request, the blocks set below, and the completion queue and group. Response,
// error, received data, credential and completion block are not copied here, so the copy can load
// afresh.
std::shared_ptr<VVSocialURLConnectionOperation> VVSocialURLConnectionOperation::copy() const {
  auto copy = makeEmptyCopy();
  VVSocialLocker guard(lock_);
  copy->setUploadProgressBlock(uploadProgress_);
  copy->setDownloadProgressBlock(downloadProgress_);
  copy->setWillSendRequestForAuthenticationChallengeBlock(authenticationChallenge_);
  copy->setCacheResponseBlock(cacheResponse_);
  copy->setRedirectResponseBlock(redirectResponse_);
  copy->setCompletionQueue(completionQueue_);
  copy->setCompletionGroup(completionGroup_);
  return copy;
}

std::string VVSocialURLConnectionOperation::description() const {
  VVSocialLocker guard(lock_);
  return ns::format("<%@: %p, state: %@, cancelled: %@ request: %@, response: %@>", className(),
                    static_cast<const void*>(this), keyPathForState(state()), isCancelled() ? "YES" : "NO",
                    request_.description(), response_ ? ns::Value(response_->description()) : ns::Value());
}

// --- connection delegate ----------------------------------------------------------------

std::optional<ns::URLRequest> VVSocialURLConnectionOperation::willSendRequest(
    const std::shared_ptr<ns::URLConnection>& connection, const ns::URLRequest& request,
    const std::shared_ptr<ns::URLResponse>& redirectResponse) {
  // The block is copied under the lock and called without it, so a slow block does not hold up
  // other threads that use the operation. The other delegate methods with blocks do the same.
  RedirectResponseBlock block;
  {
    VVSocialLocker guard(lock_);
    block = redirectResponse_;
  }
  if (block) return block(connection, request, redirectResponse);
  return ns::URLConnectionDelegate::willSendRequest(connection, request, redirectResponse);
}

// A challenge block, if set, takes over entirely and must answer the challenge's sender itself.
// Otherwise server trust goes to the security policy, and other methods get the stored credential
// or none.
bool VVSocialURLConnectionOperation::willSendRequestForAuthenticationChallenge(
    const std::shared_ptr<ns::URLConnection>& connection,
    const std::shared_ptr<ns::URLAuthenticationChallenge>& challenge) {
  AuthenticationChallengeBlock block;
  std::shared_ptr<VVSocialSecurityPolicy> policy;
  std::shared_ptr<ns::URLCredential> credential;
  std::optional<ns::URL> url;  // the credential's server: the request's, not a redirect's
  {
    VVSocialLocker guard(lock_);
    block = authenticationChallenge_;
    policy = securityPolicy_;
    credential = credential_;
    url = request_.url();
  }
  if (block) {
    block(connection, challenge);
    return true;
  }
  const auto& space = challenge->protectionSpace();
  const auto& sender = challenge->sender();
  if (space && space->authenticationMethod() == ns::URLAuthenticationMethodServerTrust) {
    const auto& trust = space->serverTrust();
    // A missing trust, a missing policy and a failed evaluation all cancel the challenge; no path
    // goes on without a successful evaluation.
    if (trust && policy && policy->evaluateServerTrust(*trust, space->host()))
      sender->useCredential(ns::URLCredential::credentialForTrust(trust), *challenge);
    else
      sender->cancelAuthenticationChallenge(*challenge);
    return true;
  }
  // The credential is offered once: after a failure the count is 1 and the request goes on without
  // it, rather than repeating a refused login. The origin check keeps it from a different server
  // that a redirect led to.
  if (challenge->previousFailureCount() == 0 && credential && space && url && space->isOnOriginOf(*url))
    sender->useCredential(credential, *challenge);
  else
    sender->continueWithoutCredential(*challenge);
  return true;
}

bool VVSocialURLConnectionOperation::connectionShouldUseCredentialStorage(const std::shared_ptr<ns::URLConnection>&) {
  return shouldUseCredentialStorage();
}

// The block is looked up on the main queue at delivery, so one replaced or cleared in the meantime
// is not called for older progress.
void VVSocialURLConnectionOperation::didSendBodyData(const std::shared_ptr<ns::URLConnection>&,
                                                     std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                                                     std::int64_t totalBytesExpectedToWrite) {
  DCHECK(onNetworkThread());
  auto op = self();
  dispatch::Queue::main().async([op, bytesWritten, totalBytesWritten, totalBytesExpectedToWrite] {
    UploadProgressBlock block;
    {
      VVSocialLocker guard(op->lock_);
      block = op->uploadProgress_;
    }
    if (block) block(bytesWritten, totalBytesWritten, totalBytesExpectedToWrite);
  });
}

void VVSocialURLConnectionOperation::didReceiveResponse(const std::shared_ptr<ns::URLConnection>&,
                                                        const std::shared_ptr<ns::URLResponse>& response) {
  DCHECK(onNetworkThread());
  VVSocialLocker guard(lock_);
  response_ = response;
}

void VVSocialURLConnectionOperation::didReceiveData(const std::shared_ptr<ns::URLConnection>& connection,
                                                    const ns::Data& data) {
  DCHECK(onNetworkThread());
  // The stream is held by a local pointer and lock_ is not kept while waiting or writing, so other
  // threads can still query, pause or cancel the operation.
  auto stream = outputStream();
  std::size_t written = 0;
  while (written < data.length()) {
    // A stream without space is waited for with a growing pause, not spun on.
    double pause = 0.001;
    while (!stream->hasSpaceAvailable()) {
      if (stream->streamStatus() == ns::StreamStatus::Error) {
        connection->cancel();
        didFailWithError(connection, stream->streamError());
        return;
      }
      // The pause doubles from 1 ms to 2, 4, 8, 16 and 32 ms and then stays at 50 ms. It starts
      // again at 1 ms for the next write.
      ns::Thread::sleepForTimeInterval(pause);
      pause = std::min(pause * 2, 0.05);
    }
    const long n = stream->write(data.bytes() + written, data.length() - written);
    if (n < 0) {
      // Bytes that cannot be stored end the load; a body with a hole is no body.
      connection->cancel();
      didFailWithError(connection, writeFailure(*stream));
      return;
    }
    // A stream may take only part of the bytes. If 4 of 10 are written, the next round offers the
    // remaining 6 from offset 4.
    written += static_cast<std::size_t>(n);
  }
  const std::uint64_t length = data.length();
  auto op = self();
  dispatch::Queue::main().async([op, length] {
    // fetch_add returns the old total, so the length is added again to get the new one. An
    // operation decoded with 300 bytes that receives 100 more reports 400.
    const std::int64_t total =
        op->totalBytesRead_.fetch_add(static_cast<std::int64_t>(length)) + static_cast<std::int64_t>(length);
    DownloadProgressBlock block;
    // Reported as the expected length when no response has been stored.
    std::int64_t expected = -1;
    {
      VVSocialLocker guard(op->lock_);
      block = op->downloadProgress_;
      if (op->response_) expected = op->response_->expectedContentLength();
    }
    if (block) block(length, total, expected);
  });
}

std::shared_ptr<ns::CachedURLResponse> VVSocialURLConnectionOperation::willCacheResponse(
    const std::shared_ptr<ns::URLConnection>& connection,
    const std::shared_ptr<ns::CachedURLResponse>& cachedResponse) {
  CacheResponseBlock block;
  {
    VVSocialLocker guard(lock_);
    block = cacheResponse_;
  }
  // A cache block has the last word, even for a cancelled operation. Without one, a cancelled
  // operation returns null, leaving no response to store.
  if (block) return block(connection, cachedResponse);
  if (isCancelled()) return nullptr;
  return cachedResponse;
}

void VVSocialURLConnectionOperation::connectionDidFinishLoading(const std::shared_ptr<ns::URLConnection>&) {
  DCHECK(onNetworkThread());
  {
    VVSocialLocker guard(lock_);
    if (outputStream_) {
      // The bytes are fetched before the stream is closed. Only a stream that offers them under
      // this key fills responseData_; with another kind, such as one the caller supplied for a
      // file, responseData_ is left as it was.
      const ns::Value written = outputStream_->propertyForKey(ns::StreamDataWrittenToMemoryStreamKey);
      if (const ns::Data* data = written.getData()) responseData_ = *data;
      outputStream_->close();
      // The stream is dropped only once response data is held. Otherwise it stays, so the caller
      // can still reach it through outputStream().
      if (responseData_) outputStream_.reset();
    }
    connection_.reset();
  }
  finish();
}

// Called by the connection, and also directly by cancelConnection() and didReceiveData() after
// they cancel it. Bytes gathered so far are not moved into responseData_, so a failed load does
// not present a partial body as its result.
void VVSocialURLConnectionOperation::didFailWithError(const std::shared_ptr<ns::URLConnection>&,
                                                      const ns::Error& error) {
  DCHECK(onNetworkThread());
  {
    VVSocialLocker guard(lock_);
    // Stored before finish(), so that a completion block or an observer of isFinished finds the
    // error in place.
    error_ = error;
    if (outputStream_) {
      outputStream_->close();
      if (responseData_) outputStream_.reset();
    }
    connection_.reset();
  }
  finish();
}
