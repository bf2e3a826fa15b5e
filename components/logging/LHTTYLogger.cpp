/*
 * Writes each log message to standard error with one writev call, wrapped in colour codes when a
 * profile applies. A profile works out its escape sequences once, when it is made, from the
 * nearest palette entry or from the RGB components. logMessage then gets the text to print, picks
 * a profile by tag or by flag and context, and only gathers finished pieces. Settings change
 * through changeSetting, while the timestamp cache has no lock of its own and relies on messages
 * arriving one at a time on the logger's serial queue.
 */
#include "logging/LHTTYLogger.h"

#include <strings.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ns/Format.h"

namespace {

// The codes lack the leading escape character and bracket, which the profile's constructor puts in
// front. The colour is what the nearest-colour search compares against.
struct PaletteEntry {
  std::string foreground;
  std::string background;
  LHTTYColor color;
};

// The tables and the shared instance are never destroyed: logger queues may use them while
// the process exits.
const std::vector<PaletteEntry>& palette16() {
  static const std::vector<PaletteEntry>& table = *new std::vector<PaletteEntry>([] {
    static constexpr std::uint8_t rgb[16][3] = {
        {0, 0, 0},      {194, 54, 33},   {37, 188, 36},   {173, 173, 39},  {73, 46, 225}, {211, 56, 211},
        {51, 187, 200}, {203, 204, 205}, {129, 131, 131}, {252, 57, 31},   {49, 231, 34}, {234, 236, 35},
        {88, 51, 255},  {249, 53, 248},  {20, 240, 240},  {233, 235, 235},
    };
    std::vector<PaletteEntry> entries;
    for (int i = 0; i < 16; ++i) {
      // The upper eight colours reuse the codes of the lower eight with the bold attribute: entry
      // 9 becomes "1;31m" and "1;41m".
      const char* bold = i < 8 ? "" : "1;";
      entries.push_back({std::string(bold) + std::to_string(30 + i % 8) + "m",
                         std::string(bold) + std::to_string(40 + i % 8) + "m",
                         LHTTYColor::fromRGB(rgb[i][0], rgb[i][1], rgb[i][2])});
    }
    return entries;
  }());
  return table;
}

// Palette numbers 16 to 255 as a terminal actually shows them: near the 6x6x6 cube and the
// grey ramp, lifted off pure black.
const std::vector<PaletteEntry>& palette256() {
  static const std::vector<PaletteEntry>& table = *new std::vector<PaletteEntry>([] {
    static constexpr int cube[6] = {0, 95, 135, 175, 215, 255};
    // Maps 0..255 onto floor..255 in integers: lift(0, 47) is 47, lift(95, 47) is 47 + 77 = 124,
    // and 255 stays 255.
    auto lift = [](int v, int floor) { return static_cast<std::uint8_t>(floor + v * (255 - floor) / 255); };
    std::vector<PaletteEntry> entries;
    for (int number = 16; number < 256; ++number) {
      std::uint8_t r, g, b;
      if (number < 232) {
        // The cube index is taken apart in base 6, red first: number 196 gives i = 180 and the
        // steps 5, 0, 0, so (255, 49, 49) until the measured row replaces it.
        const int i = number - 16;
        r = lift(cube[i / 36], 47);
        g = lift(cube[(i / 6) % 6], 49);
        b = lift(cube[i % 6], 49);
      } else {
        // Stretches the ramp's 8..238 onto 52..240: number 232 gets v = 52 and number 255 gets v =
        // 240.
        const int grey = 8 + 10 * (number - 232);
        const auto v = static_cast<std::uint8_t>(52 + (grey - 8) * (240 - 52) / 230);
        r = v;
        g = static_cast<std::uint8_t>(std::min(255, v + 1));
        b = g;
      }
      entries.push_back({"38;5;" + std::to_string(number) + "m", "48;5;" + std::to_string(number) + "m",
                         LHTTYColor::fromRGB(r, g, b)});
    }
    struct Row {
      int number;
      std::uint8_t r, g, b;
    };
    static constexpr Row measured[] = {
        {16, 47, 49, 49},     {21, 88, 51, 255}, {196, 255, 61, 30},   {202, 255, 117, 29},
        {231, 254, 255, 255}, {232, 52, 53, 53}, {255, 240, 242, 242},
    };
    // Must follow the loop, which creates the entries being overwritten. The table starts at
    // number 16, so the row for 196 lands at index 180.
    for (const Row& row : measured) entries[row.number - 16].color = LHTTYColor::fromRGB(row.r, row.g, row.b);
    return entries;
  }());
  return table;
}

// Null for the modes without a table, Plain and RGB; callers must check for it.
const std::vector<PaletteEntry>* paletteFor(LHTTYColorMode mode) {
  switch (mode) {
    case LHTTYColorMode::Palette16:
      return &palette16();
    case LHTTYColorMode::Palette256:
      return &palette256();
    default:
      return nullptr;
  }
}

LHTTYColorMode consoleMode() {
  // Initialised by the first caller, so later changes to the environment have no effect.
  static const LHTTYColorMode mode =
      LHTTYLogger::colorModeForEnvironment(std::getenv("TERM"), std::getenv("XcodeColors"));
  return mode;
}

// The negated test also sends NaN to 0. Both ends are bounded because converting an out-of-range
// double to an 8-bit integer is undefined. Fractions are cut off: 0.5 gives 127.
std::uint8_t component255(double value) {
  const double scaled = value * 255;
  if (!(scaled > 0)) return 0;
  return scaled >= 255 ? 255 : static_cast<std::uint8_t>(scaled);
}

void fillCode(char (&code)[24], std::size_t& length, const std::string& text) {
  length = std::min(text.size(), sizeof code - 1);
  std::memcpy(code, text.data(), length);
  code[length] = '\0';
}

}  // namespace

