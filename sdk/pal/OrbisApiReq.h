#pragma once

// The request and the answer of the older app-to-app exchange with Pal and PalSpace. This
// application never makes requests: it decodes those the Orbis applications send, and answers
// one with an OrbisApiResp that carries a return code, a text and the request itself (whose
// item list holds the answer's content). Archived under their class names with the keys the
// Orbis applications use; reading checks every field's kind.
//
// Plain value records: use from one thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Coding.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/Object.h"
#include "pal/OrbisBaseMessageObj.h"

enum OrbisPlatform : std::int64_t {
  OrbisPlatformPal = 0,
  OrbisPlatformPalSpace = 1,
};

class OrbisApiReq : public ns::Object, public ns::Coding {
public:
  // Requests are only decoded: reqFromSeq:type: makes none.
  static std::shared_ptr<OrbisApiReq> reqFromSeq(std::int64_t seq, std::int32_t type) { return nullptr; }

  std::int64_t nMessageType() const { return nMessageType_; }
  std::int64_t nPlatform() const { return nPlatform_; }
  std::int64_t nSdkVersion() const { return nSdkVersion_; }
  std::int64_t nSeq() const { return nSeq_; }

  std::vector<std::shared_ptr<OrbisBaseMessageObj>> arrMessage;
  std::optional<std::string> sAppID;
  std::optional<std::string> sDescription;

  std::string className() const override { return "OrbisApiReq"; }
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<OrbisApiReq> initWithCoder(ns::KeyedUnarchiver& coder);

  // For peers and tests, which play the Orbis application's side.
  void setHeader(std::int64_t messageType, std::int64_t platform, std::int64_t sdkVersion, std::int64_t seq) {
    nMessageType_ = messageType;
    nPlatform_ = platform;
    nSdkVersion_ = sdkVersion;
    nSeq_ = seq;
  }

private:
  std::int64_t nMessageType_ = 0;
  std::int64_t nPlatform_ = 0;
  std::int64_t nSdkVersion_ = 0;
  std::int64_t nSeq_ = 0;
};

class OrbisApiResp : public ns::Object, public ns::Coding {
public:
  // A response with code 0 to the request; null when the argument is not a request.
  static std::shared_ptr<OrbisApiResp> respFromReq(const std::shared_ptr<ns::Object>& req);

  std::int64_t nRetCode = 0;
  std::optional<std::string> sRetMsg;
  std::shared_ptr<OrbisApiReq> objReq;

  std::string className() const override { return "OrbisApiResp"; }
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<OrbisApiResp> initWithCoder(ns::KeyedUnarchiver& coder);
};
