#pragma once

#include <functional>
#include <string>

#include "logging/LHLogFormatter.h"
#include "ns/Date.h"

// The file logger's default layout: the local time as "yyyy/MM/dd HH:mm:ss:SSS", two
// blanks, the text.
class LHLogFileFormatterDefault : public LHLogFormatter {
public:
  using DateFormatter = std::function<std::string(const ns::Date&)>;

  LHLogFileFormatterDefault() : LHLogFileFormatterDefault(nullptr) {}
  // An empty function: the default date layout.
  explicit LHLogFileFormatterDefault(DateFormatter dateFormatter);

  LHLogText formatLogMessage(const LHLogMessage& logMessage) override;
  // The same line appended to `out`, sparing the file logger a string per message.
  void appendLogMessage(std::string& out, const LHLogMessage& logMessage) const;

private:
  DateFormatter dateFormatter_;
};
