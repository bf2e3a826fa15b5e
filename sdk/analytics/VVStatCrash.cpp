#include "analytics/VVStatCrash.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "analytics/VVANUtil.h"
#include "analytics/VVStatConfig.h"
#include "analytics/VVStatLog.h"
#include "analytics/VVStatSession.h"
#include "analytics/VVStatUtility.h"
#include "dispatch/PlatformThread.h"
#include "dispatch/Uncaught.h"
#include "ns/ConsoleLog.h"
#include "ns/Exception.h"
#include "ns/FileManager.h"
#include "ns/Format.h"
#include "ns/PathUtils.h"
#include "ns/RunLoop.h"
#include "ns/StringUtils.h"

namespace {

constexpr int kSignals[] = {SIGABRT, SIGILL, SIGSEGV, SIGFPE, SIGBUS};
constexpr std::size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
// A caller's frame lies above its callee's, and no frame of ours is this large.
constexpr std::uintptr_t kMaxFrameSize = 1 << 20;
constexpr std::size_t kMaxJournalSize = 64 * 1024 * 1024;

// Set once at install, before any handler can run; read in signal context only.
struct sigaction previousActions[kSignalCount];
int probeRead = -1;
int probeWrite = -1;
// The main executable's code: built with frame pointers, unlike the system's libraries.
std::uintptr_t ownCodeStart = 0;
std::uintptr_t ownCodeEnd = 0;
dispatch::UncaughtExceptionHandler previousUncaught = nullptr;

std::atomic<bool> recording{false};
// The first crash writes; any other thread that crashes meanwhile waits for it.
std::atomic<bool> handling{false};
std::atomic<bool> written{false};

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
      return nullptr;
  }
}

// Reads one word of this process's memory without touching it: the kernel copies it into a
// pipe, and an address that is not mapped fails the write with EFAULT instead of faulting.
// Raw system calls, so that no sanitizer looks at the address either.
bool readWord(std::uintptr_t address, std::uintptr_t& value) noexcept {
  if (probeWrite < 0 || address % sizeof(std::uintptr_t) != 0) return false;
  if (::syscall(SYS_write, probeWrite, address, sizeof value) != static_cast<long>(sizeof value)) return false;
  return ::syscall(SYS_read, probeRead, &value, sizeof value) == static_cast<long>(sizeof value);
}

// The return addresses of the frame-pointer chain from fp, after pc when it is known.
// Async-signal-safe: reads through readWord only.
std::size_t walkStack(std::uintptr_t pc, std::uintptr_t fp, std::uintptr_t* frames, std::size_t max) noexcept {
  std::size_t count = 0;
  if (pc && count < max) frames[count++] = pc;
  while (fp && count < max) {
    // Both x86-64 and AArch64 keep {caller's frame pointer, return address} at the frame pointer.
    std::uintptr_t next = 0;
    std::uintptr_t ret = 0;
    if (!readWord(fp, next) || !readWord(fp + sizeof(std::uintptr_t), ret) || ret == 0) break;
    frames[count++] = ret;
    if (next <= fp || next - fp > kMaxFrameSize) break;
    fp = next;
  }
  return count;
}

struct Unwinding {
  std::uintptr_t pc;
  std::uintptr_t* frames;
  std::size_t max;
  std::size_t count = 0;
  bool reached = false;
};

_Unwind_Reason_Code collectFrame(struct _Unwind_Context* context, void* data) {
  auto& unwinding = *static_cast<Unwinding*>(data);
  int beforeInstruction = 0;
  const auto ip = static_cast<std::uintptr_t>(_Unwind_GetIPInfo(context, &beforeInstruction));
  // The handler's own frames and the signal trampoline come first.
  if (!unwinding.reached && ip != unwinding.pc) return _URC_NO_REASON;
  unwinding.reached = true;
  if (ip == 0 || unwinding.count >= unwinding.max) return _URC_END_OF_STACK;
  unwinding.frames[unwinding.count++] = ip;
  return _URC_NO_REASON;
}

// A signal inside a library built without frame pointers (abort, memcpy) leaves no chain to
// walk from there, so the frames come from the unwinder's tables instead. That is safe in a
// signal handler on this C library: the unwinder is linked in (nothing is loaded, unlike
// backtrace()'s first call), allocates nothing, and its table search takes only the loader's
// lock, which is recursive (a crash inside the loader re-enters it) and which another thread
// holds only briefly; its lock on frames registered at run time is skipped while nothing
// registers any, as nothing in this process does. Crashes in our own code use the frame
// pointers alone.
std::size_t unwindFromSignal(std::uintptr_t pc, std::uintptr_t* frames, std::size_t max) noexcept {
  Unwinding unwinding{pc, frames, max};
  _Unwind_Backtrace(&collectFrame, &unwinding);
  return unwinding.reached ? unwinding.count : 0;
}

