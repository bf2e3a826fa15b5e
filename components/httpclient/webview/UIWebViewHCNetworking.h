#pragma once

// A web view that loads its pages through an HTTP session manager instead of its own
// loader: a GET of the request's URL (its method, header fields and body are not used),
// whose body the view then loads as data with the final URL as base. A new load cancels a
// running or suspended one. The delegate hears webViewDidStartLoad when the load starts
// and webViewDidFinishLoad once the data is handed to the page; a failure reaches only the
// failure closure. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "httpclient/HCHTTPSessionManager.h"
#include "ns/url/Progress.h"
#include "wk/UIWebView.h"

// (response, body) -> the bytes to load.
using HCWebViewDataSuccess =
    std::function<ns::Data(const std::shared_ptr<ns::HTTPURLResponse>& response, const ns::Data& data)>;
// (response, body decoded in the response's character set, or none when it does not
// decode) -> the text to load.
using HCWebViewStringSuccess = std::function<std::optional<std::string>(
    const std::shared_ptr<ns::HTTPURLResponse>& response, const std::optional<std::string>& HTML)>;
using HCWebViewFailure = std::function<void(const ns::Error& error)>;

// The view's session manager; without one set, a process-wide manager over the default
// configuration that hands bodies over as raw data after the status check.
std::shared_ptr<HCHTTPSessionManager> sessionManager(const wk::UIWebView& view);
void setSessionManager(const wk::UIWebView& view, std::shared_ptr<HCHTTPSessionManager> manager);
// Kept for callers only: loads use the session manager's own serializer.
std::shared_ptr<HCHTTPResponseSerializer> responseSerializer(const wk::UIWebView& view);
void setResponseSerializer(const wk::UIWebView& view, std::shared_ptr<HCHTTPResponseSerializer> serializer);
// The data task of the current load.
std::shared_ptr<ns::URLSessionDataTask> hc_URLSessionTask(const wk::UIWebView& view);

// Decodes the body in the character set the response names (UTF-8 when it names none or
// one not known), lets `success` change the text, and loads it encoded the same way.
void loadRequest(const std::shared_ptr<wk::UIWebView>& view, const ns::URLRequest& request,
                 std::shared_ptr<ns::Progress>* progress, HCWebViewStringSuccess success, HCWebViewFailure failure);
void loadRequest(const std::shared_ptr<wk::UIWebView>& view, const ns::URLRequest& request,
                 const std::optional<std::string>& MIMEType, const std::optional<std::string>& textEncodingName,
                 std::shared_ptr<ns::Progress>* progress, HCWebViewDataSuccess success, HCWebViewFailure failure);

// Text in the named IANA character set converted to another; none when a name is not
// known or the text does not convert.
std::optional<std::string> hc_convertCharset(const std::string& text, const std::string& from, const std::string& to);
