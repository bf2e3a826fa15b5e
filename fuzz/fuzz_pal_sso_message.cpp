// What Pal hands the application as a single sign-on answer: a URL text opened on the
// application's scheme (up to the first NUL byte) and the archive it left on the general
// pasteboard under the application's type (the rest). Any input is handled or refused
// without a crash; the login object receives only texts.
#include <cstdlib>
#include <string>

#include "ns/FileManager.h"
#include "ns/StringUtils.h"
#include "pal/OpenApi.h"
#include "ui/Pasteboard.h"

namespace {

constexpr const char* kAppId = "100";

class LoginObject : public OpenApiLoginObject {
public:
  void orbisDidLogin() override {}
  void orbisDidNotLogin(bool) override {}
  void orbisDidNotNetWork() override {}
  std::optional<std::string> appId() const override { return kAppId; }
  std::optional<std::string> accessToken() const override { return token_; }
  std::optional<ns::Date> expirationDate() const override { return expiry_; }
  std::int32_t authMode() const override { return 0; }
  void setOpenId(std::optional<std::string>) override {}
  void setAccessToken(std::optional<std::string> token) override { token_ = std::move(token); }
  void setExpirationDate(std::optional<ns::Date> date) override { expiry_ = date; }
  void setEncryToken(std::optional<std::string>) override {}
  void setPassData(ns::Dictionary) override {}
  bool handleOpenURL(const ns::URL&) override { return false; }
  bool oldCanhandleOpenURL(const ns::URL&) override { return false; }

private:
  std::optional<std::string> token_;
  std::optional<ns::Date> expiry_;
};

class Session : public OrbisSessionDelegate {
public:
  void responseDidReceived(const std::shared_ptr<APIResponse>& response, const std::string& message) override {
    if (!response || message.empty()) std::abort();
  }
};

std::string deviceRoot;

// Best effort at exit: the folder is scratch.
void removeDevice() { (void)ns::FileManager::defaultManager().removeItemAtPath(deviceRoot); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto objects = [] {
    char dir[] = "/tmp/pal-sso-fuzz-XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    deviceRoot = dir;
    ::setenv("DEVICE_ROOT", dir, 1);
    std::atexit(removeDevice);
    auto pair = std::make_pair(std::make_shared<Session>(), std::make_shared<LoginObject>());
    OpenApi::registerApp(kAppId, pair.first, pair.second);
    return pair;
  }();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string text = input.substr(0, split);
  if (split != std::string::npos) {
    // Refused, the message reads what the pasteboard holds, which is input as well.
    (void)ui::Pasteboard::generalPasteboard()->setData(ns::Data(input.substr(split + 1)),
                                                       OpenApi::getGeneralPastboardNameKey());
  }
  if (auto url = ns::URL::URLWithString(text)) {
    const bool handled = OpenApi::processMessage(*url);
    // Only the registered scheme is ever the exchange's.
    if (handled && ns::lowercaseString(url->scheme().value_or("")) != "orbis100") std::abort();
  }
  return 0;
}
