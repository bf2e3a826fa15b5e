#pragma once

// The Pal SDK's tool box: moving the application's windows aside for the SDK's own, the
// query builder, the application's URL-scheme declarations, the SDK information pairs sent
// with every request, the XOR-hex codec of the browser-mode access token, random keys,
// sequence numbers, the display name and MD5.
//
// The window operations run on the main thread; the rest may be called from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ns/Value.h"
#include "ui/Geometry.h"

namespace ui {
class Window;
}

class TcApiTool {
public:
  // Every window of the application but those in `keep` (and the system's own text-effect
  // and alert overlay windows) moves one width to the right / back to the left.
  static void MoveAllWindowOutOfScreen(const std::vector<std::shared_ptr<ui::Window>>& keep, bool animation);
  static void MoveAllWindowIntoScreen(const std::vector<std::shared_ptr<ui::Window>>& keep, bool animation);
  // The system's own text-effect and alert overlay windows, which the SDK never moves.
  static bool isSystemOverlayWindow(const ui::Window& window);
  // The window's frame moved by its own width: right for a non-zero direction, else left.
  static ui::Rect calcFrameByOrientation(int direction, const ui::Window& window);
  // A view animation (named, of the given duration) that sets the frame when animationId is 0.
  static void MoveWindowAnimation(ui::Window& window, int animationId, const ui::Rect& rect, double seconds,
                                  const std::string& name);

  // base + "?" key "=" value + "&" ... in the dictionary's order, values percent-escaped as
  // UTF-8 with "!*’();:&=+$,/?%#[]" escaped too (the right single quotation mark, and no
  // "@"). "?" starts the pairs even when the base holds a query. Numbers are written as
  // their text; a value of another kind leaves "key=". nullopt for no base.
  static std::optional<std::string> GetURLWithParam(const std::optional<std::string>& base,
                                                    const ns::Dictionary& params);

  // Info.plist's "orbisSDKResource" when it is a dictionary, else null.
  static ns::Value getAppDefinePath();
  // Whether an entry of Info.plist's "CFBundleURLTypes" lists the scheme (exact match).
  static bool isRegistSchemeInfoPlistFile(const std::optional<std::string>& scheme);
  // "sdkv" "2.9.3", "sdkp" "i", "status_os", "status_machine", "status_version".
  static ns::Dictionary SDKInfo();
  // The hardware model name; "i386" when the device has none.
  static std::string OBOSDKdeviceMachine();

  // The browser-mode token codec: each byte of the token XOR the key (repeated), as two
  // lower-case hexadecimal digits, and back. nullopt for no token or an empty key, and when
  // decoding a token of odd length.
  static std::optional<std::string> decodeAccessToken(const std::optional<std::string>& token, std::string_view key);
  static std::optional<std::string> encryAccessToken(const std::optional<std::string>& token, std::string_view key);
  // Two hexadecimal digits to 0...255 (other characters give what the digit formula gives);
  // 0 for a text that is not two characters long.
  static int NSString16toNSNumber(std::string_view text);

  // 2 to 16 (even) random lower-case hexadecimal digits.
  static std::string random16Str();
  // "1", "2", ...: a process-wide counter.
  static std::string seq();
  static double systemVersion();
  static std::string systemVersionString();
  // The localised "CFBundleDisplayName", else Info.plist's, else its "CFBundleName".
  static std::optional<std::string> getAppDisplayName();
  // 32 lower-case hexadecimal digits of the MD5 of the text's bytes up to its first NUL.
  static std::optional<std::string> md5(const std::optional<std::string>& text);
};