// ---- LHTTYLoggerColorProfile ----

LHTTYLoggerColorProfile::LHTTYLoggerColorProfile(std::optional<LHTTYColor> foreground,
                                                 std::optional<LHTTYColor> background, int flag, int context)
    : LHTTYLoggerColorProfile(foreground, background, flag, context, consoleMode()) {}

// An absent colour leaves its code length at 0, and Plain leaves all three lengths at 0, so
// logMessage can pass the codes along without asking for the mode.
LHTTYLoggerColorProfile::LHTTYLoggerColorProfile(std::optional<LHTTYColor> foreground,
                                                 std::optional<LHTTYColor> background, int flag, int ctx,
                                                 LHTTYColorMode mode)
    : mask(flag), context(ctx) {
  double r = 0, g = 0, b = 0;
  if (foreground) {
    LHTTYLogger::getRed(&r, &g, &b, *foreground);
    fg_r = component255(r);
    fg_g = component255(g);
    fg_b = component255(b);
  }
  if (background) {
    LHTTYLogger::getRed(&r, &g, &b, *background);
    bg_r = component255(r);
    bg_g = component255(g);
    bg_b = component255(b);
  }
  const auto* palette = paletteFor(mode);
  if (palette) {
    if (foreground) {
      // The index is a position in the table, not the terminal's own number: in the 256-colour
      // table, index 180 holds "38;5;196m".
      fgCodeIndex = LHTTYLogger::codeIndexForColor(*foreground, mode);
      fgCodeRaw = (*palette)[fgCodeIndex].foreground;
      fillCode(fgCode, fgCodeLen, "\x1b[" + fgCodeRaw);
    }
    if (background) {
      bgCodeIndex = LHTTYLogger::codeIndexForColor(*background, mode);
      bgCodeRaw = (*palette)[bgCodeIndex].background;
      fillCode(bgCode, bgCodeLen, "\x1b[" + bgCodeRaw);
    }
    // Copies the terminator too, hence 5 bytes for a length of 4.
    std::memcpy(resetCode, "\x1b[0m", 5);
    resetCodeLen = 4;
  } else if (mode == LHTTYColorMode::RGB) {
    if (foreground) {
      const int n = std::snprintf(fgCode, sizeof fgCode, "%sfg%u,%u,%u;", "\x1b[", unsigned(fg_r), unsigned(fg_g),
                                  unsigned(fg_b));
      // snprintf returns the length it would have needed, so the cap keeps the length within the
      // buffer. The longest code, with three components of 255, takes 16 characters.
      fgCodeLen = static_cast<std::size_t>(std::min(n, 23));
    }
    if (background) {
      const int n = std::snprintf(bgCode, sizeof bgCode, "%sbg%u,%u,%u;", "\x1b[", unsigned(bg_r), unsigned(bg_g),
                                  unsigned(bg_b));
      bgCodeLen = static_cast<std::size_t>(std::min(n, 23));
    }
    std::memcpy(resetCode, "\x1b[;", 4);
    resetCodeLen = 3;
  }
}

