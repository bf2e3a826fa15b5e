#include "ns/MIMEType.h"

#include <gio/gio.h>

namespace ns {

std::optional<std::string> MIMETypeForFilenameExtension(std::string_view extension) {
  if (extension.empty()) return std::nullopt;
  const std::string name = "file." + std::string(extension);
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
