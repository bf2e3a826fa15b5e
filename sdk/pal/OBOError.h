#pragma once

// The last error of the Pal SDK's login (OAuth) and of its share layer, kept process-wide for
// the application to read after a call answered NO. Main thread only, as the calls that set
// them.

#include <cstdint>
#include <optional>
#include <string>

class OBOError {
public:
  std::int64_t code = 0;
  std::optional<std::string> msg;

  static void setLastOAuthError(std::int64_t code, std::optional<std::string> msg);
  static void setLastPalApiError(std::int64_t code, std::optional<std::string> msg);
  // The message of the record; nullopt before the first set.
  static std::optional<std::string> getLastOAuthError();
  static std::optional<std::string> getLastPalApiError();
};