std::string LHTTYLoggerColorProfile::description() const {
  // In RGB mode the raw codes stay empty even though fgCode and bgCode are filled, so the
  // description shows the empty argument for them.
  auto raw = [](const std::string& code) { return code.empty() ? ns::FormatArg() : ns::FormatArg(code); };
  const ns::FormatArg args[] = {static_cast<const void*>(this),
                                mask,
                                context,
                                unsigned(fg_r),
                                unsigned(fg_g),
                                unsigned(fg_b),
                                unsigned(bg_r),
                                unsigned(bg_g),
                                unsigned(bg_b),
                                raw(fgCodeRaw),
                                raw(bgCodeRaw)};
  return ns::vformat("<LHTTYLoggerColorProfile: %p mask:%i ctxt:%i fg:%u,%u,%u bg:%u,%u,%u fgCode:%@ bgCode:%@>", args);
}

// ---- LHTTYLogger ----

LHTTYColorMode LHTTYLogger::colorModeForEnvironment(const char* term, const char* xcodeColors) {
  // A set TERM decides alone, whatever its case: "xterm" gives Plain even when XcodeColors is
  // "YES", "xterm-color" gives Palette16 and "xterm-256color" gives Palette256.
  if (term != nullptr) {
    std::string lower(term);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("color") == std::string::npos) return LHTTYColorMode::Plain;
    return lower.find("256") != std::string::npos ? LHTTYColorMode::Palette256 : LHTTYColorMode::Palette16;
  }
  if (xcodeColors != nullptr && std::strcmp(xcodeColors, "YES") == 0) return LHTTYColorMode::RGB;
  return LHTTYColorMode::Plain;
}

LHTTYColorMode LHTTYLogger::colorMode() { return consoleMode(); }

void LHTTYLogger::getRed(double* red, double* green, double* blue, const LHTTYColor& color) {
  if (red) *red = color.red;
  if (green) *green = color.green;
  if (blue) *blue = color.blue;
}

std::size_t LHTTYLogger::codeIndexForColor(const LHTTYColor& color) { return codeIndexForColor(color, consoleMode()); }

std::size_t LHTTYLogger::codeIndexForColor(const LHTTYColor& color, LHTTYColorMode mode) {
  const auto* palette = paletteFor(mode);
  if (!palette) return 0;
  double r = 0, g = 0, b = 0;
  getRed(&r, &g, &b, color);
  // Starts above the largest distance between components from 0 to 1, the square root of 3. The
  // strict comparison below keeps the first of equally near entries.
  double best = 100;
  std::size_t bestIndex = 0;
  for (std::size_t i = 0; i < palette->size(); ++i) {
    const LHTTYColor& c = (*palette)[i].color;
    const double distance =
        std::sqrt((c.red - r) * (c.red - r) + (c.green - g) * (c.green - g) + (c.blue - b) * (c.blue - b));
    if (distance < best) {
      best = distance;
      bestIndex = i;
    }
  }
  return bestIndex;
}

std::shared_ptr<LHTTYLogger> LHTTYLogger::sharedInstance() {
  // The allocated pointer holds a reference for good, and the static's initialisation makes a
  // single logger even when threads race to the first call.
  static const auto* instance = new std::shared_ptr<LHTTYLogger>(std::make_shared<LHTTYLogger>(Token{}));
  return *instance;
}

// The name and process number become text once, so that a line only has to point at them. The
// consoleMode() call settles the colour mode no later than the logger's creation.
LHTTYLogger::LHTTYLogger(Token) : appName_(program_invocation_short_name), processID_(std::to_string(::getpid())) {
  consoleMode();
}

