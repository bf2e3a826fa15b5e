// What PalSpace hands the application in the app-to-app exchange: a URL text opened on the
// application's exchange scheme (up to the first NUL byte) and the archive it left on the
// general pasteboard (the rest), under the type the URL names. Any input is refused or read
// without a crash; what is read is a plain value or one of the exchange's records, and a
// request or response archives again and reads back alike.
#include <cstdlib>
#include <fstream>
#include <string>

#include "ns/FileManager.h"
#include "pal/OrbisApiInterface.h"
#include "ui/Pasteboard.h"

namespace {

constexpr const char* kType = "0123456789abcdef0123456789abcdef";

std::string root;

// Best effort at exit: the folder is scratch.
void removeRoot() { (void)ns::FileManager::defaultManager().removeItemAtPath(root); }

void checkRecord(const ns::Value& object) {
  if (object.isNull()) return;
  auto req = object.getObject<OrbisApiReq>();
  auto resp = object.getObject<OrbisApiResp>();
  // Besides the platform's plain values, only the exchange's records are ever made.
  if (object.isObject() && !req && !resp && !object.getObject<OrbisBaseMessageObj>() && !object.getObject<ns::URL>()) {
    std::abort();
  }
  if (!req && !resp) return;
  auto archive = OrbisMessagePack::dataWithOrbisReqMessage(object.getObject());
  if (!archive) return;  // a text that is not UTF-8 cannot be written again
  const ns::Value again = OrbisMessageParse::objectFromArchive(*archive);
  if (req) {
    auto back = again.getObject<OrbisApiReq>();
    if (!back || back->nSeq() != req->nSeq() || back->arrMessage.size() != req->arrMessage.size() ||
        back->sAppID != req->sAppID) {
      std::abort();
    }
  } else {
    auto back = again.getObject<OrbisApiResp>();
    if (!back || back->nRetCode != resp->nRetCode || back->sRetMsg != resp->sRetMsg) std::abort();
  }
  for (const auto& item :
       req ? req->arrMessage : (resp->objReq ? resp->objReq->arrMessage : decltype(req->arrMessage){})) {
    if (item) item->isVaild();
  }
  OrbisMessagePack::messageVaild(object.getObject());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    // A device and a bundle of its own, so that the pasteboards written here are nobody else's.
    char dir[] = "/tmp/pal-orbis-fuzz-XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    root = dir;
    std::atexit(removeRoot);
    const std::string bundle = root + "/App.app";
    if (!ns::FileManager::defaultManager().createDirectoryAtPath(bundle, true)) std::abort();
    std::ofstream(bundle + "/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.example.fuzz</string>"
           "<key>CFBundleURLTypes</key><array><dict><key>CFBundleURLName</key><string>orbisApiIdentifier</string>"
           "<key>CFBundleURLSchemes</key><array><string>orbisapifuzz</string></array></dict></array>"
           "</dict></plist>\n";
    ::setenv("DEVICE_ROOT", (root + "/device").c_str(), 1);
    ::setenv("APP_BUNDLE", bundle.c_str(), 1);
    return true;
  }();
  (void)ready;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string text = input.substr(0, split);
  const ns::Data archive(split == std::string::npos ? std::string() : input.substr(split + 1));

  checkRecord(OrbisMessageParse::objectFromArchive(archive));

  auto general = ui::Pasteboard::generalPasteboard();
  (void)general->setData(archive, kType);  // refused, what the pasteboard holds is input as well
  if (auto url = ns::URL::URLWithString(text)) {
    OrbisUrlDecoder::decoderWithUrl(*url);
    const ns::Value message = OrbisMessageParse::parseOrbisMessage(*url);
    if (!message.isNull()) {
      // Only the exchange's own URLs on the application's scheme read anything.
      if (!OrbisApiInterface::canOpenURL(*url)) std::abort();
      checkRecord(message);
    }
  }
  return 0;
}
