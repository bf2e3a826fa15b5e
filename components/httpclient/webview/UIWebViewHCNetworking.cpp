/*
 * Loads a web view's page through an HTTP session manager and keeps what belongs to each view (its
 * task, manager and serializer) in one side table looked up by view. The text form of loadRequest
 * rests on the data form: it passes a closure that decodes the body, lets the caller change it and
 * encodes it again, using hc_convertCharset both ways. The data form cancels the old task, creates
 * and stores the new one, takes its progress and only then resumes it. The page itself is loaded
 * later, from the task's success closure.
 */
#include "httpclient/webview/UIWebViewHCNetworking.h"

#include <unicode/ucnv.h>

#include <vector>

#include "httpclient/HCViewAttachments.h"
#include "ns/url/HTTPURLResponse.h"

namespace {

struct WebViewState {
  std::shared_ptr<ns::URLSessionDataTask> task;
  std::shared_ptr<HCHTTPSessionManager> sessionManager;
  std::shared_ptr<HCHTTPResponseSerializer> responseSerializer;
};

HCViewAttachments<WebViewState>& states() {
  // Allocated once and never deleted, so the table has no destructor that could run at exit before
  // its last user.
  static auto* table = new HCViewAttachments<WebViewState>();
  return *table;
}

const std::shared_ptr<HCHTTPSessionManager>& sharedSessionManager() {
  // The lambda runs on the first call only; later calls return the same manager, which views
  // without their own therefore share.
  static const auto* manager = new std::shared_ptr<HCHTTPSessionManager>([] {
    auto m = HCHTTPSessionManager::create(std::nullopt, ns::URLSessionConfiguration::defaultSessionConfiguration());
    m->setRequestSerializer(HCHTTPRequestSerializer::serializer());
    m->setResponseSerializer(HCHTTPResponseSerializer::serializer());
    return m;
  }());
  return *manager;
}

const std::shared_ptr<HCHTTPResponseSerializer>& sharedResponseSerializer() {
  static const auto* serializer = new std::shared_ptr<HCHTTPResponseSerializer>(HCHTTPResponseSerializer::serializer());
  return *serializer;
}

// Owns one ICU converter. A null handle means that the name could not be opened, so callers test
// it before use. Copying is barred because two owners would close the same handle twice.
struct Converter {
  explicit Converter(const std::string& name) {
    UErrorCode status = U_ZERO_ERROR;
    handle = ucnv_open(name.c_str(), &status);
    if (U_FAILURE(status)) {
      if (handle) ucnv_close(handle);
      handle = nullptr;
    }
  }
  ~Converter() {
    if (handle) ucnv_close(handle);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  UConverter* handle = nullptr;
};

// The temporary converter is closed again before this returns. An empty name counts as unknown
// without ICU being asked.
bool knownCharset(const std::string& name) { return !name.empty() && Converter(name).handle != nullptr; }

}  // namespace

std::optional<std::string> hc_convertCharset(const std::string& text, const std::string& from, const std::string& to) {
  Converter source(from), target(to);
  if (!source.handle || !target.handle) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  // ICU would by default put substitute characters in place of what it cannot convert. The STOP
  // callbacks turn that into an error, so the caller gets none and not altered text.
  ucnv_setToUCallBack(source.handle, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  ucnv_setFromUCallBack(target.handle, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  // Four bytes of input get a 24-byte buffer, then 48 if that overflows, and so on. The added 16
  // keeps the buffer non-empty for empty text, and doubling from zero would never grow.
  for (std::size_t capacity = text.size() * 2 + 16;; capacity *= 2) {
    std::string out(capacity, '\0');
    char* outAt = out.data();
    const char* inAt = text.data();
    // ICU converts by way of UTF-16, held here in pieces. Both pivot pointers must start at the
    // front for each attempt.
    std::vector<UChar> pivot(1024);
    UChar* pivotSource = pivot.data();
    UChar* pivotTarget = pivot.data();
    status = U_ZERO_ERROR;
    // Each attempt starts again from the first input byte, so nothing may carry over from an
    // attempt that overflowed.
    ucnv_reset(source.handle);
    ucnv_reset(target.handle);
    // The last two flags ask for a reset and a flush. Flushing marks the end of the input as the
    // end of the text, so a character cut off there is an error.
    ucnv_convertEx(target.handle, source.handle, &outAt, out.data() + out.size(), &inAt, text.data() + text.size(),
                   pivot.data(), &pivotSource, &pivotTarget, pivot.data() + pivot.size(), true, true, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) continue;
    // Warnings do not count as failures, so output that fills the buffer exactly, with no room for
    // a terminator, is accepted.
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(outAt - out.data()));
    return out;
  }
}

// A null manager counts as none set, so passing null to setSessionManager brings the shared one
// back.
std::shared_ptr<HCHTTPSessionManager> sessionManager(const wk::UIWebView& view) {
  auto* state = states().find(view);
  return state && state->sessionManager ? state->sessionManager : sharedSessionManager();
}

void setSessionManager(const wk::UIWebView& view, std::shared_ptr<HCHTTPSessionManager> manager) {
  states().of(view).sessionManager = std::move(manager);
}

std::shared_ptr<HCHTTPResponseSerializer> responseSerializer(const wk::UIWebView& view) {
  auto* state = states().find(view);
  return state && state->responseSerializer ? state->responseSerializer : sharedResponseSerializer();
}

void setResponseSerializer(const wk::UIWebView& view, std::shared_ptr<HCHTTPResponseSerializer> serializer) {
  states().of(view).responseSerializer = std::move(serializer);
}

// A finished task stays stored until the next load replaces it, so a result here does not mean
// that a load is running.
std::shared_ptr<ns::URLSessionDataTask> hc_URLSessionTask(const wk::UIWebView& view) {
  auto* state = states().find(view);
  return state ? state->task : nullptr;
}

void loadRequest(const std::shared_ptr<wk::UIWebView>& view, const ns::URLRequest& request,
                 const std::optional<std::string>& MIMEType, const std::optional<std::string>& textEncodingName,
                 std::shared_ptr<ns::Progress>* progress, HCWebViewDataSuccess success, HCWebViewFailure failure) {
  WebViewState& state = states().of(*view);
  if (state.task && (state.task->state() == ns::URLSessionTask::State::Running ||
                     state.task->state() == ns::URLSessionTask::State::Suspended)) {
    // The cancelled task keeps its own closures, so its error goes to the failure closure of the
    // earlier call.
    state.task->cancel();
  }
  state.task = nullptr;

  auto manager = sessionManager(*view);
  // The closure holds the view weakly, so a pending load does not keep it alive. If the view is
  // gone when the body arrives, the success closure is not called either.
  std::weak_ptr<wk::UIWebView> weak = view;
  const std::string address = request.url() ? request.url()->absoluteString() : std::string();
  // Made suspended so that the progress is taken before the task can end.
  auto task = manager->dataTaskWithHTTPMethod(
      "GET", address, ns::Value(), nullptr, nullptr,
      [weak, MIMEType, textEncodingName, success](const std::shared_ptr<ns::URLSessionDataTask>& task,
                                                  const std::optional<ns::Value>& responseObject) {
        auto view = weak.lock();
        if (!view) return;
        ns::Data data;
        if (responseObject && responseObject->getData()) data = *responseObject->getData();
        // What the closure returns replaces the body; without a closure the body is loaded as
        // received.
        if (success) data = success(std::dynamic_pointer_cast<ns::HTTPURLResponse>(task->response()), data);
        auto current = task->currentRequest();
        view->loadData(data, MIMEType.value_or(""), textEncodingName.value_or(""),
                       current ? current->url() : std::nullopt);
        if (auto delegate = view->delegate()) delegate->webViewDidFinishLoad(*view);
      },
      [failure](const std::shared_ptr<ns::URLSessionDataTask>&, const ns::Error& error) {
        if (failure) failure(error);
      });
  states().of(*view).task = task;
  if (progress) *progress = task ? manager->downloadProgressForTask(task) : nullptr;
  if (task) task->resume();
  if (auto delegate = view->delegate()) delegate->webViewDidStartLoad(*view);
}

void loadRequest(const std::shared_ptr<wk::UIWebView>& view, const ns::URLRequest& request,
                 std::shared_ptr<ns::Progress>* progress, HCWebViewStringSuccess success, HCWebViewFailure failure) {
  loadRequest(
      view, request, std::nullopt, std::nullopt, progress,
      [success](const std::shared_ptr<ns::HTTPURLResponse>& response, const ns::Data& data) {
        const std::optional<std::string> named = response ? response->textEncodingName() : std::nullopt;
        // The same charset is used for decoding and for encoding back, so the bytes still match
        // what the response declares.
        const std::string charset = named && knownCharset(*named) ? *named : "UTF-8";
        // UTF-8 to UTF-8 is not a plain copy: it also checks the bytes, so a malformed body
        // reaches the closure as none.
        std::optional<std::string> text = hc_convertCharset(data.toString(), charset, "UTF-8");
        if (success) text = success(response, text);
        // No text still leads to a load, of an empty page. The same happens below when the changed
        // text has characters that the charset cannot hold.
        if (!text) return ns::Data();
        return ns::Data::fromString(hc_convertCharset(*text, "UTF-8", charset).value_or(std::string()));
      },
      std::move(failure));
}
