#pragma once

// The console logger: each message becomes one line on standard error, written with a
// single writev so that lines stay whole when other code writes there too. Lines can be
// coloured by flag and context or by tag, with palette codes for a colour terminal or RGB
// codes for a development console; the colour mode is chosen once from the environment.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "logging/LHAbstractLogger.h"
#include "ns/Value.h"

// A colour by its red, green and blue components, each from 0 to 1.
struct LHTTYColor {
  double red = 0;
  double green = 0;
  double blue = 0;

  static LHTTYColor fromRGB(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    return {red / 255.0, green / 255.0, blue / 255.0};
  }
};

enum class LHTTYColorMode {
  Plain,       // no escape codes
  Palette16,   // "TERM" names a colour terminal
  Palette256,  // ... with 256 colours
  RGB,         // "TERM" unset and "XcodeColors" is "YES"
};

// How lines of one flag mask and context (or one tag) are coloured. Never changes once made.
class LHTTYLoggerColorProfile {
public:
  // Codes for the console's colour mode.
  LHTTYLoggerColorProfile(std::optional<LHTTYColor> foreground, std::optional<LHTTYColor> background, int flag,
                          int context);
  LHTTYLoggerColorProfile(std::optional<LHTTYColor> foreground, std::optional<LHTTYColor> background, int flag,
                          int context, LHTTYColorMode mode);

  std::string description() const;

  int mask = 0;
  int context = 0;
  std::uint8_t fg_r = 0, fg_g = 0, fg_b = 0;
  std::uint8_t bg_r = 0, bg_g = 0, bg_b = 0;
  std::size_t fgCodeIndex = 0;
  std::string fgCodeRaw;
  std::size_t bgCodeIndex = 0;
  std::string bgCodeRaw;
  char fgCode[24] = {};
  std::size_t fgCodeLen = 0;
  char bgCode[24] = {};
  std::size_t bgCodeLen = 0;
  char resetCode[8] = {};
  std::size_t resetCodeLen = 0;
};

class LHTTYLogger : public LHAbstractLogger {
public:
  // The one console logger; there is never a second.
  static std::shared_ptr<LHTTYLogger> sharedInstance();

  // Colours are off at first. Switching them either way loads the default profiles when
  // there are none. The getter waits on both queues.
  bool colorsEnabled();
  void setColorsEnabled(bool enabled);

  // A profile for a flag mask and context, replacing one set for the same mask and context.
  // Lines match a profile when their flag shares a bit with its mask.
  void setForegroundColor(std::optional<LHTTYColor> foreground, std::optional<LHTTYColor> background, int mask,
                          int context = 0);
  // A profile for a tag; it wins over the flag profiles.
  void setForegroundColorBackgroundColorForTag(std::optional<LHTTYColor> foreground,
                                               std::optional<LHTTYColor> background, const ns::Value& tag);
  void clearColorsForFlag(int mask, int context = 0);
  void clearColorsForTag(const ns::Value& tag);
  void clearColorsForAllFlags();
  void clearColorsForAllTags();
  void clearAllColors();
  // Error lines in (214, 57, 30) and warning lines in (204, 121, 32), context 0.
  void loadDefaultColorProfiles();

  void logMessage(const std::shared_ptr<const LHLogMessage>& logMessage) override;
  std::optional<std::string> loggerName() override { return std::string("log.hub.ttyLogger"); }

  static LHTTYColorMode colorMode();
  // The mode for the given values of "TERM" and "XcodeColors" (null when unset).
  static LHTTYColorMode colorModeForEnvironment(const char* term, const char* xcodeColors);
  static void getRed(double* red, double* green, double* blue, const LHTTYColor& color);
  // The nearest colour of the console's palette (0 outside the palette modes).
  static std::size_t codeIndexForColor(const LHTTYColor& color);
  static std::size_t codeIndexForColor(const LHTTYColor& color, LHTTYColorMode palette);

private:
  // Only sharedInstance makes one: the tag's constructor is the logger's alone, so neither
  // `{}` nor a value of another type converting to it stands for it.
  class Token {
    friend class LHTTYLogger;
    explicit Token() = default;
  };

public:
  explicit LHTTYLogger(Token);

private:
  std::shared_ptr<const LHTTYLoggerColorProfile> profileFor(const LHLogMessage& message) const;
  void writeTimestamp(const LHLogMessage& message, char (&buffer)[24], std::size_t& length);

  std::string appName_;
  std::string processID_;
  bool colorsEnabled_ = false;
  std::vector<std::shared_ptr<const LHTTYLoggerColorProfile>> colorProfilesArray_;
  std::unordered_map<ns::Value, std::shared_ptr<const LHTTYLoggerColorProfile>> colorProfilesDict_;
  // The date and time up to the seconds of the last line, reused within the same second.
  long long cachedSecond_ = -1;
  char cachedPrefix_[80] = {};
};
