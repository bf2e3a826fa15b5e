#pragma once

// The one face of the Kite SDK that callers use. The application registers its Kite app id
// once at launch, asks whether Kite is installed, sends requests and hands every URL opened
// on its own scheme to handleOpenURL, which turns Kite's reply into a response for the
// caller's delegate.
//
// A request travels one of two ways: written whole into the query of a
// "kite://app/<app id>/<operation>" URL (authorisation, payment and the other commands), or
// as an exchanged message on a pasteboard beside the URL ".../sendreq/?" (shares, and
// authorisation before system 7). Kite answers by opening "<app id>://..." URLs: a reply in
// the query ("<app id>://oauth?code=...") or a message left on the pasteboard.
//
// Process-wide state: the registered app id, the content flag, and the conversation account
// (taken from the last message Kite sent, written into the next one the application
// sends). Main thread only, as every public call of the SDK.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kite/BaseReq.h"
#include "kite/BaseResp.h"
#include "ns/URL.h"

namespace ui {
class ViewController;
}

// Receives what Kite sends the application (onReq) and Kite's answers (onResp). Held
// weakly wherever it is kept.
class KTApiDelegate {
public:
  virtual ~KTApiDelegate() = default;
  virtual void onReq(const std::shared_ptr<BaseReq>& request) {}
  virtual void onResp(const std::shared_ptr<BaseResp>& response) {}
};

class KTApi {
public:
  // Stores the app id and registers it with Kite (the record on "kite_register" and the
  // start of the SDK's statistics); the id is kept whatever the registration answers.
  [[nodiscard]] static bool registerApp(const std::string& appid);
  [[nodiscard]] static bool registerApp(const std::string& appid, const std::string& appdesc);
  // Appended to every Kite URL as "supportcontentfromkt" when not 0.
  static void registerAppSupportContentFlag(std::uint64_t flag);

  // Whether Kite can be opened for the registered app id; false before registration.
  static bool isKTAppInstalled();
  // Whether "kite://" can be opened.
  static bool isKTAppSupportApi();
  // Kite's page in the application store.
  static std::string getKTAppInstallUrl();
  static std::string getApiVersion();  // "1.6.3"
  // Opens Kite for the registered app id (clearing the conversation account).
  [[nodiscard]] static bool openKTApp();

  // Sends a request: a kite:// command or a pasteboard message. False when it is refused
  // (a broken limit, no app id) or Kite cannot be opened.
  [[nodiscard]] static bool sendReq(const std::shared_ptr<BaseReq>& req);
  // Answers a request that came from Kite.
  [[nodiscard]] static bool sendResp(const std::shared_ptr<BaseResp>& resp);
  // Authorisation through Kite or, when Kite is not installed, on Kite's web pages shown
  // modally over the controller; the answer arrives at the delegate (through
  // handleOpenURL for Kite's reply, directly for a cancelled web authorisation).
  [[nodiscard]] static bool sendAuthReq(const std::shared_ptr<SendAuthReq>& req,
                                        const std::shared_ptr<ui::ViewController>& viewController,
                                        const std::shared_ptr<KTApiDelegate>& delegate);

  // True when the URL was Kite's and was handled; the delegate then got its request or
  // response. False for a null delegate (before anything is read), a URL that is not the
  // application's, and a reply message that is missing or not what its command says.
  [[nodiscard]] static bool handleOpenURL(const ns::URL& url, const std::shared_ptr<KTApiDelegate>& delegate);

  // The pasteboard message of a request or response: written on the transport, its URL
  // returned ("sendreq/?" or "sendresp/?"); nullopt when it is refused or cannot be written.
  static std::optional<ns::URL> packReq(const BaseReq& req);
  static std::optional<ns::URL> packResp(const BaseResp& resp);
  // A reply URL's query: split at "&", then at "="; pieces without "=" are skipped, a later
  // key wins, nothing is percent-decoded.
  static std::map<std::string, std::string> parseURLParams(const std::optional<std::string>& query);

  // The registered app id (nullopt before registration) and the conversation account.
  static std::optional<std::string> registeredAppID();
  static std::optional<std::string> conversationAccount();
};
