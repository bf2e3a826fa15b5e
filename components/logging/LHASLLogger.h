#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "logging/LHAbstractLogger.h"

// Hands each message to the system log (syslog(3)) at a level that follows its flag:
// error 2 (critical), warning 3 (error), info 4 (warning), anything else 5 (notice).
class LHASLLogger : public LHAbstractLogger {
public:
  // Where lines go: the level and the text. The default writes to syslog(3).
  using Sink = std::function<void(int level, const std::string& text)>;

  // The one system-log logger; it opens the system-log connection once, for the process.
  static std::shared_ptr<LHASLLogger> sharedInstance();

  // Replaces the destination (an empty function restores syslog); ordered like the other
  // settings, so it applies to messages logged after it returns.
  void setSink(Sink sink);

  static int systemLogLevelForFlag(int flag);

  void logMessage(const std::shared_ptr<const LHLogMessage>& logMessage) override;
  std::optional<std::string> loggerName() override { return std::string("log.hub.aslLogger"); }

private:
  // Only sharedInstance makes one: the tag's constructor is the logger's alone, so neither
  // `{}` nor a value of another type converting to it stands for it.
  class Token {
    friend class LHASLLogger;
    explicit Token() = default;
  };

public:
  explicit LHASLLogger(Token);

private:
  Sink sink_;
};
