#include "analytics/VVStatCrash.h"

#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "analytics/VVStatInternal.h"
#include "analytics/VVStatUtility.h"
#include "ns/FileManager.h"
#include "ns/Format.h"
#include "ns/NotificationCenter.h"
#include "ns/PathUtils.h"
#include "ns/RunLoop.h"
#include "ns/StringUtils.h"

namespace {

constexpr int kSignals[] = {SIGABRT, SIGILL, SIGSEGV, SIGFPE, SIGBUS};
constexpr std::size_t kMaxJournal = 256 * 1024;
constexpr int kMaxFrames = 128;

// Set before any handler can run; read in signal context only.
char journalFile[4096];
char journalTemporary[4096 + 8];
struct sigaction previousActions[sizeof kSignals / sizeof kSignals[0]];
std::terminate_handler previousTerminate = nullptr;
std::atomic<bool> journalWritten{false};
std::atomic<bool> handling{false};
alignas(16) char alternateStack[64 * 1024];

const char* signalName(int sig) {
  switch (sig) {
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGTRAP:
      return "SIGTRAP";
    default:
      return "UNKNOWN";
  }
}

void writeText(int fd, const char* text) {
  std::size_t length = std::strlen(text);
  while (length > 0) {
    const ssize_t n = ::write(fd, text, length);
    if (n <= 0) return;
    text += n;
    length -= static_cast<std::size_t>(n);
  }
}

// The journal: the reason on the first line, then one frame per line. Async-signal-safe:
// open, write, rename and backtrace (primed at install, so it does not load anything).
void writeJournal(const char* reasonHead, const char* reasonTail) {
  if (journalWritten.exchange(true) || journalFile[0] == 0) return;
  const int fd = ::open(journalTemporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  writeText(fd, reasonHead);
  if (reasonTail) writeText(fd, reasonTail);
  writeText(fd, "\n");
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  ::backtrace_symbols_fd(frames, count, fd);
  ::fsync(fd);
  ::close(fd);
  ::rename(journalTemporary, journalFile);
}

void handleSignal(int sig, siginfo_t* info, void* context) {
  if (!handling.exchange(true)) {
    const char* name = signalName(sig);
    writeJournal("Application received signal ", name);
  }
  // Chain to whoever handled the signal before us, then die of it.
  for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
    if (kSignals[i] != sig) continue;
    const struct sigaction& previous = previousActions[i];
    if (previous.sa_flags & SA_SIGINFO) {
      if (previous.sa_sigaction) previous.sa_sigaction(sig, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler) {
      previous.sa_handler(sig);
    }
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(sig, &fallback, nullptr);
  ::raise(sig);
}

void handleTerminate() {
  // Not signal context: the exception can be looked at.
  std::string reason = "uncaught exception";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const ns::Exception& e) {
      reason = e.reason();
    } catch (const std::exception& e) {
      reason = e.what();
    } catch (...) {
      reason = "uncaught exception of an unknown type";
    }
  }
  handling.store(true);
  writeJournal(reason.c_str(), nullptr);
  if (previousTerminate) previousTerminate();
  std::abort();
}

std::string hexAddress(std::uintptr_t address) {
  return ns::format("0x%016llx", static_cast<unsigned long long>(address));
}

}  // namespace

void VVStatCrash::installHandlers(const std::string& path) {
  static std::once_flag once;
  std::call_once(once, [&path] {
    std::snprintf(journalFile, sizeof journalFile, "%s", path.c_str());
    std::snprintf(journalTemporary, sizeof journalTemporary, "%s.tmp", journalFile);
    // The first backtrace loads the unwinder; later ones allocate nothing.
    void* frames[4];
    ::backtrace(frames, 4);
    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    ::sigaltstack(&stack, nullptr);
    previousTerminate = std::set_terminate(&handleTerminate);
    for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
      struct sigaction action {};
      action.sa_sigaction = &handleSignal;
      action.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigemptyset(&action.sa_mask);
      ::sigaction(kSignals[i], &action, &previousActions[i]);
    }
  });
}

std::string VVStatCrash::journalPath() {
  return ns::path::appendingPathComponent(VVStatUtility::vuvedDirectory(), "crash.journal");
}

