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

 private:
  DateFormatter dateFormatter_;
};
