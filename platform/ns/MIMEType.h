#pragma once

// The MIME type that the system's type database (shared-mime-info, through GIO) names for
// a file name extension ("png" -> "image/png"); nullopt for an extension it does not know.
// Thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace ns {

std::optional<std::string> MIMETypeForFilenameExtension(std::string_view extension);

}  // namespace ns