bool LHTTYLogger::colorsEnabled() {
  return readSetting([this] { return colorsEnabled_; });
}

void LHTTYLogger::setColorsEnabled(bool enabled) {
  changeSetting(
      [this, enabled] {
        colorsEnabled_ = enabled;
        // Only flag profiles count here: tag profiles alone do not keep the defaults from loading.
        // Loading calls changeSetting again from inside this change, so changeSetting has to allow
        // nesting.
        if (colorProfilesArray_.empty()) loadDefaultColorProfiles();
      },
      false);
}

void LHTTYLogger::setForegroundColor(std::optional<LHTTYColor> foreground, std::optional<LHTTYColor> background,
                                     int mask, int context) {
  changeSetting([this, foreground, background, mask, context] {
    auto profile = std::make_shared<const LHTTYLoggerColorProfile>(foreground, background, mask, context);
    for (auto& existing : colorProfilesArray_) {
      // A replacement keeps its place in the list, which matters because profileFor takes the
      // first match. The comparison is exact: a profile for mask 3 does not replace one for mask
      // 1.
      if (existing->mask == mask && existing->context == context) {
        existing = profile;
        return;
      }
    }
    colorProfilesArray_.push_back(profile);
  });
}

void LHTTYLogger::setForegroundColorBackgroundColorForTag(std::optional<LHTTYColor> foreground,
                                                          std::optional<LHTTYColor> background, const ns::Value& tag) {
  changeSetting([this, foreground, background, tag] {
    colorProfilesDict_[tag] = std::make_shared<const LHTTYLoggerColorProfile>(foreground, background, 0, 0);
  });
}

void LHTTYLogger::clearColorsForFlag(int mask, int context) {
  changeSetting([this, mask, context] {
    for (auto it = colorProfilesArray_.begin(); it != colorProfilesArray_.end(); ++it) {
      if ((*it)->mask == mask && (*it)->context == context) {
        // Erasing invalidates the iterator, so the loop must end here. There is no second match,
        // as setForegroundColor keeps each pair of mask and context unique.
        colorProfilesArray_.erase(it);
        return;
      }
    }
  });
}

void LHTTYLogger::clearColorsForTag(const ns::Value& tag) {
  changeSetting([this, tag] { colorProfilesDict_.erase(tag); });
}

void LHTTYLogger::clearColorsForAllFlags() {
  changeSetting([this] { colorProfilesArray_.clear(); });
}

void LHTTYLogger::clearColorsForAllTags() {
  changeSetting([this] { colorProfilesDict_.clear(); });
}

void LHTTYLogger::clearAllColors() {
  // Leaves colorsEnabled_ as it is; since the flag list is now empty, the next setColorsEnabled()
  // call loads the defaults again.
  changeSetting([this] {
    colorProfilesArray_.clear();
    colorProfilesDict_.clear();
  });
}

void LHTTYLogger::loadDefaultColorProfiles() {
  // In the 16-colour palette the error colour is nearest to entry 1, (194, 54, 33), which gives
  // "31m"; the warning colour is nearest to entry 3, which gives "33m".
  setForegroundColor(LHTTYColor::fromRGB(214, 57, 30), std::nullopt, LHLogFlagError);
  setForegroundColor(LHTTYColor::fromRGB(204, 121, 32), std::nullopt, LHLogFlagWarn);
}

std::shared_ptr<const LHTTYLoggerColorProfile> LHTTYLogger::profileFor(const LHLogMessage& message) const {
  if (!colorsEnabled_) return nullptr;
  // A tag without a profile of its own falls through to the flag profiles.
  if (!message.tag().isNull()) {
    auto it = colorProfilesDict_.find(message.tag());
    if (it != colorProfilesDict_.end()) return it->second;
  }
  // Where masks overlap, the profile added first wins.
  for (const auto& profile : colorProfilesArray_) {
    if ((profile->mask & message.logFlag()) && profile->context == message.logContext()) return profile;
  }
  return nullptr;
}

