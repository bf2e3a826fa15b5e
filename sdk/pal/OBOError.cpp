/*
 * Keeps two separate process-wide error records, each reached through its own accessor by one
 * setter and one getter. A record stays null until its first set.
 */
#include "pal/OBOError.h"

#include <memory>

#include "dispatch/MainThreadChecker.h"

namespace {

// Made on first use, never destroyed (read from the main thread only).
OBOError*& oauthError() {
  static OBOError* record = nullptr;
  return record;
}

OBOError*& palApiError() {
  static OBOError* record = nullptr;
  return record;
}

// Allocates the record once and afterwards overwrites both fields. A nullopt msg therefore erases
// the earlier message, and the getter then answers as it did before the first set.
void set(OBOError*& record, std::int64_t code, std::optional<std::string> msg) {
  if (!record) record = new OBOError();
  record->code = code;
  record->msg = std::move(msg);
}

}  // namespace

void OBOError::setLastOAuthError(std::int64_t code, std::optional<std::string> msg) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  set(oauthError(), code, std::move(msg));
}

void OBOError::setLastPalApiError(std::int64_t code, std::optional<std::string> msg) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  set(palApiError(), code, std::move(msg));
}

std::optional<std::string> OBOError::getLastOAuthError() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  return oauthError() ? oauthError()->msg : std::nullopt;
}

std::optional<std::string> OBOError::getLastPalApiError() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  return palApiError() ? palApiError()->msg : std::nullopt;
}
