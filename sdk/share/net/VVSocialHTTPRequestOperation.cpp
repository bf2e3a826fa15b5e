/*
 * Runs the HTTP side of a connection operation: parsing the reply on demand, handing the outcome
 * to caller closures, and pausing and resuming with byte ranges. A finished operation's completion
 * block moves to the processing queue, where responseObject() parses and error() decides which
 * closure is scheduled. pause() rewrites the request and sets a flag that didReceiveResponse()
 * consumes at the next reply to choose between appending and starting over. The serializer, its
 * results and that flag are guarded by the operation's lock, which must be recursive because
 * guarded methods call each other.
 */
#include "share/net/VVSocialHTTPRequestOperation.h"

#include <cerrno>
#include <utility>

#include "ns/Exception.h"
#include "ns/Format.h"
#include "ns/url/HTTPURLResponse.h"
#include "share/net/VVSocialLocker.h"

namespace {

// The comma expression yields true after registering, so the class gets its archive name during
// static initialization.
const bool kRegistered =
    (ns::KeyedUnarchiver::registerClass<VVSocialHTTPRequestOperation>("VVSocialHTTPRequestOperation"), true);

// Allocated once and not destroyed, so blocks still running at process exit do not meet a dead
// queue.
const dispatch::Queue& processingQueue() {
  static const auto* queue =
      new dispatch::Queue(dispatch::Queue::concurrent("com.httpclient.networking.http-request.processing"));
  return *queue;
}

const dispatch::Group& requestCompletionGroup() {
  static const auto* group = new dispatch::Group();
  return *group;
}

}  // namespace

VVSocialHTTPRequestOperation::VVSocialHTTPRequestOperation(ns::URLRequest request)
    : VVSocialURLConnectionOperation(std::move(request)),
      responseSerializer_(VVSocialHTTPResponseSerializer::serializer()) {}

std::shared_ptr<ns::HTTPURLResponse> VVSocialHTTPRequestOperation::HTTPResponse() const {
  return std::dynamic_pointer_cast<ns::HTTPURLResponse>(response());
}

std::shared_ptr<VVSocialHTTPResponseSerializer> VVSocialHTTPRequestOperation::responseSerializer() const {
  VVSocialLocker guard(lock());
  return responseSerializer_;
}

// The cached object and error go with the old serializer: a leftover error would keep error() set,
// and responseObject() would then not parse with the new one.
void VVSocialHTTPRequestOperation::setResponseSerializer(std::shared_ptr<VVSocialHTTPResponseSerializer> serializer) {
  if (!serializer)
    throw ns::Exception(ns::InvalidArgumentException,
                        ns::format("Invalid parameter not satisfying: %@", "responseSerializer"));
  VVSocialLocker guard(lock());
  responseSerializer_ = std::move(serializer);
  responseObject_.reset();
  responseSerializationError_ = ns::Error();
}

// Parses while holding the lock, so two readers cannot both parse. A stored object ends further
// parsing, and so does a stored serialization error, because error() then reports it; a serializer
// that gives neither is asked again at the next read.
std::optional<ns::Value> VVSocialHTTPRequestOperation::responseObject() {
  VVSocialLocker guard(lock());
  if (!responseObject_ && isFinished() && !error()) {
    ns::Error serializationError;
    auto object = responseSerializer_->responseObjectForResponse(response(), responseData(), &serializationError);
    if (object) responseObject_ = std::move(object);
    if (serializationError) responseSerializationError_ = serializationError;
  }
  return responseObject_;
}

ns::Error VVSocialHTTPRequestOperation::responseSerializationError() const {
  VVSocialLocker guard(lock());
  return responseSerializationError_;
}

ns::Error VVSocialHTTPRequestOperation::error() const {
  VVSocialLocker guard(lock());
  if (responseSerializationError_) return responseSerializationError_;
  return transportError();
}

// The operation must already be owned by a shared_ptr, since shared_from_this() is called here.
void VVSocialHTTPRequestOperation::setCompletionBlockWithSuccess(SuccessBlock success, FailureBlock failure) {
  // The closure owns the operation; the operation drops the closure once it has run.
  auto op = std::static_pointer_cast<VVSocialHTTPRequestOperation>(shared_from_this());
  setCompletionBlock([op, success = std::move(success), failure = std::move(failure)] {
    // Read once, so enter and leave hit the same group even if the property changes in between.
    // Entering before the hop to the processing queue keeps a waiter from seeing the group empty
    // while the reply is still being parsed.
    const std::optional<dispatch::Group> group = op->completionGroup();
    if (group) group->enter();
    processingQueue().async([op, success, failure, group] {
      // This helper and the next capture by reference because they are called only inside this
      // block; the closures they pass on outlive it and capture by value.
      auto schedule = [&](std::function<void()> fn) {
        const dispatch::Group target = group ? *group : requestCompletionGroup();
        const std::optional<dispatch::Queue> queue = op->completionQueue();
        target.async(queue ? *queue : dispatch::Queue::main(), std::move(fn));
      };
      auto fail = [&] {
        if (failure) schedule([op, failure] { failure(op, op->error()); });
      };
      // The first check catches transport failures and skips parsing. Parsing can itself set an
      // error, so a reply that arrived whole but was rejected by the serializer passes here and
      // fails at the second check.
      if (op->error()) {
        fail();
      } else {
        const std::optional<ns::Value> object = op->responseObject();
        if (op->error())
          fail();
        else if (success)
          schedule([op, success, object] { success(op, object ? *object : ns::Value()); });
      }
      // Left only after the closure was scheduled in the group, so the count does not touch zero
      // in between.
      if (group) group->leave();
    });
  });
}

