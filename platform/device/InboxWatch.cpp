/*
 * Tells a running application that something landed in its inbox, using inotify on that folder.
 * The folder is made first because inotify can only watch an existing path. The callback carries
 * no URL, and entries already there before the watch began raise no event, so the receiver has to
 * read the inbox itself.
 */
#include "device/InboxWatch.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "device/Device.h"
#include "ns/FileManager.h"

namespace device {

std::unique_ptr<InboxWatch> InboxWatch::start(const Device& device, const std::string& bundleIdentifier,
                                              std::function<void()> arrived, ns::Error* error) {
  auto fail = [&](const std::string& what, int code) {
    ns::setError(error, ns::Error::withDescription(ns::POSIXErrorDomain, code, what));
    return nullptr;
  };
  // The identifier becomes one path component: ".." would name the device root instead of an
  // inbox.
  if (bundleIdentifier.empty() || bundleIdentifier.find('/') != std::string::npos || bundleIdentifier == "." ||
      bundleIdentifier == "..") {
    return fail("not a bundle identifier: " + bundleIdentifier, EINVAL);
  }
  const std::string inbox = device.inboxPath(bundleIdentifier);
  if (!ns::FileManager::defaultManager().createDirectoryAtPath(inbox, true)) {
    return fail("cannot make the inbox " + inbox, errno ? errno : EIO);
  }
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return fail(std::string("inotify: ") + std::strerror(errno), errno);
  // Entries arrive by rename (writeFileAtomically); a plain write is closed after writing.
  if (::inotify_add_watch(fd, inbox.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    // Saved first, since close() may overwrite errno.
    const int code = errno;
    ::close(fd);
    return fail("cannot watch " + inbox + ": " + std::strerror(code), code);
  }
  int sourceError = 0;
  auto source = dispatch::Source::read(fd, dispatch::Queue::serial("device.inbox." + bundleIdentifier), &sourceError);
  if (!source) {
    ::close(fd);
    return fail("cannot watch " + inbox + ": " + std::strerror(sourceError), sourceError);
  }
  source.setEventHandler([fd, arrived = std::move(arrived)] {
    // Drain every pending event; one callback covers them all.
    alignas(inotify_event) char buffer[4096];
    // The descriptor is non-blocking, so read() fails once the queue is empty and ends the loop; a
    // wakeup without events calls nothing.
    bool any = false;
    while (::read(fd, buffer, sizeof buffer) > 0) any = true;
    if (any) arrived();
  });
  // From here the descriptor belongs to the source: cancelling it, as the destructor does, leads
  // to the close.
  source.setCancelHandler([fd] { ::close(fd); });
  source.resume();
  return std::unique_ptr<InboxWatch>(new InboxWatch(std::move(source)));
}

InboxWatch::~InboxWatch() { source_.cancel(); }

}  // namespace device
