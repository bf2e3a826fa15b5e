#pragma once

// What the web-page controller's page scripts need besides the controller: where the content
// server and the restricted-mode host are, the content server's action addresses, how a
// reply's status is read, and the restricted-mode filter of the list data.
//
// Both hosts are plain "http" site addresses. They default to the loopback stand-ins that
// scripts/run.sh starts (127.0.0.1:8710 and :8711); $APP_CONTENT_SERVER and
// $APP_RESTRICTED_HOST name others, and tests set them directly. Main thread only.

#include <cstdint>
#include <optional>
#include <string>

#include "ns/Value.h"

namespace page_scripts {

inline constexpr const char* kNetworkFailure = "网络不给力";
// A new name the server did not take, when it gives no reason of its own.
inline constexpr const char* kNameNotSaved = "昵称修改失败";
inline constexpr double kRequestTimeout = 5;

const std::string& siteAddress();
void setSiteAddress(std::string address);
const std::string& restrictedHostAddress();
void setRestrictedHostAddress(std::string address);

// The content server's address of `action` with the module and controller in the letter
// case the action is sent with ("m=home&c=index" or "m=Home&c=Index").
std::string actionURL(const std::string& action, bool capitalised);

// An integer from a number or from numeric text ("7", "1.0"), its whole part taken; nullopt
// for any other form and for numbers beyond the 64-bit integers.
std::optional<std::int64_t> integer(const ns::Value& value);
// The reply's "status" read so.
std::optional<std::int64_t> status(const ns::Value& reply);

// The test reply with the items whose titles restricted mode hides removed from "data".
ns::Value restrictedFilter(const ns::Value& reply);

// The collected ids for a script: the delegate's array literal, or "null" when there is
// none or it is no array.
std::string idsText();

// Makes the controller's page hooks the page scripts and the restricted-mode switch.
void install();

}  // namespace page_scripts
