// Loading file URLs: the file is read on a queue, a chunk at a time, as flow control allows.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "dispatch/Check.h"
#include "ns/MIMEType.h"
#include "ns/url/URLLoadState.h"

namespace ns::loading {

void Load::State::startFile() {
  DCHECK(Loader::shared().isCurrent());
  isFile = true;
  const URL& url = *request.url();
  const std::optional<std::string> path = url.path();
  if (!path) {
    finish(urlError(URLErrorFileDoesNotExist));
    return;
  }
  file = std::make_shared<FileReader>();
  file->path = *path;
  file->load = self.shared_from_this();
  // Only a regular file is read. The open runs on the loader's thread, and a FIFO's would
  // wait for a writer there, stalling every load of the process; a device would never end.
  file->fd = ::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (file->fd < 0) {
    finish(urlError(errno == EACCES ? URLErrorNoPermissionsToReadFile : URLErrorFileDoesNotExist));
    return;
  }
  // What was opened is what is read: its facts come from the descriptor.
  struct stat st {};
  if (::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    finish(urlError(S_ISDIR(st.st_mode) ? URLErrorFileIsDirectory : URLErrorCannotOpenFile));
    return;
  }
  auto plain = std::make_shared<URLResponse>(
      url, MIMETypeForFilenameExtension(url.pathExtension()).value_or("application/octet-stream"),
      static_cast<std::int64_t>(st.st_size), std::nullopt);
  askResponse(plain, false);
}

void Load::State::fileChunk(Data data, bool atEnd, const Error& error) {
  DCHECK(Loader::shared().isCurrent());
  if (phase != Phase::Delivering) return;
  if (error) {
    finish(error);
    return;
  }
  if (atEnd) {
    finish(Error());
    return;
  }
  deliver(std::move(data));
  if (phase != Phase::Delivering) return;
  if (outstanding.load() >= kHighWater) {
    flowHeld = true;
    return;
  }
  file->readNext();
}

}  // namespace ns::loading
