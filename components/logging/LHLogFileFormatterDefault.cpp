/*
 * Builds a log line from timestamp, two spaces and message text; formatLogMessage() has
 * appendLogMessage() fill a fresh string, so both give the same text.
 */
#include "logging/LHLogFileFormatterDefault.h"

#include "logging/LHLogDateText.h"

LHLogFileFormatterDefault::LHLogFileFormatterDefault(DateFormatter dateFormatter)
    : dateFormatter_(std::move(dateFormatter)) {}

LHLogText LHLogFileFormatterDefault::formatLogMessage(const LHLogMessage& logMessage) {
  auto line = std::make_shared<std::string>();
  // The built-in date text takes 23 characters and the gap 2, so 26 spares a regrowth; a longer
  // custom date may still cause one.
  line->reserve(logMessage.logMsg().size() + 26);
  appendLogMessage(*line, logMessage);
  return line;
}

void LHLogFileFormatterDefault::appendLogMessage(std::string& out, const LHLogMessage& logMessage) const {
  if (dateFormatter_)
    out.append(dateFormatter_(logMessage.timestamp()));
  else
    LHAppendLogDateText(out, logMessage.timestamp(), '/');
  out.append("  ");
  out.append(logMessage.logMsg());
}
