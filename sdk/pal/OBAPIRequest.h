#pragma once

// A request to a server-side script (CGI) of the Pal open platform, in a form an application
// builds and hands to the login object: a dictionary of request parameters that also carries
// the script's URL and HTTP method, the request's state, the object to call back and the
// last answer.
//
//   auto request = std::make_shared<OBAPIRequest>(ns::URL::URLWithString(url), "POST");
//   request->setObject("hello", "text");
//   if (request->tryLoad()) ... send it as an APIBase call; its answer comes to apiBaseDidResponse
//
// State: 0 new, 1 loading, 2 cancelled, 3 answered, changed only by compare-and-swap, so
// tryLoad, cancel and the delivery of an answer decide exactly one winner even when they
// race on different threads. A request is sent at most once and answered at most once; an
// answer after cancel is kept but not delivered.
//
// Typed requests: a family of request classes is registered by name (registerClass) with
// the name of its base class. When the base class's name holds "_", a class's name must be
// the base's prefix (up to and including its first "_"), a script path, and "_POST" or
// "_GET"; the path and method come from it. Parameters declared as "param_<name>" are read
// and written under "<name>".
//
// Threading: every member may be called from any thread; the callback runs on the thread
// that delivers the answer (the main thread in the SDK).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/Mutex.h"
#include "ns/URL.h"
#include "ns/Value.h"
#include "pal/APIBase.h"

class OBAPIRequest;

class OBAPIRequestDelegate {
public:
  virtual ~OBAPIRequestDelegate() = default;
  virtual void cgiRequestDidResponse(OBAPIRequest& request, const std::shared_ptr<APIResponse>& response) {}
};

// What the request needs of the login object that sent it.
class OBAPIRequestSender {
public:
  virtual ~OBAPIRequestSender() = default;
  // Cancels the pending call kept under the key.
  virtual void cancelWithRequestKey(const std::string& requestKey) = 0;
};

class OBAPIRequest : public ns::Object, public APIBaseCallback, public std::enable_shared_from_this<OBAPIRequest> {
public:
  enum State : std::int32_t { New = 0, Loading = 1, Cancelled = 2, Answered = 3 };

  struct ClassInfo {
    std::string name;
    std::optional<std::string> apiBaseURL;
    std::optional<std::string> apiPath;
    std::optional<std::string> apiMethod;
    std::vector<std::string> paramProperties;  // "param_<name>"
  };

  // Registers a typed request class (replacing an earlier one of that name). Throws
  // ns::Exception (NSInternalInconsistencyException) when the name does not follow the rule
  // "Class name[%@] isn't compatible with format: %@(cgi path)_(POST|GET)". The base URL is
  // inherited from the base class when not given.
  static ClassInfo registerClass(const std::string& className, const std::string& superclassName,
                                 std::vector<std::string> paramProperties = {},
                                 std::optional<std::string> apiBaseURL = std::nullopt);
  // The registered class; the class "OBAPIRequest" itself always exists, with no base URL,
  // path or method.
  static std::optional<ClassInfo> classInfo(const std::string& className);

  OBAPIRequest(std::optional<ns::URL> apiURL, std::optional<std::string> method);
  // An empty request of a registered class: its base URL extended by its path, its method.
  // Throws ns::Exception (NSInvalidArgumentException) for a class that is not registered.
  static std::shared_ptr<OBAPIRequest> ofClass(const std::string& className);
  // An empty request whatever the arrays hold, as the platform's dictionary initialiser of
  // the class does.
  static std::shared_ptr<OBAPIRequest> withObjectsForKeys(const ns::Array& objects, const ns::Array& keys);

  const std::optional<ns::URL>& apiURL() const { return apiURL_; }
  // Stored unchanged; the sender upper-cases it.
  const std::optional<std::string>& method() const { return method_; }
  const std::string& requestClassName() const { return className_; }

  // The dictionary.
  void setObject(ns::Value object, std::string key);
  void removeObjectForKey(std::string_view key);
  std::size_t count() const;
  ns::Value objectForKey(std::string_view key) const;
  std::vector<std::string> allKeys() const;
  ns::Dictionary params() const;
  void addEntriesFromDictionary(const ns::Dictionary& entries);

  // Typed parameters: the getter of a "param_<name>" property reads "<name>"; the setter
  // "setParam_<name>:" writes it (null removes it). Throws ns::Exception for a property the
  // request's class does not declare.
  ns::Value param(std::string_view propertyName) const;
  void performParamSetter(std::string_view setterName, ns::Value value);

  ns::Value paramUserData() const;
  // Also stored under "userData" (removed for null), which the call turns into the reply's
  // user data.
  void setParamUserData(ns::Value userData);

  State state() const { return static_cast<State>(state_.load()); }
  // True when the state went from new to loading: the request may be sent, once.
  [[nodiscard]] bool tryLoad();
  // From new or loading to cancelled: the login object cancels the pending call (when both
  // it and the request key are set), then reset. Nothing in any other state.
  void cancel();
  // Clears the login object, the request key and the callback.
  void reset();

  std::optional<std::string> requestKey() const;
  void setRequestKey(std::optional<std::string> key);
  std::shared_ptr<OBAPIRequestSender> orbisOAuth() const;
  void setOrbisOAuth(std::weak_ptr<OBAPIRequestSender> sender);
  std::shared_ptr<OBAPIRequestDelegate> callback() const;
  void setCallback(std::weak_ptr<OBAPIRequestDelegate> callback);
  std::shared_ptr<APIResponse> response() const;

  // Keeps the answer; when loading, becomes answered and calls the callback.
  void apiBaseDidResponse(APIBase& call, const std::shared_ptr<APIResponse>& response) override;
  // Keeps the answer only.
  void responseProcess(const std::shared_ptr<APIResponse>& response);

  std::string className() const override { return className_; }

private:
  bool changeState(State from, State to);
  void keep(const std::shared_ptr<APIResponse>& response);

  const std::optional<ns::URL> apiURL_;
  const std::optional<std::string> method_;
  std::string className_ = "OBAPIRequest";
  std::atomic<std::int32_t> state_{New};

  mutable dispatch::Mutex mutex_;
  ns::Dictionary params_ GUARDED_BY(mutex_);
  ns::Value paramUserData_ GUARDED_BY(mutex_);
  std::optional<std::string> requestKey_ GUARDED_BY(mutex_);
  std::weak_ptr<OBAPIRequestSender> orbisOAuth_ GUARDED_BY(mutex_);
  std::weak_ptr<OBAPIRequestDelegate> callback_ GUARDED_BY(mutex_);
  std::shared_ptr<APIResponse> response_ GUARDED_BY(mutex_);
};
