// What another application hands the Kite SDK: a URL text opened on the application's scheme
// (up to the first NUL byte) and the bytes it left on the general pasteboard (the rest). Any
// input is handled or refused without a crash, and what reaches the delegate is of a kind
// the dispatch delivers.
#include <cstdlib>
#include <string>

#include "kite/KTApi.h"
#include "ns/FileManager.h"
#include "ui/Pasteboard.h"

namespace {

constexpr const char* kAppID = "ktfuzz";

class Delegate : public KTApiDelegate {
public:
  void onReq(const std::shared_ptr<BaseReq>& request) override {
    if (!request) std::abort();
  }
  void onResp(const std::shared_ptr<BaseResp>& response) override {
    if (!response) std::abort();
  }
};

std::string deviceRoot;

// Best effort at exit: the folder is scratch.
void removeDevice() { (void)ns::FileManager::defaultManager().removeItemAtPath(deviceRoot); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto delegate = [] {
    // A device of its own, so that the pasteboards written here are nobody else's.
    char dir[] = "/tmp/kite-fuzz-XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    deviceRoot = dir;
    ::setenv("DEVICE_ROOT", dir, 1);
    std::atexit(removeDevice);
    // The target looks for crashes in the reading of URLs; the registration only sets the id.
    (void)KTApi::registerApp(kAppID);
    return std::make_shared<Delegate>();
  }();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string text = input.substr(0, split);
  if (split != std::string::npos) {
    // Refused, the message reads what the pasteboard holds, which is input as well.
    (void)ui::Pasteboard::generalPasteboard()->setData(ns::Data(input.substr(split + 1)), "content");
  }
  if (auto url = ns::URL::URLWithString(text)) {
    const bool handled = KTApi::handleOpenURL(*url, delegate);
    // Only the application's own scheme is ever Kite's.
    if (handled && url->absoluteString().rfind(std::string(kAppID) + "://", 0) != 0) std::abort();
  }
  return 0;
}
