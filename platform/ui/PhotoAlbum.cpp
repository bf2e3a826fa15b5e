#include "ui/PhotoAlbum.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "cg/ImageProperties.h"
#include "cg/ImageSource.h"
#include "device/Device.h"
#include "ns/FileManager.h"
#include "ns/Format.h"
#include "ns/PathUtils.h"

namespace ui {

namespace {

// With the system's reason (no space left, no permission) as the underlying error, so that
// whoever tells the person can name it.
ns::Error albumError(long code, std::string_view description, std::optional<ns::Error> underlying = std::nullopt) {
  ns::Value info = ns::Value::dictionary({{ns::LocalizedDescriptionKey, std::string(description)}});
  if (underlying && *underlying) info.set(ns::UnderlyingErrorKey, ns::Value(std::make_shared<ns::Error>(*underlying)));
  return ns::Error(AssetsLibraryErrorDomain, code, std::move(info));
}

// The POSIX error under a file layer's error, or the error itself.
std::optional<ns::Error> posixReason(const ns::Error& error) {
  if (error.domain() == ns::POSIXErrorDomain) return error;
  return error.underlyingError();
}

std::string extensionForType(const std::string& type) {
  if (type == cg::UTTypeJPEG) return "JPG";
  if (type == cg::UTTypePNG) return "PNG";
  if (type == cg::UTTypeGIF) return "GIF";
  if (type == cg::UTTypeTIFF) return "TIF";
  if (type == cg::UTTypeJPEG2000) return "JP2";
  if (type == cg::UTTypeBMP) return "BMP";
  if (type == cg::UTTypeICO) return "ICO";
  return "IMG";
}

bool writeAll(int fd, const ns::Data& data) {
  std::size_t done = 0;
  while (done < data.length()) {
    const ssize_t n = ::write(fd, data.bytes() + done, data.length() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return ::fsync(fd) == 0;
}

}  // namespace

std::string PhotoAlbum::albumPath() {
  return ns::path::appendingPathComponent(device::Device::current()->rootPath(), "DCIM");
}

std::optional<ns::URL> PhotoAlbum::writeImageData(const ns::Data& data, ns::Error* error) {
  auto fail = [&](long code, std::string_view description,
                  std::optional<ns::Error> underlying = std::nullopt) -> std::optional<ns::URL> {
    if (error) *error = albumError(code, description, std::move(underlying));
    return std::nullopt;
  };
  constexpr const char* kCannotWrite = "The album cannot be written.";
  auto source = cg::ImageSource::createWithData(data);
  const std::optional<std::string> type = source ? source->type() : std::nullopt;
  if (!type || source->count() == 0) return fail(AssetsLibraryWriteInvalidDataError, "The image data is invalid.");

  const std::string folder = albumPath();
  // The album is the person's, not the application's: its folder keeps the usual desktop
  // mode rather than the private one of the device's other folders.
  ns::Error folderError;
  if (!ns::FileManager::defaultManager().createDirectoryAtPath(folder, true, &folderError, 0755)) {
    return fail(AssetsLibraryWriteFailedError, kCannotWrite, posixReason(folderError));
  }
  // The bytes go to a private file first and are linked under the first free name, so a
  // photo appears whole and two savers never take one name.
  std::string temporary = ns::path::appendingPathComponent(folder, ".saving-XXXXXX");
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return fail(AssetsLibraryWriteFailedError, kCannotWrite, ns::Error::posix(errno, folder));
  // A photo gets the usual mode of the files in a person's photo folder, as the folder does.
  const bool written = ::fchmod(fd, 0644) == 0 && writeAll(fd, data);
  int failure = written ? 0 : errno;
  ::close(fd);
  std::optional<std::string> saved;
  if (written) {
    const std::string extension = extensionForType(*type);
    for (int n = 1; n <= 99999 && !saved; ++n) {
      std::string candidate = ns::path::appendingPathComponent(folder, ns::format("IMG_%04d.%@", n, extension));
      if (::link(temporary.c_str(), candidate.c_str()) == 0) {
        saved = std::move(candidate);
      } else if (errno != EEXIST) {
        failure = errno;
        break;
      }
    }
  }
  ::unlink(temporary.c_str());
  if (!saved)
    return fail(AssetsLibraryWriteFailedError, kCannotWrite,
                failure > 0 ? std::optional<ns::Error>(ns::Error::posix(failure, folder)) : std::nullopt);
  return ns::URL::fileURLWithPath(*saved);
}

}  // namespace ui
