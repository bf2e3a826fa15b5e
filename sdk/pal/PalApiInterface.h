#pragma once

// The public face of the Pal share half: shares a request to Pal, PalSpace or a Pal group
// tribe and answers with the share core's send result (PalApi.h), answers Pal's requests, and
// turns the URL Pal opens on the application's callback scheme into a request or response for
// the caller's delegate. Every share attempt that reaches the core is reported
// ("SHARE_CHECK_SDK").
//
// Class methods only; main thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/URL.h"
#include "pal/PalApiInterfaceDelegate.h"
#include "pal/PalApiMessage.h"
#include "pal/PalBaseReq.h"
#include "pal/PalBaseResp.h"

class PalApiInterface {
public:
  // Message type 5.
  static int sendReq(const std::shared_ptr<PalBaseReq>& req);
  // Message type 7; 5 for a text or an image when the application is not on the H5 share
  // white list.
  static int SendReqToPalSpace(const std::shared_ptr<PalBaseReq>& req);
  // Message type 8.
  static int SendReqToPalGroupTribe(const std::shared_ptr<PalBaseReq>& req);
  static int sendResp(const std::shared_ptr<PalBaseResp>& resp);
  // True when the URL was one of the SDK's (a request or a response of Pal's).
  [[nodiscard]] static bool handleOpenURL(const std::optional<ns::URL>& url, PalApiInterfaceDelegate* delegate);

  static bool isPalInstalled();
  static bool isPalSupportApi();
  [[nodiscard]] static bool openPal();
  static std::string getPalInstallUrl();
  static void getPalUinOnlineStatues(std::vector<std::string> uins, std::weak_ptr<PalApiInterfaceDelegate> delegate);

  static void reportSDKCheck(int result, const std::string& cmd, bool isPalSpace);
};
