// Names the logging code reads from outside: directory entries of the logs directory,
// source paths, and queue or thread labels shortened and padded by the queue formatter.
#include <cstddef>
#include <cstdint>
#include <string>

#include "logging/DispatchQueueLogFormatter.h"
#include "logging/LHLogFileManagerDefault.h"
#include "logging/LHLogMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t lengths = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  static LHLogFileManagerDefault manager(std::string("/nonexistent/logs"));
  (void)manager.isLogFile(text);

  const std::string path = text.c_str();  // up to the first NUL, as a C path would be
  if (auto name = LHFileBaseName(path.c_str())) {
    if (name->data() < path.data() || name->data() + name->size() > path.data() + path.size()) __builtin_trap();
  }

  DispatchQueueLogFormatter formatter;
  formatter.setMinQueueLength(lengths & 0x0F);
  formatter.setMaxQueueLength(lengths >> 4);
  formatter.setReplacementString(text, "com.apple.main-thread");
  LHLogMessage message(text, 15, 4, 0, path.c_str(), nullptr, 1);
  const std::string label = formatter.queueThreadLabelForLogMessage(message);
  if ((lengths >> 4) != 0 && label.size() > text.size() + 16) __builtin_trap();
  (void)formatter.formatLogMessage(message);
  return 0;
}
