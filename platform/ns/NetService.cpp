/*
 * Publishes a service over DNS-SD through library functions looked up at run time, and converts
 * TXT records between dictionaries and wire bytes. publish() hands the request to the library,
 * stores the Registration, and has watch() attach its socket to the run loop's GLib context. When
 * the socket wakes the loop, processResult reads the reply and calls registered(), which tells the
 * delegate; failures go through notifyFailure(). A non-null registration_ is what makes a service
 * count as publishing. The mutex guards name_ and txt_ alone, so the other state relies on calls
 * staying on one thread.
 */
#include "ns/NetService.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <dns_sd.h>
#include <glib-unix.h>
#include <glib.h>

#include <string>

#include "dispatch/Mutex.h"
#include "ns/ConsoleLog.h"
#include "ns/Format.h"
#include "ns/Loggable.h"

namespace ns {

namespace {

// The publishing interface, loaded on the first publish: a program that never publishes does
// not map the library nor what it brings (the message-bus client and its own dependencies).
struct DNSSDFunctions {
  decltype(&DNSServiceRegister) registerService;
  decltype(&DNSServiceProcessResult) processResult;
  decltype(&DNSServiceRefDeallocate) refDeallocate;
  decltype(&DNSServiceRefSockFD) refSockFD;
  decltype(&DNSServiceUpdateRecord) updateRecord;
};

// The cast target is deduced from the field passed in, so each pointer gets the type the header
// declares for that function.
template <typename Function>
bool dnssdSymbol(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

// None when the library or one of its functions is missing. Loaded once and never unloaded:
// registrations call into it until they end.
const DNSSDFunctions* dnssd() {
  // The initializer runs once even when threads race here, and a null result is kept too, so a
  // failed load is not tried again.
  static const DNSSDFunctions* const loaded = []() -> const DNSSDFunctions* {
    // Said once, in the log: every publish of the process then reports it did not publish.
    const auto unusable = [] {
      const char* why = dlerror();
      logLine(loggableText(std::string("NetService: service publishing is unavailable: ") +
                           (why ? why : "libdns_sd.so.1 lacks a function")));
    };
    // RTLD_NOW makes unresolved symbols fail here rather than at a later call; RTLD_LOCAL keeps
    // the library's symbols from resolving those of others.
    void* library = dlopen("libdns_sd.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      unusable();
      return nullptr;
    }
    static DNSSDFunctions functions;
    // The chain stops at the first missing name, so dlerror() still describes that one.
    if (!dnssdSymbol(library, "DNSServiceRegister", functions.registerService) ||
        !dnssdSymbol(library, "DNSServiceProcessResult", functions.processResult) ||
        !dnssdSymbol(library, "DNSServiceRefDeallocate", functions.refDeallocate) ||
        !dnssdSymbol(library, "DNSServiceRefSockFD", functions.refSockFD) ||
        !dnssdSymbol(library, "DNSServiceUpdateRecord", functions.updateRecord)) {
      // Logged before dlclose(), which could replace the pending dlerror() text.
      unusable();
      dlclose(library);
      return nullptr;
    }
    return &functions;
  }();
  return loaded;
}

}  // namespace

// Owns the library's reference and the GLib source watching its socket. The source goes first,
// because its callback uses the reference and polls a descriptor that deallocation closes.
struct NetService::Registration {
  DNSServiceRef ref = nullptr;
  GSource* source = nullptr;

