/*
 * Collects static helpers for windows, request parameters, bundle settings and token encoding.
 * Window moves go through one loop that offsets each frame by its own width, directly or inside a
 * view animation. The bundle readers return an empty result when the bundle or the expected entry
 * is absent. The token codec XORs text with a repeating key and writes hexadecimal digits, which
 * the decoder takes back in pairs. The only state kept here is the counter behind the sequence
 * numbers.
 */
#include "pal/TcApiTool.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "ns/Bundle.h"
#include "ns/Format.h"
#include "ns/StringUtils.h"
#include "pal/PalOpenApiUtility.h"
#include "sec/Digest.h"
#include "sec/Random.h"
#include "ui/Application.h"
#include "ui/Device.h"
#include "ui/View.h"
#include "ui/Window.h"

namespace {

// Offsets are relative to the present frame and nothing remembers the old one. A window 320 wide
// at x 0 goes to 320 with direction 1 and back to 0 with direction 0, so each move out needs one
// move in with the same `keep` list; a second move out would shift it to 640.
void moveAllWindows(const std::vector<std::shared_ptr<ui::Window>>& keep, bool animation, int direction) {
  for (const auto& window : ui::Application::sharedApplication()->windows()) {
    if (!window || TcApiTool::isSystemOverlayWindow(*window)) continue;
    if (std::find(keep.begin(), keep.end(), window) != keep.end()) continue;
    const ui::Rect frame = TcApiTool::calcFrameByOrientation(direction, *window);
    if (animation) {
      // Animation id 0 is the one for which MoveWindowAnimation sets the frame; another id would
      // leave the window where it is.
      TcApiTool::MoveWindowAnimation(*window, 0, frame, 0.3, "");
    } else {
      window->setFrame(frame);
    }
  }
}

std::uint32_t random32() {
  std::uint32_t value = 0;
  // Fails only on a kernel without the generator: a draw of 0 then.
  (void)sec::randomCopyBytes(sizeof value, &value);
  return value;
}

const std::string* infoText(const ns::Value& info, const char* key) { return info[key].getString(); }

}  // namespace

// Tells the windows apart by the class name that opens their description, "<" included, so a class
// name appearing later in the text does not match.
bool TcApiTool::isSystemOverlayWindow(const ui::Window& window) {
  const std::string description = window.description();
  for (const char* prefix : {"<UITextEffectsWindow", "<_UIAlertNormalizingOverlayWindow", "<_UIAlertOverlayWindow"}) {
    if (ns::hasPrefix(description, prefix)) return true;
  }
  return false;
}

void TcApiTool::MoveAllWindowOutOfScreen(const std::vector<std::shared_ptr<ui::Window>>& keep, bool animation) {
  moveAllWindows(keep, animation, 1);
}

void TcApiTool::MoveAllWindowIntoScreen(const std::vector<std::shared_ptr<ui::Window>>& keep, bool animation) {
  moveAllWindows(keep, animation, 0);
}

ui::Rect TcApiTool::calcFrameByOrientation(int direction, const ui::Window& window) {
  ui::Rect frame = window.frame();
  frame.origin.x += direction != 0 ? frame.size.width : -frame.size.width;
  return frame;
}

void TcApiTool::MoveWindowAnimation(ui::Window& window, int animationId, const ui::Rect& rect, double seconds,
                                    const std::string& name) {
  ui::View::beginAnimations(name);
  ui::View::setAnimationDuration(seconds);
  // The frame has to change between begin and commit, since only changes made there are animated.
  if (animationId == 0) window.setFrame(rect);
  ui::View::commitAnimations();
}

std::optional<std::string> TcApiTool::GetURLWithParam(const std::optional<std::string>& base,
                                                      const ns::Dictionary& params) {
  if (!base) return std::nullopt;
  std::string url = *base;
  bool first = true;
  for (const auto& [key, value] : params) {
    url += first ? "?" : "&";
    first = false;
    // Keys are written as they stand and must already be fit for a URL; only values are escaped,
    // so "a&b" becomes "a%26b" and cannot start a new pair.
    url += key;
    url += '=';
    if (value.isString() || value.isNumber()) {
      url += ns::addingPercentEscapes(value.stringValue(), {}, "!*\u2019();:&=+$,/?%#[]");
    }
  }
  return url;
}

ns::Value TcApiTool::getAppDefinePath() {
  auto bundle = ns::Bundle::mainBundle();
  if (!bundle) return ns::Value();
  const ns::Value& resources = bundle->infoDictionary()["orbisSDKResource"];
  return resources.isDictionary() ? resources : ns::Value();
}

