#include "share/core/VODEntityFactory.h"

#include <charconv>
#include <limits>

#include "share/core/VODDataManager.h"

namespace {

std::int32_t statusCode(const ns::Value& value) {
  if (value.isNumber() && !value.isBool()) {
    const double number = value.doubleValue();
    if (number >= std::numeric_limits<std::int32_t>::min() && number <= std::numeric_limits<std::int32_t>::max())
      return static_cast<std::int32_t>(number);
    return 0;
  }
  if (const std::string* text = value.getString()) {
    std::int32_t code = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), code);
    if (error == std::errc() && end == text->data() + text->size()) return code;
  }
  return 0;
}

}  // namespace

VODEntityFactory& VODEntityFactory::sharedInstance() {
  static auto* factory = new VODEntityFactory;
  return *factory;
}

void VODEntityFactory::saveObjects(const ns::Value&, const ns::Dictionary&) {
  // The bar counters (3), accounts (10) and friends (12) are kept by the entities' own
  // layer; until it is installed their payloads reach the caller as the result's data.
}

VVSocialResponseEntityPtr VODEntityFactory::makeResponse(const ns::Value& reply) {
  auto response = std::make_shared<VVSocialResponseEntity>();
  response->setResponseCode(statusCode(reply["st"]));
  if (const std::string* message = reply["msg"].getString()) response->setMessage(*message);
  response->setData(reply["data"]);
  response->setResponseType(config_);
  VODDataManager::currentDataManager()->setResponseEntity(response);
  return response;
}
