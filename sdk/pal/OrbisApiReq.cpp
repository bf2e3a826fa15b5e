/*
 * Moves requests and responses in and out of keyed archives and starts a response from a decoded
 * request. A response holds its request, so encoding one archives the request and its items along
 * with it, and decoding rebuilds the same nesting. Each encoder and its decoder must agree on keys
 * and integer widths.
 */
#include "pal/OrbisApiReq.h"

#include "pal/OrbisMessageFields.h"
#include "pal/PalArchiveFields.h"

void OrbisApiReq::encodeWithCoder(ns::KeyedArchiver& coder) const {
  coder.encodeInt64(nMessageType_, "nMessageType");
  coder.encodeInt64(nPlatform_, "nPlatform");
  coder.encodeInt64(nSdkVersion_, "nSdkVersion");
  coder.encodeInt64(nSeq_, "nSeq");
  ns::Array items;
  items.reserve(arrMessage.size());
  for (const auto& item : arrMessage) items.push_back(item ? ns::Value(item) : ns::Value());
  coder.encodeObject(ns::Value(std::move(items)), "arrMessage");
  PalEncodeText(coder, sAppID, "sAppID");
  // The archive key is "description", not the member's name; the decoder uses the same one.
  PalEncodeText(coder, sDescription, "description");
}

std::shared_ptr<OrbisApiReq> OrbisApiReq::initWithCoder(ns::KeyedUnarchiver& coder) {
  auto req = std::make_shared<OrbisApiReq>();
  req->nMessageType_ = coder.decodeInt64("nMessageType");
  req->nPlatform_ = coder.decodeInt64("nPlatform");
  req->nSdkVersion_ = coder.decodeInt64("nSdkVersion");
  req->nSeq_ = coder.decodeInt64("nSeq");
  const ns::Value items = coder.decodeObject("arrMessage");
  if (const ns::Array* array = items.getArray()) {
    for (const auto& element : *array) {
      auto item = element.getObject<OrbisBaseMessageObj>();
      // One element that is not a message item fails the whole list: the items already read are
      // dropped, so no caller sees a partial list.
      if (!item) {
        PalFailWrongKind(coder, "arrMessage", "an array of message items");
        req->arrMessage.clear();
        break;
      }
      req->arrMessage.push_back(std::move(item));
    }
  } else if (!items.isNull()) {
    // A null value is accepted and leaves the list empty; another kind fails.
    PalFailWrongKind(coder, "arrMessage", "an array of message items");
  }
  req->sAppID = PalDecodeText(coder, "sAppID");
  req->sDescription = PalDecodeText(coder, "description");
  return req;
}

std::shared_ptr<OrbisApiResp> OrbisApiResp::respFromReq(const std::shared_ptr<ns::Object>& req) {
  // The request may come from another application's archive: refuse, don't throw.
  auto request = std::dynamic_pointer_cast<OrbisApiReq>(req);
  if (!request) return nullptr;
  auto resp = std::make_shared<OrbisApiResp>();
  // The request is shared, not copied, so items later put in its list travel with this response.
  // The code stays at its default, 0.
  resp->objReq = std::move(request);
  return resp;
}

void OrbisApiResp::encodeWithCoder(ns::KeyedArchiver& coder) const {
  coder.encodeInt64(nRetCode, "nRetCode");
  PalEncodeText(coder, sRetMsg, "sRetMsg");
  coder.encodeObject(objReq ? ns::Value(objReq) : ns::Value(), "objReq");
}

std::shared_ptr<OrbisApiResp> OrbisApiResp::initWithCoder(ns::KeyedUnarchiver& coder) {
  auto resp = std::make_shared<OrbisApiResp>();
  resp->nRetCode = coder.decodeInt64("nRetCode");
  resp->sRetMsg = PalDecodeText(coder, "sRetMsg");
  resp->objReq = OrbisDecodeRecord<OrbisApiReq>(coder, "objReq", "a request");
  return resp;
}