void recordCrash(int sig, const char* reason, std::size_t reasonLength, std::uintptr_t pc, std::uintptr_t fp) noexcept {
  if (handling.exchange(true)) {
    // Another thread is writing the crash: let it finish before this one ends the process.
    for (int wait = 0; wait < 2000 && !written.load(); ++wait) {
      const timespec millisecond{0, 1000000};
      ::nanosleep(&millisecond, nullptr);
    }
    return;
  }
  if (recording.load()) {
    std::uintptr_t frames[VVStatJournal::kMaxFrames];
    std::size_t count = 0;
    if (pc && (pc < ownCodeStart || pc >= ownCodeEnd)) count = unwindFromSignal(pc, frames, VVStatJournal::kMaxFrames);
    if (count == 0) count = walkStack(pc, fp, frames, VVStatJournal::kMaxFrames);
    VVStatJournal::writeCrash(sig, reason, reasonLength, frames, count);
  }
  written.store(true);
}

void handleSignal(int sig, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  std::uintptr_t pc = 0;
  std::uintptr_t fp = 0;
  if (const auto* uc = static_cast<const ucontext_t*>(context)) {
#if defined(__x86_64__)
    pc = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
    fp = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]);
#elif defined(__aarch64__)
    pc = static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
    fp = static_cast<std::uintptr_t>(uc->uc_mcontext.regs[29]);
#endif
  }
  recordCrash(sig, nullptr, 0, pc, fp);
  // Chain to whoever handled the signal before (a sanitizer reports it), then die of it.
  for (std::size_t i = 0; i < kSignalCount; ++i) {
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
  errno = savedErrno;
}

// "<type>: <message>": an ns::Exception's name and reason, else the C++ type and what().
std::string describe(const std::exception_ptr& exception) {
  std::string type = "unknown exception";
  std::string message;
  try {
    std::rethrow_exception(exception);
  } catch (const ns::Exception& e) {
    return e.name() + ": " + e.reason();
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  try {
    std::rethrow_exception(exception);
  } catch (...) {
    if (const std::type_info* info = abi::__cxa_current_exception_type()) {
      int status = 0;
      char* demangled = abi::__cxa_demangle(info->name(), nullptr, nullptr, &status);
      type = status == 0 && demangled ? demangled : info->name();
      std::free(demangled);
    }
  }
  return message.empty() ? type : type + ": " + message;
}

void handleUncaught(const std::exception_ptr& exception) {
  if (exception) {
    const std::string reason = describe(exception);
    recordCrash(0, reason.data(), reason.size(), 0, reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
  }
  if (previousUncaught) previousUncaught(exception);
}

std::string hexAddress(std::uintptr_t address) {
  return ns::format("0x%016llx", static_cast<unsigned long long>(address));
}

// The session of the store as it stands, for the journal.
VVStatJournalSession currentSession() {
  const VVStatSession& session = VVStatSession::sharedInstance();
  return VVStatJournalSession{VVStatInternal::sharedInstance().sessionID(), session.lastLaunchTime(),
                              session.sessionStatus() == 1, VVANUtil::appVersionString()};
}

}  // namespace

void VVStatCrash::openJournal() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string directory = VVStatUtility::vuvedDirectory();
    const std::vector<std::string> leftovers = VVStatJournal::leftovers(directory);
    if (!VVStatJournal::shared().open(directory, mainImageInfo(), currentSession()))
      ns::log("VVLOG: the journal cannot be opened in %@: records are kept in memory only", directory);
    // Ahead of the first session's begin, which the start queues after this.
    if (!leftovers.empty()) ns::RunLoop::main().perform([leftovers] { recover(leftovers); });
  });
}

void VVStatCrash::install() {
  static std::once_flag once;
  std::call_once(once, [] {
    int probe[2];
    if (::pipe2(probe, O_NONBLOCK | O_CLOEXEC) == 0) {
      probeRead = probe[0];
      probeWrite = probe[1];
    }
    ::dl_iterate_phdr(
        [](struct dl_phdr_info* image, std::size_t, void*) -> int {
          for (int i = 0; i < image->dlpi_phnum; ++i) {
            const ElfW(Phdr)& segment = image->dlpi_phdr[i];
            if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_X)) continue;
            const std::uintptr_t start = image->dlpi_addr + segment.p_vaddr;
            if (!ownCodeStart || start < ownCodeStart) ownCodeStart = start;
            ownCodeEnd = std::max<std::uintptr_t>(ownCodeEnd, start + segment.p_memsz);
          }
          return 1;  // the main program comes first
        },
        nullptr);
    // The unwinder sets up its table search on first use: not in a signal handler.
    std::uintptr_t primed[4];
    unwindFromSignal(0, primed, 4);
    dispatch::ensureAlternateSignalStack();
    ns::RunLoop::main().perform([] { dispatch::ensureAlternateSignalStack(); });
    previousUncaught = dispatch::getUncaughtExceptionHandler();
    dispatch::setUncaughtExceptionHandler(&handleUncaught);
    for (std::size_t i = 0; i < kSignalCount; ++i) {
      struct sigaction action {};
      action.sa_sigaction = &handleSignal;
      action.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigemptyset(&action.sa_mask);
      ::sigaction(kSignals[i], &action, &previousActions[i]);
    }
  });
}

