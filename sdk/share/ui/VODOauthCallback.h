#pragma once

// Reads the account fields ("uid", "access_key", "expires_in") out of the query of the OAuth
// page's callback address, plain or in the enciphered form "ud_get=<cipher text>".
//
// Stateless apart from the share SDK's cipher key; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "ns/Value.h"

class VODOauthCallback {
public:
  static constexpr std::string_view kEncipheredField = "ud_get";

  // "key=value" pairs separated by "&", each key and value percent-decoded (a "+" stays a
  // "+"). Pairs without "=", with an empty key or with escapes that do not decode to UTF-8
  // are skipped; a later key replaces an earlier one.
  static ns::Dictionary parseUrl(std::string_view text);
  // The fields of a callback query: the deciphered pairs when the query carries a
  // "ud_get" field, else the query's own pairs. nullopt when the "ud_get" value does not
  // decipher, so a damaged callback reads as no fields at all.
  static std::optional<ns::Dictionary> fieldsOfQuery(std::string_view query);

  // Stores a callback's fields as the platform's account in the user manager: "access_key"
  // and "uid" replace the stored values only when the callback carries them, so a partial
  // callback never clears a token or a user id; "expires_in" sets the expiry that many
  // seconds from now (whole seconds), and a new token without one has none; the platform's
  // friend lists of the previous account are forgotten. Fields with neither a token nor a
  // user id store nothing. Main thread.
  static void saveOauthInfoObjects(const ns::Dictionary& fields, const std::string& platformName);
};