  ~Registration() {
    if (source) {
      // Destroying detaches the source from its context, so the callback cannot fire again; the
      // unref gives back the reference held since creation.
      g_source_destroy(source);
      g_source_unref(source);
    }
    // A non-null ref can only have come from the loaded table, so dnssd() is not null here.
    if (ref) dnssd()->refDeallocate(ref);
  }
};

namespace {

std::int64_t netServicesCode(DNSServiceErrorType error) {
  switch (error) {
    case kDNSServiceErr_NameConflict:
      return NetServicesCollisionError;
    case kDNSServiceErr_BadParam:
    case kDNSServiceErr_Invalid:
      return NetServicesBadArgumentError;
    default:
      return NetServicesUnknownError;
  }
}

// DNS-SD's TXT string limit.
constexpr std::size_t kMaxEntry = 255;

}  // namespace

// The run loop is kept as a plain pointer and must outlive its use here.
NetService::NetService(std::string domain, std::string type, std::string name, int port)
    : domain_(std::move(domain)),
      type_(std::move(type)),
      port_(port),
      name_(std::move(name)),
      runLoop_(&RunLoop::current()) {}

// The library callback and the GLib source both hold a raw pointer to this object, so the
// registration has to end with it.
NetService::~NetService() { stop(); }

void NetService::setDelegate(std::weak_ptr<NetServiceDelegate> delegate) { delegate_ = std::move(delegate); }

void NetService::scheduleInRunLoop(RunLoop& runLoop, const RunLoopMode&) {
  runLoop_ = &runLoop;
  if (registration_ && registration_->source) {
    // A GLib source cannot be attached a second time once destroyed, so watch() builds a new one
    // for the same socket on the new loop.
    g_source_destroy(registration_->source);
    g_source_unref(registration_->source);
    registration_->source = nullptr;
    watch();
  }
}

void NetService::removeFromRunLoop(RunLoop& runLoop, const RunLoopMode&) {
  // A request naming a loop other than the current one changes nothing.
  if (runLoop_ != &runLoop) return;
  runLoop_ = nullptr;
  if (registration_ && registration_->source) {
    g_source_destroy(registration_->source);
    g_source_unref(registration_->source);
    registration_->source = nullptr;
  }
}

std::string NetService::name() const {
  dispatch::MutexLock lock(mutex_);
  return name_;
}

// True as soon as the library accepts the request, before the daemon has confirmed it.
bool NetService::isPublishing() const { return registration_ != nullptr; }

std::optional<Data> NetService::TXTRecordData() const {
  dispatch::MutexLock lock(mutex_);
  return txt_;
}

std::string NetService::description() const {
  return ns::format("<NSNetService> %@ %@ %@ %d", domain_, type_, name(), port_);
}

void NetService::publish() {
  // Publishing again while registered is a no-op; stop() has to come first.
  if (registration_) return;
  // The range check protects the 16-bit cast below: 70000 would otherwise become 4464. Port 0
  // passes.
  if (port_ < 0 || port_ > 65535 || type_.empty()) {
    notifyFailure(NetServicesBadArgumentError);
    return;
  }
  const DNSSDFunctions* functions = dnssd();
  if (!functions) {
    notifyFailure(NetServicesUnknownError);
    return;
  }
  auto registration = std::make_unique<Registration>();
  // Copies made through the locking getters keep the mutex free during the library call and keep
  // the pointers passed to it valid until it returns.
  std::string name = this->name();
  std::optional<Data> txt = TXTRecordData();
  // A lambda without captures converts to the C function pointer the library wants; the service
  // travels in context.
  auto callback = [](DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error, const char* registeredName, const char*,
                     const char*,
                     void* context) { static_cast<NetService*>(context)->registered(error, registeredName); };
  // Null name and domain select the library's defaults. htons puts the port in network order: 8080
  // is 0x1F90, stored as 1F then 90. The TXT length fits 16 bits because setTXTRecordData()
  // refuses more than 65535 bytes.
  DNSServiceErrorType error = functions->registerService(
      &registration->ref, 0, kDNSServiceInterfaceIndexAny, name.empty() ? nullptr : name.c_str(), type_.c_str(),
      domain_.empty() ? nullptr : domain_.c_str(), nullptr, htons(static_cast<std::uint16_t>(port_)),
      txt ? static_cast<std::uint16_t>(txt->size()) : 0, txt ? txt->bytes() : nullptr, callback, this);
  if (error != kDNSServiceErr_NoError) {
    // After a failed call the reference is not usable, so it is cleared to keep the destructor
    // from deallocating it.
    registration->ref = nullptr;
    notifyFailure(netServicesCode(error));
    return;
  }
  // Stored before watch(), which reads the registration from the member.
  registration_ = std::move(registration);
  watch();
}

// Expects no source in place: it overwrites the pointer without releasing an earlier one.
void NetService::watch() {
  if (!runLoop_ || !registration_) return;
  int fd = dnssd()->refSockFD(registration_->ref);
  if (fd < 0) return;
  // Hang-up and error conditions also wake the callback, so that processResult gets to report a
  // lost connection.
  GSource* source = g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
  g_source_set_callback(source, G_SOURCE_FUNC(+[](int, GIOCondition, gpointer data) -> gboolean {
                          auto* self = static_cast<NetService*>(data);
                          if (!self->registration_) return G_SOURCE_REMOVE;
                          // Replies are dispatched inside this call: registered(), and through it
                          // the delegate, run before it returns.
                          DNSServiceErrorType error = dnssd()->processResult(self->registration_->ref);
                          if (error != kDNSServiceErr_NoError) {
                            // The daemon went away: the source is dropped with the registration.
                            self->registration_->source = nullptr;
                            self->registration_.reset();
                            self->notifyFailure(netServicesCode(error));
                            return G_SOURCE_REMOVE;
                          }
                          return G_SOURCE_CONTINUE;
                        }),
                        this, nullptr);
  g_source_attach(source, runLoop_->context());
  registration_->source = source;
}

// Reached from processResult on the run loop. The name reported can differ from the one requested,
// for instance when that was empty, so it replaces name_.
void NetService::registered(std::int32_t errorCode, const char* registeredName) {
  if (errorCode != kDNSServiceErr_NoError) {
    notifyFailure(netServicesCode(errorCode));
    return;
  }
  if (registeredName) {
    // Released before the delegate is called, as the delegate may well ask for name(), which takes
    // the same mutex.
    dispatch::MutexLock lock(mutex_);
    name_ = registeredName;
  }
  if (auto delegate = delegate_.lock()) delegate->netServiceDidPublish(*this);
}

void NetService::notifyFailure(std::int64_t code) {
  Dictionary error{{NetServicesErrorCode, Value(code)}, {NetServicesErrorDomain, Value(10)}};
  auto delegate = delegate_;
  std::weak_ptr<NetService> weakSelf;
  try {
    weakSelf = weak_from_this();
  } catch (...) {
  }
  // Only weak references are queued: if the service or the delegate ends first, the delivery does
  // nothing. Locking both keeps them alive during the call.
  auto deliver = [delegate, weakSelf, error] {
    auto self = weakSelf.lock();
    auto target = delegate.lock();
    if (self && target) target->netServiceDidNotPublish(*self, error);
  };
  // The outcome arrives from the run loop, never inside the caller's publish().
  if (runLoop_) {
    runLoop_->perform(deliver);
  } else if (auto target = delegate.lock()) {
    target->netServiceDidNotPublish(*this, error);
  }
}

void NetService::stop() { registration_.reset(); }

// 65535 is the largest length the library's 16-bit parameter carries. The data is stored even when
// nothing is published, and the next publish() sends it.
bool NetService::setTXTRecordData(const std::optional<Data>& data) {
  if (data && data->size() > 65535) return false;
  {
    dispatch::MutexLock lock(mutex_);
    txt_ = data;
  }
  if (!registration_) return true;
  std::uint16_t length = data ? static_cast<std::uint16_t>(data->size()) : 0;
  // A null record reference means the registration's own TXT record, and a ttl of 0 leaves the
  // lifetime to the daemon.
  return dnssd()->updateRecord(registration_->ref, nullptr, 0, length, data ? data->bytes() : nullptr, 0) ==
         kDNSServiceErr_NoError;
}

// Each entry becomes a length byte followed by key=value. For "path" and "/a" the length is 4 + 1
// + 2 = 7, giving 07 and then "path=/a".
std::optional<Data> NetService::dataFromTXTRecordDictionary(const Dictionary& dictionary) {
  MutableData out;
  for (const auto& [key, value] : dictionary) {
    if (key.empty() || key.find('=') != std::string::npos) return std::nullopt;
    std::string_view bytes;
    // Declared beside the view because bytes may point into it until the append below.
    std::string text;
    if (const std::string* s = value.getString()) {
      bytes = *s;
    } else if (const Data* d = value.getData()) {
      bytes = d->view();
    } else {
      text = value.stringValue();
      bytes = text;
    }
    std::size_t length = key.size() + 1 + bytes.size();
    // The length must fit its single byte: a 10-byte key leaves 244 bytes for the value.
    if (length > kMaxEntry) return std::nullopt;
    std::uint8_t prefix = static_cast<std::uint8_t>(length);
    out.append(&prefix, 1);
    out.append(key.data(), key.size());
    out.append("=", 1);
    out.append(bytes.data(), bytes.size());
  }
  return Data(std::move(out));
}

// Reads what dataFromTXTRecordDictionary() writes: 07 "path=/a" takes seven bytes, finds "=" at 4
// and yields "path" with "/a".
std::optional<Dictionary> NetService::dictionaryFromTXTRecordData(const Data& data) {
  Dictionary result;
  std::string_view rest = data.view();
  while (!rest.empty()) {
    // Without the unsigned cast, a length such as 200 would turn negative where char is signed.
    std::size_t length = static_cast<unsigned char>(rest[0]);
    rest.remove_prefix(1);
    // An entry claiming more bytes than remain, say 9 with 7 left, rejects the whole record.
    if (length > rest.size()) return std::nullopt;
    std::string_view entry = rest.substr(0, length);
    rest.remove_prefix(length);
    // Zero-length strings are skipped, so a record of one zero byte gives an empty dictionary.
    if (entry.empty()) continue;
    auto equals = entry.find('=');
    std::string key(entry.substr(0, equals));
    if (key.empty()) continue;
    // Splitting at the first "=" leaves later ones in the value: "a=b=c" gives "b=c". A bare key
    // gets empty data, just as "key=" does.
    Data value = equals == std::string_view::npos ? Data() : Data::fromString(entry.substr(equals + 1));
    result.insert(std::move(key), Value(std::move(value)));
  }
  return result;
}

}  // namespace ns
