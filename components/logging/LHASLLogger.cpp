#include "logging/LHASLLogger.h"

#include <syslog.h>

std::shared_ptr<LHASLLogger> LHASLLogger::sharedInstance() {
  // Never destroyed: its queue may still run while the process exits.
  static const auto* instance = new std::shared_ptr<LHASLLogger>(std::make_shared<LHASLLogger>(Token{}));
  return *instance;
}

LHASLLogger::LHASLLogger(Token) {
  // No identity of our own: the system log names the program.
  ::openlog(nullptr, 0, LOG_USER);
}

void LHASLLogger::setSink(Sink sink) {
  changeSetting([this, sink = std::move(sink)] { sink_ = sink; });
}

int LHASLLogger::systemLogLevelForFlag(int flag) {
  switch (flag) {
    case LHLogFlagError:
      return LOG_CRIT;
    case LHLogFlagWarn:
      return LOG_ERR;
    case LHLogFlagInfo:
      return LOG_WARNING;
    default:
      return LOG_NOTICE;
  }
}

void LHASLLogger::logMessage(const std::shared_ptr<const LHLogMessage>& logMessage) {
  LHLogText text = textForMessage(*logMessage);
  if (!text) return;
  const int level = systemLogLevelForFlag(logMessage->logFlag());
  if (sink_) {
    sink_(level, *text);
    return;
  }
  // "%s": percent signs in the text are not directives.
  ::syslog(level, "%s", text->c_str());
}