bool TcApiTool::isRegistSchemeInfoPlistFile(const std::optional<std::string>& scheme) {
  auto bundle = ns::Bundle::mainBundle();
  if (!scheme || !bundle) return false;
  const ns::Array* types = bundle->infoDictionary()["CFBundleURLTypes"].getArray();
  if (!types) return false;
  for (const auto& type : *types) {
    const ns::Array* schemes = type["CFBundleURLSchemes"].getArray();
    // An entry without a scheme list is passed over, and the search goes on with the next one.
    if (!schemes) continue;
    for (const auto& declared : *schemes) {
      if (const std::string* text = declared.getString(); text && *text == *scheme) return true;
    }
  }
  return false;
}

ns::Dictionary TcApiTool::SDKInfo() {
  const std::string version = systemVersionString();
  ns::Dictionary info;
  info.set("sdkv", PalOpenApiSDKVersion);
  info.set("sdkp", "i");
  info.set("status_os", version);
  info.set("status_machine", OBOSDKdeviceMachine());
  info.set("status_version", ns::format("%ld", static_cast<long>(ns::integerValue(version))));
  return info;
}

std::string TcApiTool::OBOSDKdeviceMachine() {
  std::string machine = ui::Device::currentDevice()->machine();
  return machine.empty() ? "i386" : machine;
}

int TcApiTool::NSString16toNSNumber(std::string_view text) {
  const std::u16string units = ns::toUTF16(text);
  if (units.size() != 2) return 0;
  // The low four bits of '0' to '9' are already the digit. Letters of either case have 1 to 6
  // there, so adding 9 gives 10 to 15: "3f" is 16 * 3 + 15 = 63.
  auto digit = [](char16_t c) { return (c < 58 ? c : c + 9) & 15; };
  return 16 * digit(units[0]) + digit(units[1]);
}

std::optional<std::string> TcApiTool::decodeAccessToken(const std::optional<std::string>& token, std::string_view key) {
  if (!token || key.empty()) return std::nullopt;
  const std::u16string units = ns::toUTF16(*token);
  const std::u16string keyUnits = ns::toUTF16(key);
  if (units.size() % 2 != 0) return std::nullopt;
  std::u16string decoded;
  for (std::size_t i = 0; i < units.size(); i += 2) {
    const int value = NSString16toNSNumber(ns::fromUTF16(units.substr(i, 2)));
    // Two digits make one character, so the key advances once per pair. With the key "k", "0a" is
    // 10, and 10 XOR 0x6b gives 0x61, "a".
    const char16_t k = keyUnits[(i / 2) % keyUnits.size()];
    decoded += static_cast<char16_t>((value ^ k) & 0xff);
  }
  return ns::fromUTF16(decoded);
}

std::optional<std::string> TcApiTool::encryAccessToken(const std::optional<std::string>& token, std::string_view key) {
  if (!token || key.empty()) return std::nullopt;
  const std::u16string units = ns::toUTF16(*token);
  const std::u16string keyUnits = ns::toUTF16(key);
  std::string encoded;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const unsigned c = units[i] ^ keyUnits[i % keyUnits.size()];
    // The leading zero keeps small values two digits wide; without it the decoder's later pairs
    // would shift. Decoding restores the token only if its characters and the key's are below 256,
    // because a larger XOR result takes more than two digits.
    encoded += ns::format(c < 16 ? "0%x" : "%x", c);
  }
  return encoded;
}

std::string TcApiTool::random16Str() {
  // The remainder is 0 to 7, which gives 2 to 16 digits. Both 8 and 16 divide 2^32, so the
  // remainders favour no value.
  const std::uint32_t digits = 2 * (random32() % 8) + 2;
  std::string key;
  for (std::uint32_t i = 0; i < digits; ++i) key += "0123456789abcdef"[random32() % 16];
  return key;
}

std::string TcApiTool::seq() {
  static std::atomic<std::uint32_t> counter{0};
  // The atomic increment hands concurrent callers different numbers; the count starts again from 0
  // after 4294967295.
  return std::to_string(++counter);
}

double TcApiTool::systemVersion() { return ns::floatValue(systemVersionString()); }

std::string TcApiTool::systemVersionString() { return ui::Device::currentDevice()->systemVersion(); }

std::optional<std::string> TcApiTool::getAppDisplayName() {
  auto bundle = ns::Bundle::mainBundle();
  if (!bundle) return std::nullopt;
  // A value that is missing or not a string falls through to the next source, while an empty
  // string counts as found and is returned.
  if (const std::string* name = infoText(bundle->localizedInfoDictionary(), "CFBundleDisplayName")) return *name;
  if (const std::string* name = infoText(bundle->infoDictionary(), "CFBundleDisplayName")) return *name;
  if (const std::string* name = infoText(bundle->infoDictionary(), "CFBundleName")) return *name;
  return std::nullopt;
}

std::optional<std::string> TcApiTool::md5(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // Building the view from c_str() is what ends the hashed bytes at the first NUL. An empty text
  // still has a digest; only an absent one gives nullopt.
  const std::string_view bytes(text->c_str());
  return sec::md5Hex(bytes);
}