void VVStatCrash::setRecording(bool on) { recording.store(on); }

std::string VVStatCrash::reasonOf(const VVStatJournalCrash& crash) {
  if (crash.signal == 0) return crash.reason;
  const char* name = signalName(crash.signal);
  return ns::format("Application received signal %@", name ? std::string(name) : ns::format("%d", crash.signal));
}

std::string VVStatCrash::frameText(std::size_t index, std::uint64_t address,
                                   const std::vector<VVStatJournalImage>& images) {
  const VVStatJournalImage* image = nullptr;
  for (const auto& candidate : images)
    if (address >= candidate.base && address < candidate.end) image = &candidate;
  char line[512];
  if (image) {
    std::snprintf(line, sizeof line, "%-4zu%-31s 0x%016llx %s + %llu", index, image->name.c_str(),
                  static_cast<unsigned long long>(address), image->name.c_str(),
                  static_cast<unsigned long long>(address - image->base));
  } else {
    std::snprintf(line, sizeof line, "%-4zu%-31s 0x%016llx", index, "???", static_cast<unsigned long long>(address));
  }
  return line;
}

VVStatInternal::CacheContents VVStatCrash::recordsOf(const VVStatJournalContents& journal, bool recordsAbsorbed) {
  VVStatInternal::CacheContents contents;
  if (!recordsAbsorbed) {
    for (const auto& record : journal.records) {
      if (auto terminate = std::dynamic_pointer_cast<VVANTerminate>(record))
        contents.terminates.push_back(std::move(terminate));
      else if (auto event = std::dynamic_pointer_cast<VVANEvent>(record))
        contents.events.push_back(std::move(event));
      else if (auto ekv = std::dynamic_pointer_cast<VVANEkv>(record))
        contents.ekv.push_back(std::move(ekv));
      else if (auto error = std::dynamic_pointer_cast<VVANError>(record))
        contents.errors.push_back(std::move(error));
    }
  }
  if (!journal.crash) return contents;
  const VVStatJournalCrash& crash = *journal.crash;
  if (journal.process.empty()) {
    VVStatLog("Read binary image info failed!");
    return contents;
  }
  const std::optional<std::string> sessionId =
      journal.session ? std::optional<std::string>(journal.session->id) : std::nullopt;
  // The session the crash cut short ends at the crash.
  if (journal.session && journal.session->open) {
    const double length = std::max(0.0, crash.time - journal.session->launchTime);
    auto terminate = std::make_shared<VVANTerminate>(length > 7200 ? 3600 : length);
    terminate->session_id = sessionId;
    terminate->stampAt(crash.time);
    terminate->pageViews = journal.pageViews;
    contents.terminates.push_back(std::move(terminate));
  }
  ns::Array frames;
  for (std::size_t i = 0; i < crash.frames.size(); ++i)
    frames.emplace_back(frameText(i, crash.frames[i], journal.images));
  auto error = std::make_shared<VVANError>();
  error->session_id = sessionId;
  error->stampAt(crash.time);
  error->context =
      VVStatInternal::crashContext(VVStatInternal::crashText(reasonOf(crash), ns::Value(), frames), journal.process);
  contents.errors.push_back(std::move(error));
  return contents;
}

void VVStatCrash::recover(const std::vector<std::string>& journalPaths) {
  VVStatInternal& store = VVStatInternal::sharedInstance();
  for (const std::string& path : journalPaths) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    // Another launch may be recovering it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    std::string bytes;
    char chunk[65536];
    for (ssize_t n; bytes.size() < kMaxJournalSize && (n = ::read(fd, chunk, sizeof chunk)) > 0;)
      bytes.append(chunk, static_cast<std::size_t>(n));
    const VVStatJournalContents journal = VVStatJournal::read(ns::Data::fromString(bytes));
    const std::string name = ns::path::lastPathComponent(path);
    if (!journal.damage.empty())
      ns::log("VVLOG: the journal %@ is damaged (%@); what precedes the damage is kept", name,
              ns::componentsJoinedByString(journal.damage, "; "));
    if (journal.token.empty()) {
      // Not one of ours, or cut before its first entry: kept for whoever looks into it.
      ns::log("VVLOG: %@ is not a journal; kept as %@.damaged", name, name);
      ::rename(path.c_str(), (path + ".damaged").c_str());
      ::close(fd);
      continue;
    }
    const std::string absorbed = store.absorbedJournal();
    VVStatInternal::CacheContents records;
    if (absorbed != VVStatInternal::absorbedAllToken(journal.token))
      records = recordsOf(journal, absorbed == journal.token);
    if (!records.terminates.empty() || !records.events.empty() || !records.ekv.empty() || !records.errors.empty()) {
      // Its crash records belong to the version it ran.
      const std::optional<std::string> version =
          journal.session ? std::optional<std::string>(journal.session->appVersion) : std::nullopt;
      if (!store.absorbRecovered(std::move(records), version, journal.token)) {
        // Not saved: the journal stays for the next launch.
        ::close(fd);
        continue;
      }
    }
    ::unlink(path.c_str());
    ::close(fd);
  }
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