void LHTTYLogger::writeTimestamp(const LHLogMessage& message, char (&buffer)[24], std::size_t& length) {
  const double seconds = message.timestamp().timeIntervalSince1970();
  // Rounds down rather than toward zero, so the fraction is never negative: -0.25 splits into
  // second -1 and 750 milliseconds.
  const double whole = std::floor(seconds);
  const int milliseconds = static_cast<int>((seconds - whole) * 1000);
  const auto second = static_cast<long long>(whole);
  // The calendar conversion and its formatting run only when the second differs from the last
  // line's.
  if (second != cachedSecond_) {
    const std::time_t t = static_cast<std::time_t>(second);
    std::tm parts{};
    ::localtime_r(&t, &parts);
    std::snprintf(cachedPrefix_, sizeof cachedPrefix_, "%04ld-%02ld-%02ld %02ld:%02ld:%02ld",
                  long(parts.tm_year) + 1900, long(parts.tm_mon) + 1, long(parts.tm_mday), long(parts.tm_hour),
                  long(parts.tm_min), long(parts.tm_sec));
    cachedSecond_ = second;
  }
  // At most 23 bytes: the date and time, ":" and three digits of milliseconds.
  const std::size_t prefixLength = std::min(std::strlen(cachedPrefix_), sizeof buffer - 5);
  // The cap of 24 - 5 = 19 is the length of a date and time with a four-digit year.
  std::memcpy(buffer, cachedPrefix_, prefixLength);
  // The clamp keeps each computed character a digit; 42 milliseconds come out as ":042".
  const int ms = std::clamp(milliseconds, 0, 999);
  char* p = buffer + prefixLength;
  *p++ = ':';
  *p++ = static_cast<char>('0' + ms / 100);
  *p++ = static_cast<char>('0' + ms / 10 % 10);
  *p++ = static_cast<char>('0' + ms % 10);
  *p = '\0';
  length = static_cast<std::size_t>(p - buffer);
}

void LHTTYLogger::logMessage(const std::shared_ptr<const LHLogMessage>& message) {
  LHLogText text = textForMessage(*message);
  // Without a text there is nothing to print, not even an empty line.
  if (!text) return;
  // Compares text objects, not characters: a formatter that hands back the message's own text
  // counts as no formatting, and the line still gets its timestamp and numbers.
  const bool formatted = text != message->logMsgText();
  auto profile = profileFor(*message);

  static const char newline = '\n';
  // The empty check must come first, since back() on an empty string is undefined.
  const bool needsNewline = text->empty() || text->back() != '\n';
  // Slices only point at their data, so the profile, text and buffers are held in locals until
  // writev returns. The cast is needed because iov_base is not const, although writev only reads.
  auto slice = [](const void* base, std::size_t length) { return iovec{const_cast<void*>(base), length}; };
  const iovec fg = profile ? slice(profile->fgCode, profile->fgCodeLen) : slice(nullptr, 0);
  const iovec bg = profile ? slice(profile->bgCode, profile->bgCodeLen) : slice(nullptr, 0);
  const iovec reset = profile ? slice(profile->resetCode, profile->resetCodeLen) : slice(nullptr, 0);
  const iovec body = slice(text->data(), text->size());
  const iovec end = slice(&newline, needsNewline ? 1 : 0);

  if (formatted) {
    const iovec slices[] = {fg, bg, body, end, reset};
    (void)::writev(STDERR_FILENO, slices, 5);
    return;
  }
  char timestamp[24];
  std::size_t timestampLength = 0;
  writeTimestamp(*message, timestamp, timestampLength);
  // Eight hex digits hold a 32-bit number; the ninth byte is for the terminator.
  char threadID[9];
  const int threadLength = std::snprintf(threadID, sizeof threadID, "%x", message->machThreadID());
  // Gives a line such as "07:08:09:042 app[123:1f] text". The count passed to writev must match
  // the 13 slices here.
  const iovec slices[] = {
      fg,
      bg,
      slice(timestamp, timestampLength),
      slice(" ", 1),
      slice(appName_.data(), appName_.size()),
      slice("[", 1),
      slice(processID_.data(), processID_.size()),
      slice(":", 1),
      slice(threadID, static_cast<std::size_t>(std::min(threadLength, 8))),
      slice("] ", 2),
      body,
      end,
      reset,
  };
  (void)::writev(STDERR_FILENO, slices, 13);
}
