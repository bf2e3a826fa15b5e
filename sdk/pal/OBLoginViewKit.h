#pragma once

// The web login of the Pal SDK: the open platform's OAuth page in the SDK's web container,
// when the Pal application cannot log the user in.
//
// Web-view mode shows "<OAuth base>/m_authorize" with the redirect "auth://<redirect>"; the
// page ends by navigating there with the token in the fragment (or query). Browser mode,
// asked for by the page ("auth://browser?..."), requests the page again with a random key
// ("token_key"), a time ("b_time") and the login's serial, and the redirect
// "orbis<appid>://<redirect>"; the server answers on the application's own scheme with the
// token XOR-encoded with the key, caught in the web view or when the system hands the URL to
// the application (handleOpenURL). Every navigation of the page passes the filter
// (shouldStartLoad), which takes the redirects, the cancel address and the browser requests.
// Redirects are matched by scheme, host and path, never by a text the address merely holds.
//
//   auto kit = OBLoginViewKit::create("100", std::nullopt, {"get_user_info"}, loginObject);
//   kit->setSerial("7");
//   kit->openWithExtraParams(extra);   // the result comes to the login delegate
//
// Main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Date.h"
#include "ns/Error.h"
#include "ns/URL.h"
#include "ns/Value.h"
#include "pal/OBWebViewKit.h"

class OBLoginViewKit;
class OrbisLoginDelegate;

// The Pal authorisation callback host of the browser-mode answer, and the redirect address
// used when the caller gives none (an address of the Pal portal).
inline constexpr const char* OBLoginViewKitCallbackHost = "palconnect";
inline constexpr const char* OBLoginViewKitDefaultRedirectURI = "www.pal.example";

class OBLoginViewDelegate {
public:
  virtual ~OBLoginViewDelegate() = default;
  // A token and an expiry are present.
  virtual void loginViewKitDidSucceedLogin(OBLoginViewKit& kit, const std::optional<std::string>& serial) {}
  // The page ended without a token; no error (nullopt) means the user cancelled.
  virtual void loginViewKitDidFailuredWithError(OBLoginViewKit& kit, const std::optional<ns::Error>& error,
                                                const std::optional<std::string>& serial) {}
  // Rotation of the page.
  virtual bool loginViewKitShouldAutorotateToInterfaceOrientation(OBLoginViewKit& kit, int orientation) { return true; }
  virtual unsigned supportedInterfaceOrientationsWithLoginWebkit(OBLoginViewKit& kit) {
    return ui::InterfaceOrientationMaskAll;
  }
  virtual bool shouldAutorotateWithLoginWebkit(OBLoginViewKit& kit) { return true; }
};

class OBLoginViewKit : public OBWebViewKit, public OBWebViewKitDelegate {
  struct Passkey {};

public:
  static std::shared_ptr<OBLoginViewKit> create();
  static std::shared_ptr<OBLoginViewKit> create(std::optional<std::string> appId,
                                                std::optional<std::string> redirectURI,
                                                std::vector<std::string> permissions,
                                                std::weak_ptr<OBLoginViewDelegate> loginDelegate);
  explicit OBLoginViewKit(Passkey) {}

  const std::optional<std::string>& accessToken() const { return accessToken_; }
  const std::optional<std::string>& openId() const { return openId_; }
  const std::optional<ns::Date>& expirationDate() const { return expirationDate_; }
  const std::optional<std::string>& encryToken() const { return encryToken_; }
  const std::optional<std::string>& payToken() const { return payToken_; }
  const std::optional<ns::Dictionary>& passData() const { return passData_; }

  std::optional<std::string> appId;
  std::optional<std::string> redirectURI;
  std::optional<std::vector<std::string>> permissions;
  std::weak_ptr<OBLoginViewDelegate> loginDelegate;
  // The application's login delegate: kept for the caller, cleared by clearData.
  std::weak_ptr<OrbisLoginDelegate> newloginDelegate;
  ns::Dictionary extraParams;
  std::optional<std::string> serial;
  std::optional<std::string> errorUrl;
  // Pending browser-mode logins: serial -> {"token_key": key}.
  std::optional<ns::Dictionary> loginDict;
  // 1 asks browser mode for an authorisation code, 0 for a token.
  std::int32_t authMode = 0;

