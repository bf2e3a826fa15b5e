/*
 * Wraps requests and answers in PalApiMessage values for the share core, and passes what comes
 * back by URL to the delegate. The three share entry points differ only in the Target they give to
 * send(), which checks the request, chooses the message type, calls PalApi::sendMessage and hands
 * the outcome to reportSDKCheck. sendResp takes the same road without a report, and handleOpenURL
 * runs the other way, from PalApi::handleOpenURL to the delegate. No state is kept here between
 * calls.
 */
#include "pal/PalApiInterface.h"

#include <typeinfo>

#include "dispatch/MainThreadChecker.h"
#include "pal/ConfigManager.h"
#include "pal/OBDataReport.h"
#include "pal/PalApi.h"
#include "pal/PalApiLog.h"

namespace {

// Compares the dynamic type, so a subclass of T does not match, as it would with dynamic_cast. A
// match is what makes the static_casts that follow valid.
template <class T, class U>
bool isExactly(const U& object) {
  return typeid(object) == typeid(T);
}

// The values index the two text tables in send(), so both tables must keep this order: Pal 0,
// PalSpace 1, GroupTribe 2.
enum class Target { Pal, PalSpace, GroupTribe };

int send(const std::shared_ptr<PalBaseReq>& req, Target target) {
  static constexpr const char* kNil[] = {"PalAliInterface: req is nil at sendReq",
                                         "PalAliInterface: req is nil at SendReqToPalSpace",
                                         "PalAliInterface: req is nil at SendReqToPalGroupTribe"};
  static constexpr const char* kNotSend[] = {
      "PalAliInterface: req is not member of class SendMessageToPalReq at sendMessageToPalWithReq",
      "PalAliInterface: req is not member of class SendMessageToPalReq at sendMessageToPalPalSpaceWithReq",
      "PalAliInterface: req is not member of class SendMessageToPalReq at sendMessageToPalGroupTribeWithReq"};
  const auto index = static_cast<int>(target);
  // A null request returns before the report at the end; a request of the wrong type or class goes
  // through it with PalApiSendFailed.
  if (!req) {
    PAL_API_LOG(kNil[index]);
    return PalApiSendFailed;
  }
  // Keeps this value unless a message is really handed to PalApi, so a type() other than 1 fails
  // without a log line.
  int result = PalApiSendFailed;
  if (req->type() == 1) {
    if (!isExactly<SendMessageToPalReq>(*req)) {
      PAL_API_LOG(kNotSend[index]);
    } else {
      const auto& object = static_cast<const SendMessageToPalReq&>(*req).message();
      std::uint64_t type = PalApiMessageTypeSendMessageToPalRequest;
      if (target == Target::GroupTribe) type = PalApiMessageTypeSendMessageToPalGroupTribeRequest;
      // dynamic_cast accepts subclasses of the two classes too, and gives null for a null object,
      // so a request without content goes out as type 7. The white list is asked only for a text
      // or an image.
      if (target == Target::PalSpace) {
        const bool textOrImage =
            dynamic_cast<const PalApiTextObject*>(object.get()) || dynamic_cast<const PalApiImageObject*>(object.get());
        type = textOrImage && !ConfigManager::GetInstance()->isAppWithinWhitelistForH5Share()
                   ? PalApiMessageTypeSendMessageToPalRequest
                   : PalApiMessageTypeSendMessageToPalSpaceRequest;
      }
      result = PalApi::sendMessage(PalApiMessage::messageWithObject(object, type));
    }
  }
  PalApiInterface::reportSDKCheck(result, "SHARE_CHECK_SDK", target == Target::PalSpace);
  return result;
}

}  // namespace

int PalApiInterface::sendReq(const std::shared_ptr<PalBaseReq>& req) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  return send(req, Target::Pal);
}

int PalApiInterface::SendReqToPalSpace(const std::shared_ptr<PalBaseReq>& req) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  return send(req, Target::PalSpace);
}

int PalApiInterface::SendReqToPalGroupTribe(const std::shared_ptr<PalBaseReq>& req) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  return send(req, Target::GroupTribe);
}

