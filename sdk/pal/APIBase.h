#pragma once

// One call of the Pal open platform's HTTP API, and the reply record every open-API callback
// of the SDK receives.
//
//   auto call = APIBase::create(target, [](APIBaseTarget& t, const std::shared_ptr<APIResponse>& r) {
//     static_cast<Owner&>(t).didGetInfo(r);
//   }, "GET");
//   call->setNeedTriedCounts(3);
//   ns::Dictionary params{{"userData", tag}};
//   call->openUrl(PalServiceAddress(PalService::OpenApi) + "/user/get_user_info", token, openid, appid, params);
//
// A call adds the common parameters (the SDK information, "format" "json", the app id and
// the token and open id, or skey and uin) to the caller's parameters, sends them through an
// OrbisRequest, sends the same request again while tries remain when it fails or its reply is
// not a dictionary, and hands the outcome to the target as an APIResponse: retCode 0 with
// the reply dictionary, or retCode 1 with an error text. Sequence numbers are process-wide,
// the first being 1001.
//
// A call is owned by whoever waits for it (the login object keeps its pending calls under
// the decimal sequence number); the target is not owned. Use a call from the main thread;
// only the sequence counter may be used from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ns/Coding.h"
#include "ns/Data.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/Object.h"
#include "ns/Value.h"
#include "pal/OrbisRequest.h"

class APIBase;
class OBAPIRequest;

// Texts of the replies.
inline constexpr const char* APIBaseBadReplyMessage = "服务器返回内容不正确";
// The reply code by which the platform asks for a further permission.
inline constexpr std::int64_t APIBaseIncrementalAuthorisationCode = 100030;

class APIResponse : public ns::Object, public ns::Coding {
public:
  // 0: the server's reply dictionary arrived; 1: the call failed.
  std::int32_t retCode = 0;
  // The SDK's error code, 0 unless a caller fills it.
  std::int32_t detailRetCode = 0;
  std::int32_t seq = 0;
  std::optional<std::string> errorMsg;
  std::optional<ns::Dictionary> jsonResponse;
  // The reply body as text, when a body arrived.
  std::optional<std::string> message;
  // The call's user data; not archived.
  ns::Value userData;

  // Archived as "APIResponse" with "detailRetCode", "retCode", "seq" (integers), then
  // "errorMsg", "jsonResponse", "message"; the archive is also what the Pal application sends
  // back, so reading checks each field's kind.
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<APIResponse> initWithCoder(ns::KeyedUnarchiver& coder);
  std::string className() const override { return "APIResponse"; }

  // The classes an archive of a response may hold (registered on first use).
  static const std::vector<std::string>& archivedClassNames();
  [[nodiscard]] static std::optional<ns::Data> archivedResponse(const APIResponse& response,
                                                                ns::Error* error = nullptr);
  // Null with an error (CocoaErrorDomain, 4864) for bytes that are not a response archive.
  [[nodiscard]] static std::shared_ptr<APIResponse> unarchivedResponse(const ns::Data& data,
                                                                       ns::Error* error = nullptr);
};

// Receives upload and download progress of a call.
class APIBaseDelegate {
public:
  virtual ~APIBaseDelegate() = default;
  virtual void apiBaseDidSendBodyData(APIBase& call, std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                                      std::int64_t totalBytesExpectedToWrite) {}
  virtual void apiBaseDidWriteData(APIBase& call, std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                                   std::int64_t expectedTotalBytes) {}
};

// The receiver of a CGI request's answer (the CGI request object).
class APIBaseCallback : public APIBaseDelegate {
public:
  virtual void apiBaseDidResponse(APIBase& call, const std::shared_ptr<APIResponse>& response) = 0;
};

// The object a call answers. The login object is one; it alone takes part in incremental
// authorisation and keeps pending calls.
class APIBaseTarget {
public:
  virtual ~APIBaseTarget() = default;
  virtual bool isLoginObject() const { return false; }
  // Asked, for a login object, when a reply says a permission is missing: true lets the reply
  // be delivered, false hands it to the incremental authorisation.
  virtual bool orbisNeedPerformIncrAuth(const ns::Value& userInfo, const std::vector<std::string>& permissions) {
    return true;
  }
  // Asked of a login object to forget a pending call (its sequence number as decimal text).
  virtual void deleteAPIRequestBySeq(const std::string& seq) {}
};