std::optional<ns::Exception> VVStatCrash::readJournal(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(kMaxJournal, '\0');
  std::size_t used = 0;
  while (used < text.size()) {
    const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(used);
  if (text.empty()) return std::nullopt;
  const auto lines = ns::componentsSeparatedByString(text, "\n");
  ns::Array frames;
  for (std::size_t i = 1; i < lines.size(); ++i)
    if (!lines[i].empty()) frames.emplace_back(lines[i]);
  const bool bySignal = lines[0].starts_with("Application received signal ");
  ns::Dictionary info;
  info.set("UncaughtExceptionHandlerSymbolsKey", ns::Value(std::move(frames)));
  info.set("UncaughtExceptionHandlerReplayedKey", true);
  return ns::Exception(bySignal ? "signalRaisedException" : "NSGenericException", lines[0], ns::Value(std::move(info)));
}

void VVStatCrash::replayJournal(const std::string& path) {
  auto exception = readJournal(path);
  ::unlink(path.c_str());
  if (!exception) return;
  ns::RunLoop::main().perform([exception = std::move(*exception)] {
    auto object = std::make_shared<ns::Exception>(exception);
    ns::NotificationCenter::defaultCenter().post("VVStatCrashCatch", object);
  });
}

ns::Dictionary VVStatCrash::mainImageInfo() {
  struct Found {
    bool done = false;
    std::uintptr_t header = 0;
    std::uintptr_t text = 0;
    std::string buildId;
  } found;
  ::dl_iterate_phdr(
      [](struct dl_phdr_info* image, std::size_t, void* data) -> int {
        auto& result = *static_cast<Found*>(data);
        // The main program comes first.
        for (int i = 0; i < image->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = image->dlpi_phdr[i];
          if (segment.p_type == PT_LOAD && segment.p_offset == 0 && !result.header)
            result.header = image->dlpi_addr + segment.p_vaddr;
          if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X) && !result.text)
            result.text = image->dlpi_addr + segment.p_vaddr;
          if (segment.p_type != PT_NOTE) continue;
          const auto* note = reinterpret_cast<const std::uint8_t*>(image->dlpi_addr + segment.p_vaddr);
          const auto* end = note + segment.p_memsz;
          while (note + sizeof(ElfW(Nhdr)) <= end) {
            const auto* header = reinterpret_cast<const ElfW(Nhdr)*>(note);
            const std::size_t nameSize = (header->n_namesz + 3) & ~3u;
            const std::size_t descSize = (header->n_descsz + 3) & ~3u;
            const auto* desc = note + sizeof(ElfW(Nhdr)) + nameSize;
            if (desc + header->n_descsz > end) break;
            if (header->n_type == NT_GNU_BUILD_ID && header->n_descsz >= 16) {
              for (std::size_t b = 0; b < 16; ++b) result.buildId += ns::format("%02X", desc[b]);
            }
            note = desc + descSize;
          }
        }
        result.done = true;
        return 1;
      },
      &found);
  ns::Dictionary info;
  if (!found.done || !found.header) return info;
  char executable[4096];
  const ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable - 1);
  info.set("image_name", length > 0 ? ns::path::lastPathComponent(std::string(executable, length)) : std::string());
  info.set("image_base_address", hexAddress(found.header));
  info.set("slide_address", hexAddress(found.text));
  if (found.buildId.size() == 32) {
    const std::string& id = found.buildId;
    info.set("binary_uuid", id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) +
                                "-" + id.substr(20));
  }
  const auto* elf = reinterpret_cast<const ElfW(Ehdr)*>(found.header);
  const char* cpu = "???";
  switch (elf->e_machine) {
    case EM_X86_64:
      cpu = "x86_64";
      break;
    case EM_AARCH64:
      cpu = "arm64";
      break;
    case EM_386:
      cpu = "i386";
      break;
    case EM_ARM:
      cpu = "arm-unknown";
      break;
    case EM_PPC:
    case EM_PPC64:
      cpu = "powerpc";
      break;
  }
  info.set("cpu_arch", cpu);
  return info;
}

void VVStatCrash::install() {
  VVStatInternal::setErrorSupportInfo(mainImageInfo());
  const std::string path = journalPath();
  replayJournal(path);
  installHandlers(path);
}