int PalApiInterface::sendResp(const std::shared_ptr<PalBaseResp>& resp) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!resp) {
    PAL_API_LOG("PalAliInterface: resp is nil at sendResp");
    return PalApiSendFailed;
  }
  // type() picks the branch and the exact class is then checked as well, because type() alone does
  // not prove which class the static_cast below would meet. Type 0 leaves as message type 2, type
  // 1 as message type 4.
  if (resp->type() == 0) {
    if (!isExactly<ShowMessageFromPalResp>(*resp)) {
      PAL_API_LOG("PalAliInterface: resp is not member of class ShowMessageFromPalResp at sendShowMessageFromPalResp");
      return PalApiSendFailed;
    }
    auto result = std::make_shared<PalApiResultObject>();
    result->setError(resp->result());
    result->setErrorDescription(resp->errorDescription());
    return PalApi::sendMessage(PalApiMessage::messageWithObject(result, PalApiMessageTypeShowMessageFromPalResponse));
  }
  if (resp->type() == 1) {
    if (!isExactly<GetMessageFromPalResp>(*resp)) {
      PAL_API_LOG("PalAliInterface: resp is not member of class GetMessageFromPalResp at sendGetMessageFromPalResp");
      return PalApiSendFailed;
    }
    return PalApi::sendMessage(PalApiMessage::messageWithObject(
        static_cast<const GetMessageFromPalResp&>(*resp).message(), PalApiMessageTypeGetMessageFromPalResponse));
  }
  return PalApiSendFailed;
}

// The result tells whether the URL was understood, not whether anyone was told: with a null
// delegate a valid URL still gives true. The delegate is called before this returns.
bool PalApiInterface::handleOpenURL(const std::optional<ns::URL>& url, PalApiInterfaceDelegate* delegate) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  auto message = PalApi::handleOpenURL(url);
  if (!message) return false;
  switch (message->type()) {
    case PalApiMessageTypeShowMessageFromPalRequest:
      if (delegate) delegate->onReq(ShowMessageFromPalReq::reqWithContent(message->object()));
      return true;
    case PalApiMessageTypeGetMessageFromPalRequest:
      if (delegate) delegate->onReq(GetMessageFromPalReq::req());
      return true;
    case PalApiMessageTypeSendMessageToPalResponse: {
      const auto& object = message->object();
      // A response whose object is missing or of another class is answered with false, and the
      // delegate hears nothing.
      if (!object || !isExactly<PalApiResultObject>(*object)) return false;
      const auto& result = static_cast<const PalApiResultObject&>(*object);
      if (delegate) {
        delegate->onResp(
            SendMessageToPalResp::respWithResult(result.error(), result.errorDescription(), result.extendInfo()));
      }
      return true;
    }
    default:
      return false;
  }
}

bool PalApiInterface::isPalInstalled() { return PalApi::isPalInstalled(); }

bool PalApiInterface::isPalSupportApi() { return PalApi::isPalSupportApi(); }

bool PalApiInterface::openPal() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  return PalApi::openPalApp();
}

std::string PalApiInterface::getPalInstallUrl() { return PalApi::getPalInstallURL(); }

void PalApiInterface::getPalUinOnlineStatues(std::vector<std::string> uins,
                                             std::weak_ptr<PalApiInterfaceDelegate> delegate) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // The delegate travels as a weak pointer, so the query does not keep it alive by this call. The
  // report follows at once, whatever becomes of the query.
  PalApi::getPalUinOnlineStatues(std::move(uins), std::move(delegate));
  OBDataReport::cgiStatisticReport(0, 15);
}

// Success is reported as 0 and 0, the listed refusals as 1 with the result code, and other
// results, PalApiSendFailed among them, are not reported. The flag only sets PalSpace apart, so a
// group tribe share is reported with share_type=0 like a chat share.
void PalApiInterface::reportSDKCheck(int result, const std::string& cmd, bool isPalSpace) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  const std::string detail = isPalSpace ? "share_type=4" : "share_type=0";
  switch (result) {
    case PalApiSendSuccess:
      OBDataReport::reportCheck(cmd, 0, 0, detail);
      break;
    case PalApiSendMessageTypeInvalid:
    case PalApiSendMessageContentNull:
    case PalApiSendMessageContentInvalid:
    case PalApiSendAppNotRegistered:
    case PalApiSendPalSpaceNotSupportText:
    case PalApiSendPalSpaceNotSupportImage:
      OBDataReport::reportCheck(cmd, 1, result, detail);
      break;
    default:
      break;
  }
}
