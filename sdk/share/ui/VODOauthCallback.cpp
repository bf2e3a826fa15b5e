/*
 * Turns the query of an OAuth callback into account fields and writes them to the user manager. A
 * query first goes through fieldsOfQuery, which deciphers it when the "ud_get" field is there and
 * hands the resulting text to parseUrl; the caller then passes the dictionary to
 * saveOauthInfoObjects. Both parsing steps share forEachPair, which splits without decoding.
 */
#include "share/ui/VODOauthCallback.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "ns/Date.h"
#include "ns/StringUtils.h"
#include "share/core/VODUserManager.h"
#include "share/core/VVSocialCryptor.h"
#include "share/core/VVSocialUtils.h"

namespace {

struct Pair {
  std::string_view key;
  std::string_view value;
};

// Calls `each` with every "key=value" piece between "&" that has a "=".
template <class Each>
void forEachPair(std::string_view text, Each each) {
  // The last piece has no "&" after it: find gives npos, which min cuts to the text's size, and
  // start then passes that size and ends the loop. For "a=1&b", start goes 0, 4, 6, and "b" is
  // skipped for want of a "=".
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('&', start), text.size());
    const std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    // Only the first "=" splits, so "k=ab==" gives the value "ab==" and Base64 padding survives.
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    each(Pair{piece.substr(0, eq), piece.substr(eq + 1)});
  }
}

}  // namespace

ns::Dictionary VODOauthCallback::parseUrl(std::string_view text) {
  ns::Dictionary fields;
  forEachPair(text, [&](const Pair& pair) {
    auto key = ns::removingPercentEncoding(pair.key);
    auto value = ns::removingPercentEncoding(pair.value);
    if (!key || key->empty() || !value) return;
    fields.set(std::move(*key), ns::Value(std::move(*value)));
  });
  return fields;
}

std::optional<ns::Dictionary> VODOauthCallback::fieldsOfQuery(std::string_view query) {
  std::optional<std::string_view> enciphered;
  // The first "ud_get" wins, unlike in parseUrl, where a later key replaces an earlier one. The
  // key is compared as written, without percent-decoding.
  forEachPair(query, [&](const Pair& pair) {
    if (!enciphered && pair.key == kEncipheredField) enciphered = pair.value;
  });
  if (!enciphered) return parseUrl(query);
  // Base64's "+", "/" and "=" may come escaped in an address.
  const auto cipherText = ns::removingPercentEncoding(*enciphered);
  if (!cipherText || cipherText->empty()) return std::nullopt;
  const auto text = VVSocialCryptor::AES128Decrypt(*cipherText);
  if (!text) return std::nullopt;
  return parseUrl(*text);
}

void VODOauthCallback::saveOauthInfoObjects(const ns::Dictionary& fields, const std::string& platformName) {
  const std::string* token = fields["access_key"].getString();
  const std::string* uid = fields["uid"].getString();
  if (!token && !uid) return;
  const auto users = VODUserManager::shareInstance();
  // A local dictionary: a newly made account reaches the manager only through
  // setSnsAccountDictionary below.
  VVSocialAccountDictionary accounts = users->snsAccountDictionary();
  auto& account = accounts[platformName];
  if (!account) account = std::make_shared<VVSocialAccountEntity>(platformName);
  if (token) account->setAccessToken(*token);
  if (uid) account->setUsid(*uid);
  if (const std::string* expiresIn = fields["expires_in"].getString()) {
    // Whole seconds in 32 bits, as the service's clients keep them; a huge lifetime is
    // held at the last second 32 bits can tell rather than wrapping into the past.
    const double seconds = std::floor(ns::Date::now().timeIntervalSince1970()) + ns::intValue(*expiresIn);
    const double limit = std::numeric_limits<std::int32_t>::max();
    account->setExpirationDate(ns::Date::fromTimeIntervalSince1970(std::clamp(seconds, 0.0, limit)));
  } else if (token) {
    // With neither a new token nor "expires_in", the stored expiry stands, since it still belongs
    // to the stored token.
    account->setExpirationDate(std::nullopt);
  }
  VVSocialUtils::outLog("new snsAccount expiration is %@",
                        account->expirationDate() ? ns::Value(*account->expirationDate()) : ns::Value());
  users->setSnsAccountDictionary(accounts);
  // The friends read so far belonged to the previous account.
  users->forgetFriends(platformName);
}
