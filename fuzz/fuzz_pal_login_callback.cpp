// What the web login reads from outside: the page's navigations (the input as an address)
// and the browser-mode answer on the application's scheme (the input as the answer's pairs).
// Any input is taken or refused without a crash; a callback name that runs is an identifier.
#include <cstdlib>
#include <string>

#include "ns/FileManager.h"
#include "ns/RunLoop.h"
#include "pal/OBLoginViewKit.h"
#include "wk/ScriptedEngine.h"

namespace {

std::string deviceRoot;

// Best effort at exit: the folder is scratch.
void removeDevice() { (void)ns::FileManager::defaultManager().removeItemAtPath(deviceRoot); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    char dir[] = "/tmp/pal-login-fuzz-XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    deviceRoot = dir;
    ::setenv("DEVICE_ROOT", dir, 1);
    std::atexit(removeDevice);
    wk::ScriptedEngine::install();
    return true;
  }();
  (void)ready;
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (auto pairs = OBLoginViewKit::parseURLParams(text)) {
    const std::string* name = (*pairs)["cb"].getString();
    if (name && OBLoginViewKit::isScriptIdentifier(*name) &&
        name->find_first_of("()[]{};'\"` <>/\\=+-*&|!?:,\n") != std::string::npos) {
      std::abort();
    }
  }

  auto kit = OBLoginViewKit::create("100", std::nullopt, {"get_user_info"}, {});
  kit->serial = "7";
  kit->loginDict = ns::Dictionary{{"7", ns::Value::dictionary({{"token_key", "0a1b"}})}};
  if (auto url = ns::URL::URLWithString("orbis100://palconnect/#" + text))
    (void)kit->handleOpenURL(*url);  // taken or not, the kit must stay sound
  kit->shouldStartLoad(text);
  // A main loop that never goes idle after one input is a fault the fuzzer must report.
  if (!ns::RunLoop::main().runUntilIdle()) std::abort();
  return 0;
}