class APIBase : public OrbisRequestDelegate, public std::enable_shared_from_this<APIBase> {
  struct Passkey {};

public:
  // The target's action; an empty one means no callback.
  using Selector = std::function<void(APIBaseTarget& target, const std::shared_ptr<APIResponse>& response)>;

  static std::shared_ptr<APIBase> create(std::weak_ptr<APIBaseTarget> target, Selector selector, std::string httpMethod,
                                         ns::Value userData = {});
  static std::shared_ptr<APIBase> create(std::weak_ptr<APIBaseTarget> target, Selector selector, std::string httpMethod,
                                         std::weak_ptr<APIBaseDelegate> delegate, ns::Value userData);
  // The next process-wide sequence number (thread-safe).
  static std::int32_t getApiBaseSeq();
  // The name after the last "/" once "/" and white space are trimmed from both ends; nullopt
  // when nothing is left or no "/" remains.
  static std::optional<std::string> parsePermissionFromURL(std::string_view url);

  APIBase(Passkey, std::weak_ptr<APIBaseTarget> target, Selector selector, std::string httpMethod,
          std::weak_ptr<APIBaseDelegate> delegate, ns::Value userData);
  ~APIBase() override;
  APIBase(const APIBase&) = delete;
  APIBase& operator=(const APIBase&) = delete;

  // Sends the parameters (changed in place: "userData" taken out, the common ones added)
  // with the access token and open id. Absent values are not sent.
  std::shared_ptr<OrbisRequest> openUrl(const std::string& url, const std::optional<std::string>& token,
                                        const std::optional<std::string>& openid,
                                        const std::optional<std::string>& appid, ns::Dictionary& params);
  // The same with skey and uin, which the request also sends as a cookie.
  std::shared_ptr<OrbisRequest> openUrlBySkey(const std::string& url, const std::optional<std::string>& skey,
                                              const std::optional<std::string>& uin,
                                              const std::optional<std::string>& appid, ns::Dictionary& params);
  // No callback follows; an attached CGI request is reset and detached.
  void cancel();

  std::int32_t seq() const { return seq_; }
  const std::string& httpMethod() const { return httpMethod_; }
  const ns::Value& userData() const { return userData_; }
  std::int32_t needTriedCounts() const { return needTriedCounts_; }
  // A value above 3 becomes 3.
  void setNeedTriedCounts(std::int32_t counts) { needTriedCounts_ = counts > 3 ? 3 : counts; }
  std::int32_t hasTriedCounts() const { return hasTriedCounts_; }
  bool allowProgress() const { return allowProgress_; }
  void setAllowProgress(bool allow) { allowProgress_ = allow; }
  const std::shared_ptr<OBAPIRequest>& cgiRequest() const { return cgiRequest_; }
  void setCgiRequest(std::shared_ptr<OBAPIRequest> request) { cgiRequest_ = std::move(request); }
  std::shared_ptr<APIBaseDelegate> delegate() const { return delegate_.lock(); }

  // As the request's delegate.
  void requestDidFailWithError(const RequestPtr& request, const ns::Error& error) override;
  void requestDidLoad(const RequestPtr& request, const ns::Value& result, const ns::Data& data) override;
  void requestDidSendBodyData(const RequestPtr& request, std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                              std::int64_t totalBytesExpectedToWrite) override;
  void requestDidWriteData(const RequestPtr& request, std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                           std::int64_t expectedTotalBytes) override;

private:
  std::shared_ptr<OrbisRequest> send(const std::string& url, const std::optional<std::string>& appid,
                                     ns::Dictionary& params);
  [[nodiscard]] bool resend();
  std::shared_ptr<APIResponse> makeResponse() const;
  void deliver(const std::shared_ptr<APIResponse>& response);
  void forgetAtTarget();

  std::weak_ptr<APIBaseTarget> target_;
  Selector selector_;
  std::string httpMethod_;
  const std::int32_t seq_;
  std::weak_ptr<APIBaseDelegate> delegate_;
  ns::Value userData_;
  std::shared_ptr<OBAPIRequest> cgiRequest_;
  std::int32_t needTriedCounts_ = 1;
  std::int32_t hasTriedCounts_ = 0;
  bool allowProgress_ = false;
  std::shared_ptr<OrbisRequest> request_;
};
