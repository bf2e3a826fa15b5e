/*
 * Groups friends into titled sections for an indexed list and keeps the list of recently picked
 * ones. A friend's pinyin, stored or transliterated from the name, decides its section: a letter A
 * to Z, or the symbol section when no letter comes out. Building puts recent picks first, then the
 * letters, then symbols; the index titles and the search work on that result. The recent list runs
 * oldest to newest, so its order must survive conversion to and from the stored array. Apart from
 * a transliterator kept per thread, the functions hold no state and work on their arguments.
 */
#include "share/ui/VVSocialFriendSections.h"

#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>
#include <memory>

#include "common/VVSocialUtils.h"

namespace {

// Han to pinyin, then accents dropped, so the first letter is plain ASCII.
std::string transliterated(const std::string& text) {
  // Created once per thread on first use. A failed creation is kept too, so that thread then gets
  // empty strings and names without stored pinyin land in the symbol section.
  thread_local std::unique_ptr<icu::Transliterator> transliterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Transliterator> made(
        icu::Transliterator::createInstance("Han-Latin; Latin-ASCII", UTRANS_FORWARD, status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  if (!transliterator) return {};
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  transliterator->transliterate(unicode);
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

icu::UnicodeString folded(std::string_view text) {
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.foldCase();
  return unicode;
}

}  // namespace

std::string VVSocialFriendSections::recentTitle() { return VVSocialUtils::localizedString("shareEdit_used", "常"); }

std::string VVSocialFriendSections::symbolTitle() { return VVSocialUtils::localizedString("shareEdit_C", "符"); }

std::string VVSocialFriendSections::groupingPinyin(const VODFriendEntity& item) {
  // Stored pinyin wins and is used as it stands, without the accent removal that names get.
  if (item.pinyin() && !item.pinyin()->empty()) return *item.pinyin();
  if (item.name()) return transliterated(*item.name());
  return {};
}

std::string VVSocialFriendSections::sectionKey(const VODFriendEntity& item) {
  const std::string pinyin = groupingPinyin(item);
  if (pinyin.empty()) return symbolTitle();
  // Looks at one byte only: "zhang" gives "Z", while "9" or the lead byte of a multi-byte
  // character falls outside A to Z and gives the symbol title.
  char first = pinyin.front();
  if (first >= 'a' && first <= 'z') first = static_cast<char>(first - 'a' + 'A');
  if (first < 'A' || first > 'Z') return symbolTitle();
  return std::string(1, first);
}

std::vector<VVSocialFriendSections::Section> VVSocialFriendSections::build(
    const VODFriendDictionary& friends, const std::vector<VODFriendEntityPtr>& recent) {
  std::map<std::string, Section> byKey;  // "A".."Z" sort before the symbol title's UTF-8 bytes
  for (const auto& [key, item] : friends) {
    if (!item) continue;
    const std::string title = sectionKey(*item);
    Section& section = byKey[title];
    section.title = title;
    section.friends.push_back(item);
  }
  std::vector<Section> sections;
  if (!recent.empty()) {
    Section shown{recentTitle(), {}};
    // Walks from the back because the newest pick is last. Null entries are skipped and don't use
    // up the limit.
    for (auto it = recent.rbegin(); it != recent.rend() && shown.friends.size() < kRecentShown; ++it) {
      if (*it) shown.friends.push_back(*it);
    }
    if (!shown.friends.empty()) sections.push_back(std::move(shown));
  }
  const std::string symbol = symbolTitle();
  for (auto& [title, section] : byKey) {
    if (title != symbol) sections.push_back(std::move(section));
  }
  // The loop above left this section unmoved, so it can still be moved here, to the end.
  if (const auto it = byKey.find(symbol); it != byKey.end() && !it->second.friends.empty()) {
    sections.push_back(std::move(it->second));
  }
  return sections;
}

std::vector<std::string> VVSocialFriendSections::indexTitles(const std::vector<Section>& sections) {
  std::vector<std::string> titles;
  titles.reserve(sections.size());
  for (const Section& section : sections) titles.push_back(section.title);
  return titles;
}

std::vector<VODFriendEntityPtr> VVSocialFriendSections::search(const std::vector<Section>& sections,
                                                               std::string_view text) {
  std::vector<VODFriendEntityPtr> found;
  const icu::UnicodeString wanted = folded(text);
  const std::string recent = recentTitle();
  for (std::size_t i = 0; i < sections.size(); ++i) {
    // Recent picks would otherwise be found twice when they also stand under their letter.
    if (i == 0 && sections[i].title == recent) continue;
    for (const auto& item : sections[i].friends) {
      // Matches anywhere in the name, ignoring case. An empty search text finds nothing, as ICU's
      // indexOf returns -1 for it.
      if (item->name() && folded(*item->name()).indexOf(wanted) >= 0) found.push_back(item);
    }
  }
  return found;
}

std::vector<VODFriendEntityPtr> VVSocialFriendSections::recentAfterPick(const std::vector<VODFriendEntityPtr>& recent,
                                                                        const VODFriendEntityPtr& picked) {
  std::vector<VODFriendEntityPtr> out;
  out.reserve(recent.size() + 1);
  for (const auto& item : recent) {
    // Drops the earlier entry so that a repeated pick moves to the end: picking a from [a, b, c]
    // gives [b, c, a]. Entries without a usid are never matched and stay.
    if (item && picked && item->usid() && item->usid() == picked->usid()) continue;
    out.push_back(item);
  }
  if (picked) out.push_back(picked);
  return out;
}

std::string VVSocialFriendSections::mentionText(const VODFriendEntity& picked) {
  return "@" + picked.linkName().value_or("");
}

std::vector<VODFriendEntityPtr> VVSocialFriendSections::friendsOf(const ns::Array& stored) {
  std::vector<VODFriendEntityPtr> out;
  for (const ns::Value& value : stored) {
    // Values that yield no friend entity are left out, so the result can be shorter than the
    // stored array.
    if (auto item = value.getObject<VODFriendEntity>()) out.push_back(std::move(item));
  }
  return out;
}

ns::Array VVSocialFriendSections::arrayOf(const std::vector<VODFriendEntityPtr>& friends) {
  ns::Array out;
  out.reserve(friends.size());
  for (const auto& item : friends) out.emplace_back(std::static_pointer_cast<ns::Object>(item));
  return out;
}
