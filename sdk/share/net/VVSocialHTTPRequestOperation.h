#pragma once

// The connection operation with HTTP reply handling: a response serializer validates the
// reply and makes the response object when first asked, error() reports the serializer's
// verdict before the transport's, and success or failure closures run after the reply was
// parsed on the processing queue "com.httpclient.networking.http-request.processing".
//
// pause() asks for the rest of the body on resume ("Range: bytes=<received>-", with
// "If-Range" from the reply's ETag). The received bytes are kept only when the server
// answers that resume with 206; any other answer starts the body again (a memory stream is
// emptied; another stream, which cannot be rewound here, fails the operation). A Range
// header the caller set itself is left to the caller: any answer to it is the body.

#include <functional>
#include <memory>
#include <optional>

#include "share/net/VVSocialURLConnectionOperation.h"
#include "share/net/VVSocialURLResponseSerialization.h"

class VVSocialHTTPRequestOperation : public VVSocialURLConnectionOperation {
public:
  using SuccessBlock = std::function<void(const std::shared_ptr<VVSocialHTTPRequestOperation>& operation,
                                          const ns::Value& responseObject)>;
  using FailureBlock =
      std::function<void(const std::shared_ptr<VVSocialHTTPRequestOperation>& operation, const ns::Error& error)>;

  explicit VVSocialHTTPRequestOperation(ns::URLRequest request);

  // The reply head as an HTTP response (null before it arrives or for a non-HTTP reply).
  std::shared_ptr<ns::HTTPURLResponse> HTTPResponse() const;

  std::shared_ptr<VVSocialHTTPResponseSerializer> responseSerializer() const;
  // Clears the response object and the serialization error. Throws ns::Exception for null.
  void setResponseSerializer(std::shared_ptr<VVSocialHTTPResponseSerializer> serializer);
  // Parsed on the first read after a finish without error; nullopt before that.
  std::optional<ns::Value> responseObject();
  ns::Error responseSerializationError() const;
  // The serializer's error, else the transport's.
  ns::Error error() const override;

  // Either closure may be empty. They run on the completion queue (main when none) inside
  // the completion group (a process-wide one when none); exactly one of them per finish.
  void setCompletionBlockWithSuccess(SuccessBlock success, FailureBlock failure);

  void pause() override;

  std::shared_ptr<VVSocialURLConnectionOperation> copy() const override;
  std::string className() const override { return "VVSocialHTTPRequestOperation"; }
  std::vector<std::string> superclassNames() const override { return {"VVSocialURLConnectionOperation", "NSObject"}; }
  // The base class's keys, then the serializer under "responseSerializer".
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<VVSocialHTTPRequestOperation> initWithCoder(ns::KeyedUnarchiver& coder);

  void didReceiveResponse(const std::shared_ptr<ns::URLConnection>& connection,
                          const std::shared_ptr<ns::URLResponse>& response) override;

protected:
  std::shared_ptr<VVSocialURLConnectionOperation> makeEmptyCopy() const override;

private:
  std::shared_ptr<VVSocialHTTPResponseSerializer> responseSerializer_ GUARDED_BY(lock());
  // The request's Range header is pause()'s, and no reply to it has arrived yet.
  bool resumingFromOffset_ GUARDED_BY(lock()) = false;
  std::optional<ns::Value> responseObject_ GUARDED_BY(lock());
  ns::Error responseSerializationError_ GUARDED_BY(lock());
};