void VVSocialHTTPRequestOperation::pause() {
  // Read before the base class pauses, since pausing changes the state. The wait below is skipped
  // on the network thread, which would otherwise wait for itself, and takes place without this
  // method holding the lock, which didReceiveResponse() needs.
  const bool wasExecuting = isExecuting();
  VVSocialURLConnectionOperation::pause();
  // The network thread may still be writing what arrived before the pause: let it finish
  // so that the range starts where the body really ends.
  auto networkLoop = networkRequestThread()->runLoop();
  // The network thread is never ended, so the empty turn always runs.
  if (wasExecuting && &ns::RunLoop::current() != networkLoop.get()) (void)networkLoop->performAndWait([] {});

  auto stream = outputStream();
  std::uint64_t offset = 0;
  // A file stream tells its position, a memory stream the bytes it holds; with neither, the offset
  // stays 0. With 1500 bytes in memory the header becomes "bytes=1500-", which starts at the first
  // byte not yet held, as ranges count from zero.
  const ns::Value fileOffset = stream->propertyForKey(ns::StreamFileCurrentOffsetKey);
  if (fileOffset.isNumber())
    offset = fileOffset.unsignedValue();
  else if (const ns::Value written = stream->propertyForKey(ns::StreamDataWrittenToMemoryStreamKey); written.getData())
    offset = written.getData()->length();

  ns::URLRequest request = this->request();
  // If-Range makes the server send the whole body when the entity no longer matches the ETag, so
  // parts of two versions are not joined.
  if (auto http = HTTPResponse())
    if (auto etag = http->allHeaderFields().value("ETag")) request.setValue(*etag, "If-Range");
  request.setValue(ns::format("bytes=%llu-", static_cast<unsigned long long>(offset)), "Range");
  VVSocialLocker guard(lock());
  setRequest(std::move(request));
  resumingFromOffset_ = true;
}

void VVSocialHTTPRequestOperation::didReceiveResponse(const std::shared_ptr<ns::URLConnection>& connection,
                                                      const std::shared_ptr<ns::URLResponse>& response) {
  VVSocialURLConnectionOperation::didReceiveResponse(connection, response);
  {
    // Only a resume this operation asked for has bytes to keep or drop; a caller's own
    // Range header is the caller's business.
    VVSocialLocker guard(lock());
    // Reading and clearing in one step makes each pause count for one reply. The inner scope drops
    // the lock before the stream and connection are touched.
    if (!std::exchange(resumingFromOffset_, false)) return;
  }
  auto http = std::dynamic_pointer_cast<ns::HTTPURLResponse>(response);
  if (http && http->statusCode() == 206) return;
  // The server sends the whole body again: what was received before must go.
  auto stream = outputStream();
  if (stream->propertyForKey(ns::StreamDataWrittenToMemoryStreamKey).getData()) {
    // The replacement is opened here because body data is written to it next.
    auto fresh = ns::OutputStream::outputStreamToMemory();
    fresh->open();
    setOutputStream(std::move(fresh));
    return;
  }
  // Bytes already passed to this stream cannot be taken back, so the transfer stops and the
  // failure is reported directly, with the errno for an impossible seek.
  connection->cancel();
  didFailWithError(connection, ns::Error::posix(ESPIPE));
}

std::shared_ptr<VVSocialURLConnectionOperation> VVSocialHTTPRequestOperation::makeEmptyCopy() const {
  return std::make_shared<VVSocialHTTPRequestOperation>(request());
}

// The cast is unchecked: the base copy must return an object of this class, the kind
// makeEmptyCopy() creates. The serializer is copied as well, so the two operations do not share
// one.
std::shared_ptr<VVSocialURLConnectionOperation> VVSocialHTTPRequestOperation::copy() const {
  auto copy = std::static_pointer_cast<VVSocialHTTPRequestOperation>(VVSocialURLConnectionOperation::copy());
  copy->setResponseSerializer(responseSerializer()->copy());
  return copy;
}

void VVSocialHTTPRequestOperation::encodeWithCoder(ns::KeyedArchiver& coder) const {
  VVSocialURLConnectionOperation::encodeWithCoder(coder);
  coder.encodeObject(ns::Value(std::static_pointer_cast<ns::Object>(responseSerializer())), "responseSerializer");
}

std::shared_ptr<VVSocialHTTPRequestOperation> VVSocialHTTPRequestOperation::initWithCoder(ns::KeyedUnarchiver& coder) {
  auto operation = std::make_shared<VVSocialHTTPRequestOperation>(decodeRequest(coder));
  decodeInto(*operation, coder);
  // An archive without a usable serializer leaves the constructor's default in place; passing null
  // on would throw.
  if (auto serializer = coder.decodeObject("responseSerializer").getObject<VVSocialHTTPResponseSerializer>())
    operation->setResponseSerializer(serializer);
  return operation;
}
