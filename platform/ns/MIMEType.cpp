#include "ns/MIMEType.h"

#include <gio/gio.h>

#include <array>
#include <utility>

namespace ns {

namespace {

// Types GIO names only as an uncertain guess from the name alone.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kGuessedTypes{{
    {"htm", "text/html"},
    {"html", "text/html"},
    {"json", "application/json"},
    {"plist", "application/x-plist"},
}};

}  // namespace

std::optional<std::string> MIMETypeForFilenameExtension(std::string_view extension) {
  if (extension.empty()) return std::nullopt;
  std::string lower(extension);
  for (char& c : lower) c = g_ascii_tolower(c);
  for (const auto& [name, type] : kGuessedTypes) {
    if (name == lower) return std::string(type);
  }
  const std::string name = "file." + lower;
  gboolean uncertain = FALSE;
  gchar* type = g_content_type_guess(name.c_str(), nullptr, 0, &uncertain);
  if (!type) return std::nullopt;
  std::optional<std::string> result;
  if (!uncertain) {
    if (gchar* mime = g_content_type_get_mime_type(type)) {
      result = mime;
      g_free(mime);
    }
  }
  g_free(type);
  return result;
}

}  // namespace ns
