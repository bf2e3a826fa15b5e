/*
 * Picks one of three fixed translations for a system text. The main bundle's first preferred
 * localisation is reduced to a script, which chooses the column, while the enum value chooses the
 * row; the language is looked up anew on each call.
 */
#include "ui/SystemText.h"

#include "ns/Bundle.h"

namespace ui {

namespace {

enum class Script { English, Simplified, Traditional };

Script scriptOf(const std::string& tag) {
  // Compares only the part before the first separator: "zh-TW" gives "zh" and goes on to
  // Traditional, "zh-Hans" ends as Simplified, "fr-CA" is English.
  if (tag.substr(0, tag.find_first_of("-_")) != "zh") return Script::English;
  for (const char* traditional : {"Hant", "TW", "HK", "MO"})
    if (tag.find(traditional) != std::string::npos) return Script::Traditional;
  return Script::Simplified;
}

Script applicationScript() {
  const auto bundle = ns::Bundle::mainBundle();
  if (!bundle) return Script::English;
  const auto preferred = bundle->preferredLocalizations();
  return preferred.empty() ? Script::English : scriptOf(preferred.front());
}

}  // namespace

std::string localizedSystemText(SystemText text) {
  struct Row {
    const char* english;
    const char* simplified;
    const char* traditional;
  };
  // Indexed by the value of SystemText, so the rows must keep the enum's order and a new value
  // needs its row here.
  static constexpr Row kRows[] = {
      {"Photos", "照片", "照片"},
      {"No Photos", "没有照片", "沒有照片"},
      {"Cancel", "取消", "取消"},
      {"Back", "返回", "返回"},
  };
  const Row& row = kRows[static_cast<int>(text)];
  switch (applicationScript()) {
    case Script::Simplified:
      return row.simplified;
    case Script::Traditional:
      return row.traditional;
    default:
      return row.english;
  }
}

}  // namespace ui
