#include "logging/LHLogFileFormatterDefault.h"

#include "logging/LHLogDateText.h"

LHLogFileFormatterDefault::LHLogFileFormatterDefault(DateFormatter dateFormatter)
    : dateFormatter_(dateFormatter ? std::move(dateFormatter)
                                   : DateFormatter([](const ns::Date& date) { return LHLogDateText(date, '/'); })) {}

LHLogText LHLogFileFormatterDefault::formatLogMessage(const LHLogMessage& logMessage) {
  std::string line = dateFormatter_(logMessage.timestamp());
  line.append("  ");
  line.append(logMessage.logMsg());
  return std::make_shared<const std::string>(std::move(line));
}
