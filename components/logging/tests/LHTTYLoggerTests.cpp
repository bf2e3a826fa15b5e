/*
 * Checks what the console logger really writes: the fixture captures standard error, registers the
 * shared logger, runs the log calls and matches the captured bytes. The logger is one object for
 * the whole process, so its formatter and colours are put back before and after each fixture test.
 * Colour output depends on a mode fixed at first use, which is why TERM is set before the tests
 * start. The last tests need neither the hub nor the capture and pass the mode or environment
 * values in directly.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "logging/ContextBlacklistFilterLogFormatter.h"
#include "logging/LHLog.h"
#include "logging/LHTTYLogger.h"
#include "logging/tests/LoggingTestSupport.h"
#include "logging/tests/StderrCapture.h"
#include "ns/Thread.h"

namespace {

// The console's colour mode is fixed at first use; these tests run as on a 16-colour terminal.
const bool kTerminalSet = [] {
  ::setenv("TERM", "xterm-color", 1);
  // The value itself is of no interest. It lets the setenv call run while globals are initialized,
  // before a test body can touch the logger.
  return true;
}();

// The bare escape byte, which has no special meaning in a regular expression and so serves both in
// patterns and in exact comparisons.
const std::string kEsc = "\x1b";

// Formatter, colour profiles and the colour switch live in the shared logger, so whatever one test
// sets would otherwise show up in the next.
class LHTTYLoggerTest : public ::testing::Test {
protected:
  void SetUp() override {
    resetHub();
    logger = LHTTYLogger::sharedInstance();
    logger->setLogFormatter(nullptr);
    logger->clearAllColors();
    logger->setColorsEnabled(false);
  }
  void TearDown() override {
    logger->setLogFormatter(nullptr);
    logger->clearAllColors();
    logger->setColorsEnabled(false);
    resetHub();
  }

  // Logs through the hub with the console logger registered and returns the lines written.
  std::string capture(const std::function<void()>& logCalls) {
    // Starts before the logger is registered and ends after the second flush. The first flush gets
    // the messages written while the logger is still registered, the second lets the removal take
    // effect, so that the next capture starts without it.
    StderrCapture capture;
    LHLog::addLogger(logger);
    logCalls();
    LHLog::flushLog();
    LHLog::removeLogger(logger);
    LHLog::flushLog();
    return capture.take();
  }

  // Matches date and time with a colon before the milliseconds, then the program name, process id
  // and thread id. The thread id is that of the caller, so the pattern fits only lines logged from
  // the same thread.
  std::string prefixPattern() const {
    char tid[16];
    std::snprintf(tid, sizeof tid, "%x", static_cast<unsigned>(ns::Thread::currentThreadId()));
    return "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}:\\d{3} " + std::string(program_invocation_short_name) + "\\[" +
           std::to_string(::getpid()) + ":" + tid + "\\] ";
  }

  std::shared_ptr<LHTTYLogger> logger;
};

TEST_F(LHTTYLoggerTest, ThereIsOnlyTheSharedOne) {
  // Checked when compiling: sharedInstance is the only way for outside code to get one.
  static_assert(!ConstructibleFromOutside<LHTTYLogger>);
  EXPECT_EQ(LHTTYLogger::sharedInstance(), logger);
}

// A text that already ends in a newline gets no second one, and an empty text still makes a line
// with its prefix.
TEST_F(LHTTYLoggerTest, PlainLineLayout) {
  const std::string out = capture([] {
    LHLogInfo(LHLogLevelDetail, 0, "Started HTTP Server on port %hu", 8888);
    LHLogInfo(LHLogLevelDetail, 0, "already ends\n");
    LHLogInfo(LHLogLevelDetail, 0, "%@", std::string());
    LHLogError(LHLogLevelDetail, 0, "an error line");
  });
  const std::string p = prefixPattern();
  // regex_match has to cover the whole output, so a stray byte or an extra line fails as well.
  EXPECT_TRUE(std::regex_match(out, std::regex(p + "Started HTTP Server on port 8888\n" + p + "already ends\n" + p +
                                               "\n" + p + "an error line\n")))
      << out;
}

// One size just below 4096, one exactly there and one far above, to show that long texts are
// neither cut nor split.
TEST_F(LHTTYLoggerTest, LongTextsAreWrittenWhole) {
  for (std::size_t size : {4095u, 4096u, 100000u}) {
    const std::string text(size, 'x');
    const std::string out = capture([&] { LHLogInfo(LHLogLevelDetail, 0, "%@", text); });
    // The text is nothing but x, so the first "] " is the end of the prefix.
    const auto prefixEnd = out.find("] ");
    ASSERT_NE(prefixEnd, std::string::npos);
    // Only the short prefix goes through the regular expression. The text is compared directly,
    // since some std::regex implementations recurse for each character and could run out of stack
    // on 100000 of them.
    EXPECT_TRUE(std::regex_match(out.substr(0, prefixEnd + 2), std::regex(prefixPattern()))) << size;
    EXPECT_EQ(out.substr(prefixEnd + 2), text + "\n") << size;
  }
}

// Gives the three answers a formatter can give: null drops the message, the message's own text
// keeps the standard prefix, and any other text is written without it.
class ReplacingFormatter : public LHLogFormatter {
public:
  LHLogText formatLogMessage(const LHLogMessage& m) override {
    if (m.logMsg() == "hide") return nullptr;
    if (m.logMsg() == "same") return m.logMsgText();
    return std::make_shared<const std::string>("[" + m.logMsg() + "]");
  }
};

TEST_F(LHTTYLoggerTest, FormatterDecidesTheLayout) {
  logger->setLogFormatter(std::make_shared<ReplacingFormatter>());
  const std::string out = capture([] {
    LHLogInfo(LHLogLevelDetail, 0, "new");
    LHLogInfo(LHLogLevelDetail, 0, "hide");
    LHLogInfo(LHLogLevelDetail, 0, "same");
  });
  // Only the newline is added to "[new]", and "hide" leaves no trace, not even an empty line.
  EXPECT_TRUE(std::regex_match(out, std::regex("\\[new\\]\n" + prefixPattern() + "same\n"))) << out;
}

// A formatter can also serve as a filter: context 80 is dropped, and the other message keeps the
// standard layout.
TEST_F(LHTTYLoggerTest, DenyListHidesTheServerContext) {
  auto filter = std::make_shared<ContextBlacklistFilterLogFormatter>();
  filter->addToBlacklist(80);
  logger->setLogFormatter(filter);
  const std::string out = capture([] {
    LHLogInfo(LHLogLevelDetail, 80, "from the server");
    LHLogInfo(LHLogLevelDetail, 0, "from the shell");
  });
  EXPECT_TRUE(std::regex_match(out, std::regex(prefixPattern() + "from the shell\n"))) << out;
}

// A line is coloured by the profile of its tag if there is one, otherwise by that of its flag and
// context. Without either it is written with no codes at all, not even the reset.
TEST_F(LHTTYLoggerTest, ColouredLinesFollowTheProfiles) {
  // The expected codes below hold for the 16-colour palette only, so there is no point in going on
  // in another mode.
  ASSERT_EQ(LHTTYLogger::colorMode(), LHTTYColorMode::Palette16);
  EXPECT_FALSE(logger->colorsEnabled());
  logger->setColorsEnabled(true);  // loads the default error and warning profiles
  EXPECT_TRUE(logger->colorsEnabled());
  logger->setForegroundColor(LHTTYColor::fromRGB(37, 188, 36), LHTTYColor::fromRGB(0, 0, 0),
                             LHLogFlagInfo | LHLogFlagDetail, 80);
  // No background is given, so the line gets a foreground code only.
  logger->setForegroundColorBackgroundColorForTag(LHTTYColor::fromRGB(73, 46, 225), std::nullopt, ns::Value("net"));

  const std::string out = capture([] {
    LHLogError(LHLogLevelDetail, 0, "error");
    LHLogWarn(LHLogLevelDetail, 0, "warning");
    LHLogInfo(LHLogLevelDetail, 0, "info, no profile for context 0");
    LHLogDetail(LHLogLevelDetail, 80, "detail of the server");
    // The tag's profile wins over the flag's: this error comes out with code 34, not the 31 of the
    // error profile.
    LH_LOG_MAYBE(true, LHLogLevelDetail, LHLogFlagError, 0, ns::Value("net"), __func__, "tagged");
    // No profile has this tag, so the error profile applies.
    LH_LOG_MAYBE(true, LHLogLevelDetail, LHLogFlagError, 0, ns::Value("other"), __func__, "unknown tag");
  });
  const std::string p = prefixPattern();
  const std::string reset = kEsc + "\\[0m";
  // The foreground code comes first, then the background, the prefix and the text. The reset
  // follows the newline.
  const std::string expected = kEsc + "\\[31m" + p + "error\n" + reset +    //
                               kEsc + "\\[33m" + p + "warning\n" + reset +  //
                               p + "info, no profile for context 0\n" +     //
                               kEsc + "\\[32m" + kEsc + "\\[40m" + p + "detail of the server\n" + reset + kEsc +
                               "\\[34m" + p + "tagged\n" + reset +  //
                               kEsc + "\\[31m" + p + "unknown tag\n" + reset;
  EXPECT_TRUE(std::regex_match(out, std::regex(expected))) << out;

  // Masks match by equality when set or cleared: clearing 4 leaves the profile for 4|8.
  logger->clearColorsForFlag(LHLogFlagInfo, 80);
  // With the tag's profile gone, a line tagged "net" falls back to its flag: the warning below
  // gets code 33.
  logger->clearColorsForTag(ns::Value("net"));
  logger->clearColorsForFlag(LHLogFlagError);
  const std::string after = capture([] {
    LHLogDetail(LHLogLevelDetail, 80, "still green");
    LH_LOG_MAYBE(true, LHLogLevelDetail, LHLogFlagWarn, 0, ns::Value("net"), __func__, "tag cleared");
    LHLogError(LHLogLevelDetail, 0, "error cleared");
  });
  EXPECT_TRUE(
      std::regex_match(after, std::regex(kEsc + "\\[32m" + kEsc + "\\[40m" + p + "still green\n" + reset + kEsc +
                                         "\\[33m" + p + "tag cleared\n" + reset + p + "error cleared\n")))
      << after;

  logger->setColorsEnabled(false);
  const std::string plain = capture([] { LHLogError(LHLogLevelDetail, 0, "plain again"); });
  EXPECT_TRUE(std::regex_match(plain, std::regex(p + "plain again\n"))) << plain;
}

// TERM decides first, without regard to case, and a plain "xterm" gives no colours even if the
// second value is "YES". That value counts only when TERM is unset, and must be spelled exactly
// so.
TEST(LHTTYColorModeTest, FromTheEnvironment) {
  struct Case {
    const char* term;
    const char* xcodeColors;
    LHTTYColorMode mode;
  } cases[] = {
      {"xterm-256color", nullptr, LHTTYColorMode::Palette256},
      {"xterm-color", nullptr, LHTTYColorMode::Palette16},
      {"XTERM-COLOR", nullptr, LHTTYColorMode::Palette16},
      {"xterm", nullptr, LHTTYColorMode::Plain},
      {"xterm", "YES", LHTTYColorMode::Plain},
      {nullptr, "YES", LHTTYColorMode::RGB},
      {nullptr, "yes", LHTTYColorMode::Plain},
      {nullptr, nullptr, LHTTYColorMode::Plain},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LHTTYLogger::colorModeForEnvironment(c.term, c.xcodeColors), c.mode)
        << (c.term ? c.term : "(unset)") << " / " << (c.xcodeColors ? c.xcodeColors : "(unset)");
  }
}

// The mode is passed in, so each kind of code can be checked whatever mode the process itself has
// settled on.
TEST(LHTTYLoggerColorProfileTest, CodesPerMode) {
  const auto red = LHTTYColor::fromRGB(255, 61, 30);
  const auto blue = LHTTYColor::fromRGB(88, 51, 255);
  struct Case {
    LHTTYColorMode mode;
    std::string fg, bg, reset;
  } cases[] = {
      {LHTTYColorMode::Palette16, kEsc + "[1;31m", kEsc + "[1;44m", kEsc + "[0m"},
      {LHTTYColorMode::Palette256, kEsc + "[38;5;196m", kEsc + "[48;5;21m", kEsc + "[0m"},
      {LHTTYColorMode::RGB, kEsc + "[fg255,61,30;", kEsc + "[bg88,51,255;", kEsc + "[;"},
      {LHTTYColorMode::Plain, "", "", ""},
  };
  for (const auto& c : cases) {
    LHTTYLoggerColorProfile profile(red, blue, LHLogFlagError, 0, c.mode);
    // Built from pointer and length, so the check does not rely on a terminator and covers the
    // length as well.
    EXPECT_EQ(std::string(profile.fgCode, profile.fgCodeLen), c.fg);
    EXPECT_EQ(std::string(profile.bgCode, profile.bgCodeLen), c.bg);
    EXPECT_EQ(std::string(profile.resetCode, profile.resetCodeLen), c.reset);
    // The colour's components are stored as 0 to 255 in each mode, even in Plain, where the codes
    // are empty.
    EXPECT_EQ(profile.fg_r, 255);
    EXPECT_EQ(profile.fg_g, 61);
    EXPECT_EQ(profile.bg_b, 255);
  }
  // A missing foreground gives an empty code and zero components, and the description shows it as
  // (null). The description leaves out the escape byte and bracket, which keeps it printable.
  LHTTYLoggerColorProfile onlyBackground(std::nullopt, blue, 3, 80, LHTTYColorMode::Palette16);
  EXPECT_EQ(onlyBackground.fgCodeLen, 0u);
  EXPECT_EQ(onlyBackground.fg_r, 0);
  EXPECT_TRUE(std::regex_match(onlyBackground.description(),
                               std::regex("<LHTTYLoggerColorProfile: 0x[0-9a-f]+ mask:3 ctxt:80 fg:0,0,0 "
                                          "bg:88,51,255 fgCode:\\(null\\) bgCode:1;44m>")))
      << onlyBackground.description();
}

// Indexes into the 256-colour palette start at terminal code 16, so code 196 is index 180. It is
// the same red as in the test above, where it gives "38;5;196". In Plain mode the index is 0.
TEST(LHTTYLoggerColorProfileTest, NearestPaletteColour) {
  struct Case {
    LHTTYColor color;
    LHTTYColorMode palette;
    std::size_t index;
  } cases[] = {
      {LHTTYColor::fromRGB(0, 0, 0), LHTTYColorMode::Palette16, 0},
      {LHTTYColor::fromRGB(214, 57, 30), LHTTYColorMode::Palette16, 1},
      {LHTTYColor::fromRGB(204, 121, 32), LHTTYColorMode::Palette16, 3},
      {LHTTYColor::fromRGB(255, 255, 255), LHTTYColorMode::Palette16, 15},
      {LHTTYColor::fromRGB(255, 61, 30), LHTTYColorMode::Palette256, 196 - 16},
      {LHTTYColor::fromRGB(255, 117, 29), LHTTYColorMode::Palette256, 202 - 16},
      {LHTTYColor::fromRGB(47, 49, 49), LHTTYColorMode::Palette256, 0},
      {LHTTYColor::fromRGB(240, 242, 242), LHTTYColorMode::Palette256, 255 - 16},
      {LHTTYColor::fromRGB(10, 10, 10), LHTTYColorMode::Plain, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(LHTTYLogger::codeIndexForColor(c.color, c.palette), c.index);

  // Start values that no component can have, so an output that was not written would show. The
  // null pointer for green must simply be skipped.
  double r = -1, b = -1;
  LHTTYLogger::getRed(&r, nullptr, &b, LHTTYColor{0.25, 0.5, 0.75});
  EXPECT_EQ(r, 0.25);
  EXPECT_EQ(b, 0.75);
}

}  // namespace
