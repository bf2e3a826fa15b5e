#pragma once

// Path text operations as the system's code uses them on file-system paths.
// They work on the text only (no file-system access), except where a function
// says it reads the home directory or the user database.
//
// Paths are UTF-8 text with "/" as the separator. A path that begins with "/"
// is absolute. These functions are thread-safe.

#include <string>
#include <string_view>
#include <vector>

namespace ns {

// The application's home directory (its container on the device: Documents,
// Library, tmp). The device layer sets it when the process becomes an application
// on a device; tests that need only the file layer set it to a scratch directory.
// Until it is set it is a folder of this process's own, "$TMPDIR/ns-home-<uid>-XXXXXX"
// ("/tmp" without TMPDIR), private to the user and removed when the process exits, so code
// that runs without a device never writes into the user's own home nor shares files with
// another process. Thread-safe.
std::string homeDirectory();
// Empty text returns to the environment's choice.
void setHomeDirectory(const std::string& path);
// "<home>/tmp" (created on first use when missing), with no trailing "/".
std::string temporaryDirectory();

}  // namespace ns

namespace ns::path {

// The path's components: "/" for the root of an absolute path, then one entry per
// non-empty component; a trailing "/" adds a final "/" entry, as the platform does.
std::vector<std::string> pathComponents(std::string_view path);
// Joins components; a leading "/" component makes an absolute path.
std::string pathWithComponents(const std::vector<std::string>& components);

// The last component ("" for "", "/" for "/"); a trailing "/" is ignored.
std::string lastPathComponent(std::string_view path);
// Everything before the last component: "/a/b" -> "/a", "/a" -> "/", "a" -> "".
std::string deletingLastPathComponent(std::string_view path);
// Joins with exactly one "/" between, removes repeated and trailing "/".
std::string appendingPathComponent(std::string_view path, std::string_view component);

// The extension of the last component without its dot ("" when there is none;
// a leading dot of a hidden file is not an extension).
std::string pathExtension(std::string_view path);
std::string deletingPathExtension(std::string_view path);
// Appends "." and the extension to the last component; "" for "" or "/" paths.
std::string appendingPathExtension(std::string_view path, std::string_view extension);

bool isAbsolutePath(std::string_view path);

// "~" and "~/..." become the home directory (ns::homeDirectory(), the application's
// container); "~user/..." becomes that user's home when the user exists. Anything
// else is returned unchanged.
std::string expandingTildeInPath(std::string_view path);

// Tilde expanded, "." components and repeated and trailing "/" removed, and for
// absolute paths ".." resolved against the text (never above "/"). Relative paths
// keep their leading ".." components. Symbolic links are not resolved.
std::string standardizingPath(std::string_view path);

// The path with every symbolic link resolved (realpath); the standardized path
// when the path does not exist.
std::string resolvingSymlinksInPath(std::string_view path);

}  // namespace ns::path
