#pragma once

// Where the analytics SDK keeps its files: the record store's cache file and the SDK
// folder ".vuved" with one file per envelope, "<ms since 1970>_envelope.log", all in the
// application's Caches folder.
//
// The creation time of an envelope file is the number in its name: file systems here do
// not all record a birth time, and the name is what the envelope builder wrote. A file
// whose name carries no such number falls back to its file-system creation date.
//
// Thread-safety: every operation may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ns/Data.h"
#include "ns/Date.h"

class VVStatUtility {
public:
  static std::string cacheDirectory();
  // Created when missing.
  static std::string vuvedDirectory();
  static std::string exchangeIdentityPath();
  // "." + bundle id + "_vuvedCache.plist" (and the two unused siblings) in Caches.
  static std::string cacheFilePath();
  static std::string bgCacheFilePath();
  static std::string envelopeFilePath();
  // The SDK folder joined with ts + "_envelope.log".
  static std::string generateEnvelopeFileNameWithTS(const std::string& ts);
  // The entries of the SDK folder whose names end with "_envelope.log".
  static std::vector<std::string> envelopeFiles();
  // The entries of a folder (not recursive, hidden ones skipped) as full paths.
  static std::vector<std::string> itemsInAbsDir(const std::string& directory);
  // Oldest first.
  static void sortFileWithCreatedTime(std::vector<std::string>& paths);
  static bool isExistAtPath(const std::string& path);

  // Writes the bytes under a new name only: a hidden temporary file beside it, flushed, then
  // linked to the path, which fails (false) when anything exists there. Readers never see a
  // partial file, and no file is ever replaced.
  [[nodiscard]] static bool saveData(const ns::Data& bytes, const std::string& path);
  // Deletes the file when it exists; errors are ignored.
  static void removeFile(const std::string& path);

  // AES-128 in CBC mode with PKCS #7 padding, the 16 key bytes and the fixed vector
  // 0e040b0211060d13050a010f0903124c; nullopt when the cipher reports an error.
  static std::optional<ns::Data> AES128EncryptData(const ns::Data& bytes, const std::uint8_t* key);
  static std::optional<ns::Data> AES128DecryptData(const ns::Data& bytes, const std::uint8_t* key);

  // When the envelope file was made; nullopt when it does not exist.
  static std::optional<ns::Date> envelopeCreationDate(const std::string& path);

private:
  VVStatUtility() = delete;
};
