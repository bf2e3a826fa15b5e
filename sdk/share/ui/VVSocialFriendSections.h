#pragma once

// The friend picker's model: friends grouped in sections by the first letter of their pinyin,
// a section of up to five recently picked friends on top, the section index, search, and the
// recent list after a pick.
//
// A friend without a stored pinyin is grouped by its name transliterated from Han to Latin;
// whatever does not begin with a letter A-Z goes to the "符" section, after the letters, and
// grouping goes on with the next friend.
//
// Stateless; any thread.

#include <string>
#include <string_view>
#include <vector>

#include "ns/Value.h"
#include "share/core/VODFriendEntity.h"

class VVSocialFriendSections {
public:
  static constexpr std::size_t kRecentShown = 5;

  struct Section {
    std::string title;
    std::vector<VODFriendEntityPtr> friends;
  };

  // The section key of a friend: an upper-case letter "A"-"Z", or the symbol title.
  static std::string sectionKey(const VODFriendEntity& item);
  // The pinyin used for grouping: the stored one, else the name transliterated; "" when neither.
  static std::string groupingPinyin(const VODFriendEntity& item);

  // The sections in display order: the recent section first (the last five of `recent`, which
  // is oldest first, shown newest first), then the letters in order, then the symbol section.
  static std::vector<Section> build(const VODFriendDictionary& friends, const std::vector<VODFriendEntityPtr>& recent);
  // The index down the side: the recent title, the letters that have a section, the symbol title.
  static std::vector<std::string> indexTitles(const std::vector<Section>& sections);
  // Friends whose name contains the text, ignoring case, in section order (recent excluded).
  static std::vector<VODFriendEntityPtr> search(const std::vector<Section>& sections, std::string_view text);
  // The recent list (oldest first) after a pick: an earlier entry with the same usid is
  // removed, the pick is appended.
  static std::vector<VODFriendEntityPtr> recentAfterPick(const std::vector<VODFriendEntityPtr>& recent,
                                                         const VODFriendEntityPtr& picked);
  // The text handed to the delegate: "@" and the link name.
  static std::string mentionText(const VODFriendEntity& picked);

  // Stored recent lists hold friend objects; anything else in them is skipped.
  static std::vector<VODFriendEntityPtr> friendsOf(const ns::Array& stored);
  static ns::Array arrayOf(const std::vector<VODFriendEntityPtr>& friends);

  static std::string recentTitle();
  static std::string symbolTitle();
};