  void setAuthorData(std::optional<std::string> appId, std::optional<std::string> redirectURI,
                     std::optional<std::vector<std::string>> permissions);
  [[nodiscard]] bool openWithAppId(std::optional<std::string> appId, std::optional<std::string> redirectURI,
                                   std::vector<std::string> permissions,
                                   std::weak_ptr<OBLoginViewDelegate> loginDelegate);
  [[nodiscard]] bool open() { return openWithExtraParams(ns::Dictionary()); }
  // The web-view mode page; false without an app id.
  [[nodiscard]] bool openWithExtraParams(const ns::Dictionary& extra);
  bool openWithSafari() { return openWithSafariAndExtraParams(ns::Dictionary()); }
  // The browser-mode page; always false (its answer comes later).
  bool openWithSafariAndExtraParams(const ns::Dictionary& extra);
  void loadReqURL(std::string url, std::optional<std::string> title);
  void openWithUrl(std::string url, std::optional<std::string> title);

  // base + "?" + key "=" escaped value, joined by "&" in the dictionary's order.
  static std::string generateUrlString(const std::string& base, const std::optional<ns::Dictionary>& params);
  // "orbis<appid>://<redirect>".
  std::string getOwnBaseUrl() const;
  bool canHandleOpenURL(const ns::URL& url) const;
  // The browser-mode answer; true when it was this kit's.
  [[nodiscard]] bool handleOpenURL(const ns::URL& url);
  // The answer's pairs ("k=v&..."), values percent-decoded; nullopt when there are none.
  static std::optional<ns::Dictionary> parseURLParams(const std::optional<std::string>& text);
  // Whether the page's callback name may be called: a dotted script identifier.
  static bool isScriptIdentifier(const std::string& name);
  void doJsFun(const std::string& script);
  void cleanUp();
  void clearData();
  static bool isNewPalBrowserInstall();
  static bool isOldPalBrowserInstall();

  // As its own container delegate.
  void webViewKitDidFinishedWithError(OBWebViewKit& kit, const ns::Error& error) override;
  void webViewKitDidLoadWithContentError(OBWebViewKit& kit, const ns::Error& error) override;
  void webViewKitDidLoadWithNetworkError(OBWebViewKit& kit, const ns::Error& error) override;
  bool webViewKitShouldStartLoadWithRequest(OBWebViewKit& kit, const ns::URLRequest& request,
                                            wk::UIWebViewNavigationType navigationType) override;
  // The rotation questions go to the login delegate.
  bool webViewKitShouldAutorotateToInterfaceOrientation(OBWebViewKit& kit, int orientation) override;
  unsigned supportedInterfaceOrientationsWithWebkit(OBWebViewKit& kit) override;
  bool shouldAutorotateWithWebkit(OBWebViewKit& kit) override;
  // The filter on the address's text; false when the page may not go there.
  bool shouldStartLoad(const std::optional<std::string>& text);

private:
  std::shared_ptr<OBLoginViewKit> self() { return std::static_pointer_cast<OBLoginViewKit>(shared_from_this()); }
  std::string pageRedirect() const;
  std::string authorizeBase() const;
  void takeRedirect(const std::string& text);
  void reportSuccess(const std::optional<std::string>& serial);
  void reportFailure(const std::optional<ns::Error>& error, const std::optional<std::string>& serial);

  std::optional<std::string> accessToken_;
  std::optional<std::string> openId_;
  std::optional<ns::Date> expirationDate_;
  std::optional<std::string> encryToken_;
  std::optional<std::string> payToken_;
  std::optional<ns::Dictionary> passData_;
  bool isBrowserError_ = false;
  bool isUserCancel_ = false;
  bool replacingPage_ = false;
};
