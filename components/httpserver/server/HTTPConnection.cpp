#include "httpserver/server/HTTPConnection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <ctime>

#include "dispatch/Clock.h"
#include "httpserver/http/LHNumber.h"
#include "httpserver/responses/HTTPFileResponse.h"
#include "httpserver/server/HTTPServer.h"
#include "httpserver/server/SoleOwner.h"
#include "httpserver/server/WebSocket.h"
#include "logging/LHLog.h"
#include "ns/Format.h"
#include "ns/Loggable.h"
#include "ns/NotificationCenter.h"
#include "ns/PathUtils.h"
#include "ns/StringUtils.h"
#include "ns/URL.h"
#include "ns/UUID.h"

// Invariants: every member is touched only on the connection queue (the constructor and
// destructor aside). `httpResponse_` is the response being sent; `lastWriteQueued_` says its
// final write (tag 90) is on the socket, after which nothing more of it is sent. At most
// maxBodyQueued() body bytes are on the socket, as recorded in `responseDataSizes_`.

namespace {

using httpserver::soleOwner;

constexpr int kLogLevel = LHLogLevelWarn;
constexpr int kLogContext = 80;
constexpr const char* kThisFile = "HTTPConnection";

#define CONN_LOG_WARN(frmt, ...) LHLogWarn(kLogLevel, kLogContext, frmt __VA_OPT__(, ) __VA_ARGS__)

constexpr double kTimeoutReadHead = 30;
// The whole head, from its first line on: a client that sends one line just within each
// line's time-out cannot hold the connection longer than this.
constexpr double kTimeLimitHead = 60;
constexpr double kTimeoutWriteHead = 30;
// Body writes too: a client that takes no byte for this long is let go, one that keeps
// taking bytes is served however slowly (socketShouldTimeoutWriteWithTag).
constexpr double kTimeoutWriteBody = 30;
constexpr double kNoTimeout = -1;

constexpr std::uint64_t kMaxHeaderLineLength = 8190;
// The most one read of a request head takes.
constexpr std::uint64_t kHeadReadLength = 16384;
constexpr std::uint64_t kMaxChunkLineLength = 200;
constexpr std::uint32_t kMaxHeaderLines = 100;
constexpr std::uint64_t kMaxBodyPiece = 262144;
constexpr std::uint64_t kMaxBodyQueued = 262144;
// File regions hold no memory while queued; larger ones save the socket round trips between
// pieces.
constexpr std::uint64_t kMaxFileRegionQueued = 4 << 20;
constexpr std::size_t kCoalescedBodyLength = 16384;
// The buffer a connection keeps for such writes while it answers a request: enough for a head
// and a few KiB of body.
constexpr std::size_t kKeptWriteBufferLength = 4096;
constexpr std::uint64_t kChunkedLength = ~std::uint64_t(0);

enum : long {
  HTTP_REQUEST_HEADER = 10,
  HTTP_REQUEST_BODY = 11,
  HTTP_REQUEST_CHUNK_SIZE = 12,
  HTTP_REQUEST_CHUNK_DATA = 13,
  HTTP_REQUEST_CHUNK_TRAILER = 14,
  HTTP_REQUEST_CHUNK_FOOTER = 15,
  HTTP_PARTIAL_RESPONSE = 20,
  HTTP_PARTIAL_RESPONSE_HEADER = 21,
  HTTP_PARTIAL_RESPONSE_BODY = 22,
  HTTP_CHUNKED_RESPONSE_HEADER = 30,
  HTTP_CHUNKED_RESPONSE_BODY = 31,
  HTTP_CHUNKED_RESPONSE_FOOTER = 32,
  HTTP_PARTIAL_RANGE_RESPONSE_BODY = 40,
  HTTP_PARTIAL_RANGES_RESPONSE_BODY = 50,
  HTTP_RESPONSE = 90,
  HTTP_FINAL_RESPONSE = 91,
};

// A kept write buffer given up after its response's last write, one per thread: the next
// response on the thread takes it once that write has let go of it (bufferForOneWrite).
thread_local std::shared_ptr<std::uint8_t[]> parkedOneWriteBuffer;

// Kept unless the thread's parked buffer is already free for the next response.
void parkOneWriteBuffer(std::shared_ptr<std::uint8_t[]>&& buffer) {
  if (!buffer) return;
  if (!soleOwner(parkedOneWriteBuffer)) parkedOneWriteBuffer = std::move(buffer);
  buffer.reset();
}

// "Content-Length" must be a plain decimal number: "12abc", "+5", " 7" or "-1" would be read
// leniently by the number reader and let a peer disagree with us about where the body ends.
bool parseContentLength(const std::string* text, std::uint64_t& value) {
  if (!text || text->empty()) return false;
  for (char c : *text) {
    if (c < '0' || c > '9') return false;
  }
  return LHNumber::parseString(*text, value);
}

// A chunk-size line: optional leading white space and "0x", then hexadecimal digits; what
// follows (extensions, CR LF) is ignored.
bool parseChunkSize(std::string_view line, std::uint64_t& value) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i + 1 < line.size() && line[i] == '0' && (line[i + 1] == 'x' || line[i + 1] == 'X')) i += 2;
  std::uint64_t result = 0;
  std::size_t digits = 0;
  for (; i < line.size(); ++i, ++digits) {
    const char c = line[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      break;
    if (result > (~std::uint64_t(0) >> 4)) return false;
    result = (result << 4) | static_cast<std::uint64_t>(d);
  }
  if (digits == 0) return false;
  value = result;
  return true;
}

ns::Data chunkedTransferSizeLineForLength(std::uint64_t length) {
  char line[24];
  const int n = std::snprintf(line, sizeof line, "%llx\r\n", static_cast<unsigned long long>(length));
  return ns::Data(line, static_cast<std::size_t>(n));
}

ns::Data chunkedTransferFooter() { return ns::Data::fromString("\r\n0\r\n\r\n"); }
ns::Data chunkedTransferLastChunk() { return ns::Data::fromString("0\r\n\r\n"); }

// Whether a component of `path` below `rootPrefix` (which it begins with) is a symbolic
// link; the last component's answer is already in `facts`. Without one the file lies under
// the root as the text says, and the costlier full resolution of the path is not needed.
bool hasLinkBelow(const std::string& path, const HTTPConnection::PathFacts& facts, const std::string& rootPrefix,
                  HTTPPathFactsCache* cache) {
  std::string_view last = path;
  while (last.size() > 1 && last.back() == '/') last.remove_suffix(1);
  // The root itself may be a link.
  if (last.size() < rootPrefix.size()) return false;
  if (facts.isLink) return true;
  // A file right under the root has no directory of its own to look at.
  if (last.rfind('/') + 1 <= rootPrefix.size()) return false;
  std::string current(last.substr(0, last.rfind('/') + 1));
  while (current.size() > rootPrefix.size()) {
    current.pop_back();
    if (cache ? cache->factsOf(current, rootPrefix).isLink : HTTPPathFacts::of(current).isLink) return true;
    current.resize(current.rfind('/') + 1);
  }
  return false;
}

bool hasPathPrefix(const std::string& path, const std::string& directoryWithSlash) {
  return path.compare(0, directoryWithSlash.size(), directoryWithSlash) == 0 || path + "/" == directoryWithSlash;
}

std::string withTrailingSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

// The path part of a request target, escapes kept: "/a%20b?x#y" gives "/a%20b"; an absolute
// target gives its own path.
std::optional<std::string> encodedPathOfTarget(const std::string& target) {
  if (!target.empty() && target.front() != '/') {
    if (auto url = ns::URL::URLWithString(target); url && url->scheme()) return url->percentEncodedPath();
  }
  const std::size_t end = target.find_first_of("?#");
  return target.substr(0, end);
}

// The decoded path of a request target, or none when it cannot be decoded or holds a
// control character (a NUL would cut a file name short at the system call; none names
// anything a client could mean).
std::optional<std::string> decodedPathOfTarget(const std::string& target) {
  const std::optional<std::string> encoded = encodedPathOfTarget(target);
  if (!encoded) return std::nullopt;
  std::optional<std::string> decoded = ns::removingPercentEncoding(*encoded);
  if (!decoded) return std::nullopt;
  for (unsigned char c : *decoded) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  return decoded;
}

// Whether an absolute path has no empty, "." or ".." segment (a trailing slash aside, where
// allowed): such a path is its own standard form, and most request paths are.
// One pass over the bytes: every request's path comes here twice.
bool isPlainAbsolutePath(std::string_view path, bool allowTrailingSlash) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() == 1) return allowTrailingSlash;
  std::size_t start = 1;  // of the segment being read
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const std::size_t length = i - start;
    // An empty segment is allowed only as the last one, after a trailing slash.
    if (length == 0) return i == path.size() && allowTrailingSlash;
    if (path[start] == '.' && (length == 1 || (length == 2 && path[start + 1] == '.'))) return false;
    start = i + 1;
  }
  return true;
}

// "/a//b/./c/../d/" gives "/a/b/d/": empty and "." segments go, ".." takes the one before
// it (never above the root), and a trailing slash stays, as the file lookup resolves it.
std::string withoutDotSegments(std::string_view path) {
  if (isPlainAbsolutePath(path, true)) return std::string(path);
  const std::vector<std::string> pieces = ns::componentsSeparatedByString(path, "/");
  std::vector<std::string_view> segments;
  for (const std::string& segment : pieces) {
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
  }
  const std::string last = pieces.empty() ? std::string() : pieces.back();
  std::string result;
  for (std::string_view segment : segments) result.append("/").append(segment);
  if (result.empty() || last.empty() || last == "." || last == "..") result += '/';
  return result;
}

}  // namespace

HTTPConnection::HTTPConnection(std::shared_ptr<DispatchSocket> socket, std::shared_ptr<HTTPConfig> config)
    : connectionQueue_(config && config->queue() ? config->queue() : dispatch::Queue::serial("HTTPConnection")),
      asyncSocket_(std::move(socket)),
      config_(std::move(config)) {}

HTTPConnection::~HTTPConnection() {
  if (asyncSocket_) {
    asyncSocket_->setDelegate(std::weak_ptr<DispatchSocketDelegate>(), dispatch::Queue());
    asyncSocket_->disconnect();
  }
  if (httpResponse_) httpResponse_->connectionDidClose();
}

void HTTPConnection::attachToSocket() {
  // Without waiting: the server makes connections on its own queue, and a connection may be
  // waiting for that queue on the connection queue, where the socket runs. The socket takes
  // the delegate in order, before anything start() asks of it.
  if (asyncSocket_) {
    // Every callback ends with its calls on the socket: the worker that ran it takes the
    // socket's work (a write, the next read) instead of waking another. Set first: once the
    // delegate is set, a disconnect may already be on its way to the connection queue.
    asyncSocket_->setCallsAreLastActs(true);
    asyncSocket_->setDelegate(weak_from_this(), connectionQueue_);
  }
}

void HTTPConnection::start() {
  auto self = shared_from_this();
  connectionQueue_.async([self] {
    DCHECK_CALLED_ON_QUEUE(self->onConnectionQueue_);
    if (self->started_) return;
    self->started_ = true;
    self->startConnection();
  });
}

void HTTPConnection::stop() {
  auto self = shared_from_this();
  connectionQueue_.async([self] { self->disconnectSocket(); });
}

void HTTPConnection::startConnection() {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  // A client that left before the socket took this connection as its delegate told the
  // server, not this connection: the socket has ended already, and nothing else would end it.
  if (asyncSocket_ && asyncSocket_->isDisconnected()) {
    die();
    return;
  }
  if (asyncSocket_ && isSecureServer()) {
    ns::Value certificates = sslIdentityAndCertificates();
    if (certificates.isArray() && !certificates.empty()) {
      auto settings = ns::Value::dictionary();
      settings.set(kCFStreamSSLIsServer, true);
      settings.set(kCFStreamSSLCertificates, std::move(certificates));
      settings.set(kCFStreamSSLLevel, kCFStreamSocketSecurityLevelNegotiatedSSL);
      asyncSocket_->startTLS(settings);
    }
  }
  startReadingRequest();
}

void HTTPConnection::startReadingRequest(bool headStarted) {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  if (!asyncSocket_) return;
  const double now = dispatch::Clock::nowSeconds();
  // The whole head's limit runs from its first line, taken in the read that led here.
  if (headStarted && !headDeadline_) headDeadline_ = now + kTimeLimitHead;
  // Each line has its own time-out from when it is asked for, however many reads it takes.
  if (!lineDeadline_) lineDeadline_ = now + kTimeoutReadHead;
  const double left = headReadTimeLeft(now);
  if (left <= 0) {
    disconnectSocket();
    return;
  }
  // What has arrived, split into lines here: a head in one packet costs one read.
  asyncSocket_->readDataWithTimeout(left, nullptr, 0, kHeadReadLength, HTTP_REQUEST_HEADER);
}

void HTTPConnection::disconnectSocket() {
  if (asyncSocket_) asyncSocket_->disconnect();
}

// ---- Hooks ----

bool HTTPConnection::supportsMethod(const std::string& method, const std::string&) {
  // As views: the lengths are compared first, with no length of a C string to find.
  const std::string_view m = method;
  return m == "GET" || m == "HEAD";
}

bool HTTPConnection::expectsRequestBodyFromMethod(const std::string& method, const std::string&) {
  const std::string_view m = method;
  return m == "POST" || m == "PUT";
}

std::vector<std::string> HTTPConnection::directoryIndexFileNames() { return {"index.html", "index.htm"}; }

std::optional<std::string> HTTPConnection::filePathForURI(const std::string& path) {
  return filePathForURI(path, false);
}

std::optional<std::string> HTTPConnection::filePathForURI(const std::string& path, bool allowDirectory) {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  static const std::optional<std::string> kNoRoot;
  const std::optional<std::string>& documentRoot = config_ ? config_->documentRoot() : kNoRoot;
  if (!documentRoot) {
    CONN_LOG_WARN("%@[%p]: No configured document root", kThisFile, static_cast<const void*>(this));
    return std::nullopt;
  }
  if (!ns::path::isAbsolutePath(*documentRoot)) {
    // A relative root names a folder below the current directory, as a file URL made from
    // the text would; the directory is read again for every request.
    char cwd[PATH_MAX];
    if (documentRoot->empty() || !::getcwd(cwd, sizeof cwd)) {
      CONN_LOG_WARN("%@[%p]: Document root is invalid file path", kThisFile, static_cast<const void*>(this));
      return std::nullopt;
    }
    if (relativeRootBase_ != cwd) {
      relativeRootBase_.assign(cwd);
      rootPrefix_.clear();
      resolvedRoot_.clear();
    }
  }
  const std::optional<std::string>& relativePath = decodedPathOf(path);
  if (!relativePath) {
    CONN_LOG_WARN("%@[%p]: Request for file outside document root", kThisFile, static_cast<const void*>(this));
    return std::nullopt;
  }

  if (rootPrefix_.empty()) {
    rootPrefix_ = withTrailingSlash(relativeRootBase_.empty()
                                        ? *documentRoot
                                        : ns::path::standardizingPath(relativeRootBase_ + "/" + *documentRoot));
    rootPrefixIsPlain_ = isPlainAbsolutePath(rootPrefix_, true);
  }
  const std::string& rootPrefix = rootPrefix_;
  // Joined without the doubled slash; a plain result is already in its standard form.
  const bool relativeHasSlash = !relativePath->empty() && relativePath->front() == '/';
  std::string fullPath;
  fullPath.reserve(rootPrefix.size() + relativePath->size() + 1);
  fullPath.append(rootPrefix).append(*relativePath, relativeHasSlash ? 1 : 0);
  // Below a plain root, the joined path is plain when the request's part is.
  const bool plain = relativeHasSlash && rootPrefixIsPlain_ ? isPlainAbsolutePath(*relativePath, false)
                                                            : isPlainAbsolutePath(fullPath, false);
  if (!plain) fullPath = ns::path::standardizingPath(rootPrefix + *relativePath);
  if (*relativePath == "/") fullPath += "/";
  if (!hasPathPrefix(fullPath, rootPrefix)) {
    CONN_LOG_WARN("%@[%p]: Request for file outside document root", kThisFile, static_cast<const void*>(this));
    return std::nullopt;
  }

  // The text stays under the root; so must the file it names once links are followed.
  // What was learnt on the way is kept for choosing the response.
  auto insideRoot = [&](const std::string& candidate, const PathFacts& facts) {
    DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
    if (resolvedRoot_.empty()) resolvedRoot_ = withTrailingSlash(ns::path::resolvingSymlinksInPath(rootPrefix));
    std::string resolved;
    if (!hasLinkBelow(candidate, facts, rootPrefix, pathFacts_.get())) {
      // Without links below the root, the standardised text is the file's real path; with
      // none in the root either, that is the text itself (kept empty here).
      if (resolvedRoot_ != rootPrefix || candidate.size() < rootPrefix.size()) {
        const std::string_view below =
            std::string_view(candidate).substr(std::min(candidate.size(), rootPrefix.size()));
        resolved.reserve(resolvedRoot_.size() + below.size());
        resolved.append(resolvedRoot_).append(below);
      }
    } else {
      resolved = ns::path::resolvingSymlinksInPath(candidate);
      if (!hasPathPrefix(resolved, resolvedRoot_)) {
        CONN_LOG_WARN("%@[%p]: Request for file outside document root", kThisFile, static_cast<const void*>(this));
        return false;
      }
    }
    // Assigned into the kept strings: their storage serves request after request.
    mappedFile_.path.assign(candidate);
    mappedFile_.resolvedPath = std::move(resolved);
    mappedFile_.facts = facts;
    hasMappedFile_ = true;
    return true;
  };

  hasMappedFile_ = false;
  if (!hasLookedForPathFacts_) {
    hasLookedForPathFacts_ = true;
    if (auto server = config_->server()) pathFacts_ = server->pathFactsCache();
  }
  auto factsOf = [&](const std::string& path) {
    DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
    return pathFacts_ ? pathFacts_->factsOf(path, rootPrefix) : HTTPPathFacts::of(path);
  };
  const PathFacts facts = factsOf(fullPath);
  if (!allowDirectory && facts.isDirectory) {
    for (const std::string& name : directoryIndexFileNames()) {
      const std::string candidate = ns::path::appendingPathComponent(fullPath, name);
      const PathFacts candidateFacts = factsOf(candidate);
      if (candidateFacts.isRegular) {
        if (!insideRoot(candidate, candidateFacts)) return std::nullopt;
        return candidate;
      }
    }
    return std::nullopt;
  }
  if (!insideRoot(fullPath, facts)) return std::nullopt;
  return fullPath;
}

std::shared_ptr<HTTPResponse> HTTPConnection::httpResponseForMethod(const std::string&, const std::string& path) {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  // A derived filePathForURI may map without the base: then nothing is known yet.
  hasMappedFile_ = false;
  std::optional<std::string> filePath = filePathForURI(path, false);
  if (!filePath) return nullptr;
  if (hasMappedFile_ && mappedFile_.path == *filePath) {
    hasMappedFile_ = false;
    // A FIFO, socket or device is answered as a missing file.
    if (!mappedFile_.facts.isRegular) return nullptr;
    std::string resolved =
        mappedFile_.resolvedPath.empty() ? std::move(*filePath) : std::move(mappedFile_.resolvedPath);
    // The response of an earlier request that nothing holds any more (its last file region
    // has been sent) serves this one too.
    if (soleOwner(keptFileResponse_)) {
      keptFileResponse_->resetToResolved(std::move(resolved), mappedFile_.facts.identity);
      return keptFileResponse_;
    }
    keptFileResponse_ =
        HTTPFileResponse::createResolved(std::move(resolved), mappedFile_.facts.identity, shared_from_this());
    return keptFileResponse_;
  }
  struct stat st;
  if (::stat(filePath->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  return HTTPFileResponse::create(*filePath, shared_from_this());
}

const std::optional<std::string>& HTTPConnection::decodedPathOf(const std::string& target) {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  if (!hasDecodedPath_ || target != decodedTarget_) {
    decodedPath_ = decodedPathOfTarget(target);
    decodedTarget_ = target;
    hasDecodedPath_ = true;
  }
  return decodedPath_;
}

// ---- Utilities ----

std::optional<std::string> HTTPConnection::requestURI() const {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  // The target as it came: a request holds only targets that form a URL, and a URL's
  // relative string is the text it was made from, so nothing needs parsing again.
  return request_.message().requestTarget();
}

ns::Value HTTPConnection::parseGetParams() const {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  if (!request_.isHeaderComplete()) return ns::Value();
  const std::optional<ns::URL> url = request_.url();
  if (!url) return ns::Value();
  const std::optional<std::string> query = url->query();
  if (!query) return ns::Value();
  return parseParams(*query);
}

ns::Value HTTPConnection::parseParams(const std::string& query) {
  ns::Dictionary result;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string::npos) amp = query.size();
    const std::string_view piece = std::string_view(query).substr(start, amp - start);
    start = amp + 1;
    const std::size_t eq = piece.find('=');
    if (piece.empty() || eq == std::string_view::npos) continue;
    const std::string_view rawKey = piece.substr(0, eq);
    if (rawKey.empty()) continue;
    const std::optional<std::string> key = ns::removingPercentEncoding(rawKey);
    if (!key) continue;
    const std::optional<std::string> value = ns::removingPercentEncoding(piece.substr(eq + 1));
    result.set(*key, value ? ns::Value(*value) : ns::Value());
  }
  return ns::Value(std::move(result));
}

namespace {

// The date text of a second, formatted once per second and thread: every response asks for it.
const std::string& httpDateText(std::time_t seconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t lastSeconds = -1;
  thread_local std::string lastText;
  if (seconds == lastSeconds) return lastText;
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  lastSeconds = seconds;
  lastText = text;
  return lastText;
}

}  // namespace

std::string HTTPConnection::dateAsString(const ns::Date& date) {
  return httpDateText(static_cast<std::time_t>(date.timeIntervalSince1970()));
}

// ---- Reading requests ----

void HTTPConnection::socketDidReadData(const SocketPtr&, const ns::Data& data, long tag) {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  switch (tag) {
    case HTTP_REQUEST_HEADER:
      if (nextHeadRequested_) {
        // The response before it has not ended yet: its head waits for that.
        headPending_.append(reinterpret_cast<const char*>(data.bytes()), data.length());
        nextHeadArrived_ = true;
        break;
      }
      readRequestHead(data);
      break;
    case HTTP_REQUEST_BODY:
      readBodyPiece(data);
      break;
    case HTTP_REQUEST_CHUNK_SIZE:
      readChunkSizeLine(data);
      break;
    case HTTP_REQUEST_CHUNK_DATA:
      readChunkData(data);
      break;
    case HTTP_REQUEST_CHUNK_TRAILER:
      readChunkTerminator(data);
      break;
    case HTTP_REQUEST_CHUNK_FOOTER:
      readTrailerLine(data);
      break;
    default:
      break;
  }
}

// Takes the head's lines one by one from what has been read, with the limits a line-by-line
// read would apply: a line (with its CRLF) longer than kMaxHeaderLineLength, or that many
// bytes with no CRLF yet, ends the connection without a word.
void HTTPConnection::readRequestHead(const ns::Data& data) {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  headPending_.append(reinterpret_cast<const char*>(data.bytes()), data.length());
  std::size_t start = 0;
  bool tookLine = false;
  for (;;) {
    const std::size_t cr = headPending_.find("\r\n", start);
    if (cr == std::string::npos) break;
    const std::size_t lineLength = cr + 2 - start;
    if (lineLength > kMaxHeaderLineLength) {
      headPending_.clear();
      disconnectSocket();
      return;
    }
    const std::size_t lineStart = start;
    start = cr + 2;
    lineDeadline_.reset();
    tookLine = true;
    if (!readRequestHeadLine(lineStart, lineLength)) return;
  }
  headPending_.erase(0, start);
  if (headPending_.size() >= kMaxHeaderLineLength) {
    headPending_.clear();
    disconnectSocket();
    return;
  }
  startReadingRequest(tookLine);
}

// Takes the line at [lineStart, lineStart + lineLength) of headPending_; what follows it is
// still unread. Whether the head wants another line.
bool HTTPConnection::readRequestHeadLine(std::size_t lineStart, std::size_t lineLength) {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  if (!request_.appendLine(std::string_view(headPending_).substr(lineStart, lineLength - 2))) {
    const ns::Data data(headPending_.data() + lineStart, lineLength);
    headPending_.clear();
    // The message counts stray blank lines before the request line as head lines too; past
    // the limit the connection closes without a word, as for any over-long head.
    if (request_.parseError() == cf::HTTPMessage::ParseError::tooManyHeaderFields) {
      disconnectSocket();
      return false;
    }
    CONN_LOG_WARN("%@[%p]: Malformed request", kThisFile, static_cast<const void*>(this));
    handleInvalidRequest(data);
    return false;
  }
  if (!request_.isHeaderComplete()) {
    if (++numHeaderLines_ <= kMaxHeaderLines) return true;
    headPending_.clear();
    disconnectSocket();
    return false;
  }
  // Bytes past the head (a body, the next request, frames after an upgrade) go back to the
  // socket before anything reads on.
  const std::size_t rest = lineStart + lineLength;
  if (rest < headPending_.size() && asyncSocket_) {
    asyncSocket_->unreadData(ns::Data(headPending_.data() + rest, headPending_.size() - rest));
  }
  headPending_.clear();
  requestHeadDidComplete();
  return false;
}

void HTTPConnection::requestHeadDidComplete() {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);

  // The request's own texts, read in place: it does not change before the response ends.
  const cf::HTTPMessage& message = request_.message();
  const std::string& method = message.methodText();
  // A complete head has its request line.
  if (method.empty()) {
    handleInvalidRequest(std::nullopt);
    return;
  }
  const std::string& uri = message.requestTargetText();
  const std::string* transferEncoding = message.headerFieldValue("Transfer-Encoding");
  const std::string* contentLength = message.headerFieldValue("Content-Length");
  const bool expectsBody = expectsRequestBodyFromMethod(method, uri);

  // A body is framed by the request's own fields whatever the method: a request whose
  // framing this server would read otherwise than a client or proxy in front of it (a
  // body where none is expected, a coding other than chunked alone, both fields at once)
  // is refused, and the connection closes, rather than its body be read as a request.
  if (transferEncoding) {
    const char* problem = nullptr;
    if (!expectsBody) {
      problem = "%@[%p]: Method not expecting request body had a Transfer-Encoding";
    } else if (!ns::equalsIgnoringASCIICase(*transferEncoding, "chunked")) {
      problem = "%@[%p]: Unsupported Transfer-Encoding";
    } else if (contentLength) {
      problem = "%@[%p]: Request had both Transfer-Encoding and Content-Length";
    }
    if (problem) {
      CONN_LOG_WARN(problem, kThisFile, static_cast<const void*>(this));
      handleInvalidRequest(std::nullopt);
      return;
    }
  }

  if (expectsBody) {
    if (transferEncoding && ns::equalsIgnoringASCIICase(*transferEncoding, "chunked")) {
      requestContentLength_ = kChunkedLength;
    } else if (!contentLength) {
      CONN_LOG_WARN("%@[%p]: Method expects request body, but had no specified Content-Length", kThisFile,
                    static_cast<const void*>(this));
      handleInvalidRequest(std::nullopt);
      return;
    } else if (!parseContentLength(contentLength, requestContentLength_) || requestContentLength_ == kChunkedLength) {
      CONN_LOG_WARN("%@[%p]: Unable to parse Content-Length header into a valid number", kThisFile,
                    static_cast<const void*>(this));
      handleInvalidRequest(std::nullopt);
      return;
    }
  } else {
    if (contentLength) {
      std::uint64_t length = 0;
      if (!parseContentLength(contentLength, length)) {
        CONN_LOG_WARN("%@[%p]: Unable to parse Content-Length header into a valid number", kThisFile,
                      static_cast<const void*>(this));
        handleInvalidRequest(std::nullopt);
        return;
      }
      if (length != 0) {
        CONN_LOG_WARN("%@[%p]: Method not expecting request body had non-zero Content-Length", kThisFile,
                      static_cast<const void*>(this));
        handleInvalidRequest(std::nullopt);
        return;
      }
    }
    requestContentLength_ = 0;
    requestContentLengthReceived_ = 0;
  }

  if (!supportsMethod(method, uri)) {
    handleUnknownMethod(method);
    return;
  }

  if (expectsBody) {
    requestContentLengthReceived_ = 0;
    prepareForBodyWithSize(requestContentLength_);
    if (requestContentLength_ == kChunkedLength) {
      asyncSocket_->readDataToData(DispatchSocket::CRLFData(), kNoTimeout, kMaxChunkLineLength,
                                   HTTP_REQUEST_CHUNK_SIZE);
      return;
    }
    if (requestContentLength_ > 0) {
      asyncSocket_->readDataToLength(std::min(requestContentLength_, kMaxBodyPiece), kNoTimeout, HTTP_REQUEST_BODY);
      return;
    }
    finishBody();
  }
  replyToHTTPRequest();
}

void HTTPConnection::readBodyPiece(const ns::Data& data) {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  requestContentLengthReceived_ += data.length();
  processBodyData(data);
  if (requestContentLengthReceived_ < requestContentLength_) {
    if (!asyncSocket_) return;
    const std::uint64_t due = requestContentLength_ - requestContentLengthReceived_;
    asyncSocket_->readDataToLength(std::min(due, kMaxBodyPiece), kNoTimeout, HTTP_REQUEST_BODY);
    return;
  }
  finishBody();
  replyToHTTPRequest();
}

void HTTPConnection::readChunkSizeLine(const ns::Data& data) {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  std::uint64_t size = 0;
  if (!parseChunkSize(data.view(), size)) {
    CONN_LOG_WARN("%@[%p]: Method expects chunk size, but received something else", kThisFile,
                  static_cast<const void*>(this));
    handleInvalidRequest(data);
    return;
  }
  requestChunkSize_ = size;
  requestChunkSizeReceived_ = 0;
  if (!asyncSocket_) return;
  if (size > 0) {
    asyncSocket_->readDataToLength(std::min(size, kMaxBodyPiece), kNoTimeout, HTTP_REQUEST_CHUNK_DATA);
  } else {
    asyncSocket_->readDataToData(DispatchSocket::CRLFData(), kNoTimeout, kMaxHeaderLineLength,
                                 HTTP_REQUEST_CHUNK_FOOTER);
  }
}

void HTTPConnection::readChunkData(const ns::Data& data) {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  requestContentLengthReceived_ += data.length();
  requestChunkSizeReceived_ += data.length();
  processBodyData(data);
  if (!asyncSocket_) return;
  if (requestChunkSizeReceived_ < requestChunkSize_) {
    const std::uint64_t left = requestChunkSize_ - requestChunkSizeReceived_;
    asyncSocket_->readDataToLength(std::min(left, kMaxBodyPiece), kNoTimeout, HTTP_REQUEST_CHUNK_DATA);
  } else {
    asyncSocket_->readDataToLength(2, kNoTimeout, HTTP_REQUEST_CHUNK_TRAILER);
  }
}

void HTTPConnection::readChunkTerminator(const ns::Data& data) {
  if (data.view() == "\r\n") {
    if (asyncSocket_) {
      asyncSocket_->readDataToData(DispatchSocket::CRLFData(), kNoTimeout, kMaxChunkLineLength,
                                   HTTP_REQUEST_CHUNK_SIZE);
    }
    return;
  }
  CONN_LOG_WARN("%@[%p]: Method expects chunk trailer, but is missing", kThisFile, static_cast<const void*>(this));
  handleInvalidRequest(std::nullopt);
}

void HTTPConnection::readTrailerLine(const ns::Data& data) {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  if (++numHeaderLines_ > kMaxHeaderLines) {
    disconnectSocket();
    return;
  }
  if (data.length() > 2) {
    if (asyncSocket_) {
      asyncSocket_->readDataToData(DispatchSocket::CRLFData(), kNoTimeout, kMaxHeaderLineLength,
                                   HTTP_REQUEST_CHUNK_FOOTER);
    }
    return;
  }
  finishBody();
  replyToHTTPRequest();
}

void HTTPConnection::replyToHTTPRequest() {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  const cf::HTTPMessage& request = request_.message();
  const std::string& version = request.versionText();
  if (version != HTTPVersion1_1 && version != HTTPVersion1_0) {
    handleVersionNotSupported(std::string(version));
    return;
  }
  // The request's own texts (requestURI() and method() without their copies); the request
  // does not change before the response is chosen.
  const std::string& uri = request.requestTargetText();

  // Protection is decided on the path the file lookup resolves, so that no spelling of a
  // protected path ("/%73ecret/", "//secret/", "/a/../secret/") passes by it, and before
  // an upgrade, so that a WebSocket under a protected path is protected too. A path that
  // cannot be decoded names nothing.
  const std::optional<std::string>& decodedPath = decodedPathOf(uri);
  if (!decodedPath) {
    handleResourceNotFound();
    return;
  }
  // Most paths are their own standard form already: asked about as they are.
  const bool plainPath = isPlainAbsolutePath(*decodedPath, true);
  if (isPasswordProtected(plainPath ? *decodedPath : withoutDotSegments(*decodedPath)) && !isAuthenticated()) {
    handleAuthenticationFailed();
    return;
  }

  // Most requests ask for no upgrade: one field lookup says so.
  if (request.headerFieldValue("Upgrade") && WebSocket::isWebSocketRequest(request_)) {
    handOverToWebSocket(std::string(uri));
    return;
  }

  httpResponse_ = httpResponseForMethod(request.methodText(), uri);
  if (!httpResponse_) {
    handleResourceNotFound();
    return;
  }
  sendResponseHeadersAndBody();
}

// ---- Error responses ----

void HTTPConnection::writeErrorResponse(HTTPMessage& response, long tag) {
  const ns::Data data = preprocessErrorResponse(response);
  if (asyncSocket_) asyncSocket_->writeData(data, kTimeoutWriteError, tag);
}

// The request's address is logged without the values of its secret fields.
void HTTPConnection::handleVersionNotSupported(const std::string& version) {
  CONN_LOG_WARN("HTTP Server: Error 505 - Version Not Supported: %@ (%@)", version,
                ns::loggableText(requestURI().value_or("(null)")));
  HTTPMessage response(505, std::nullopt, HTTPVersion1_1);
  response.setOwnHeaderField("Content-Length", "0");
  writeErrorResponse(response, HTTP_RESPONSE);
}

void HTTPConnection::handleResourceNotFound() {
  HTTPMessage response(404, std::nullopt, HTTPVersion1_1);
  response.setOwnHeaderField("Content-Length", "0");
  writeErrorResponse(response, HTTP_RESPONSE);
}

void HTTPConnection::handleInvalidRequest(const std::optional<ns::Data>&) {
  CONN_LOG_WARN("HTTP Server: Error 400 - Bad Request (%@)", ns::loggableText(requestURI().value_or("(null)")));
  HTTPMessage response(400, std::nullopt, HTTPVersion1_1);
  response.setOwnHeaderField("Content-Length", "0");
  response.setOwnHeaderField("Connection", "close");
  writeErrorResponse(response, HTTP_FINAL_RESPONSE);
}

void HTTPConnection::handleUnknownMethod(const std::string& method) {
  CONN_LOG_WARN("HTTP Server: Error 405 - Method Not Allowed: %@ (%@)", method,
                ns::loggableText(requestURI().value_or("(null)")));
  HTTPMessage response(405, std::nullopt, HTTPVersion1_1);
  response.setOwnHeaderField("Content-Length", "0");
  response.setOwnHeaderField("Connection", "close");
  writeErrorResponse(response, HTTP_FINAL_RESPONSE);
}

ns::Data HTTPConnection::preprocessErrorResponse(HTTPMessage& response) { return preprocessResponse(response); }

ns::Data HTTPConnection::preprocessResponse(HTTPMessage& response) {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  // The connection's own fields pass their checks by their making; the response's are checked.
  response.setOwnHeaderField("Date", httpDateText(static_cast<std::time_t>(ns::Date::now().timeIntervalSince1970())));
  response.setOwnHeaderField("Accept-Ranges", "bytes");
  if (httpResponse_) {
    if (std::optional<HTTPHeaderFields> fields = httpResponse_->httpHeaders()) {
      for (const auto& [name, value] : *fields) {
        if (!response.setHeaderField(name, value)) {
          CONN_LOG_WARN("%@[%p]: Response field refused (would split the head): %@", kThisFile,
                        static_cast<const void*>(this), ns::loggableText(name));
        }
      }
    }
  }
  return headData(response);
}

// A head written straight into the connection's kept buffer when that is free and holds it,
// so that a small body can be read in right behind it (sendResponseHeadersAndBody).
ns::Data HTTPConnection::headData(const HTTPMessage& response) {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  const std::size_t length = response.messageLength();
  if (length > kKeptWriteBufferLength) return response.messageData();
  std::shared_ptr<std::uint8_t[]> buffer = bufferForOneWrite(length);
  response.writeMessage(buffer.get());
  return ns::Data::withBuffer(std::move(buffer), length);
}

// ---- End of a response, death ----

bool HTTPConnection::shouldDie() {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  // Asked when the response goes out and again when it has ended: the request is the same.
  if (requestEndsConnection_) return *requestEndsConnection_;
  const std::string& version = request_.message().versionText();
  const std::string* connection = request_.message().headerFieldValue("Connection");
  bool ends = false;
  if (version == HTTPVersion1_1)
    ends = connection && ns::equalsIgnoringASCIICase(*connection, "close");
  else if (version == HTTPVersion1_0)
    ends = !(connection && ns::equalsIgnoringASCIICase(*connection, "Keep-Alive"));
  requestEndsConnection_ = ends;
  return ends;
}

void HTTPConnection::finishResponse() {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  request_.resetToEmptyRequest();
  requestEndsConnection_.reset();
  if (keptFileResponse_ && keptFileResponse_ == httpResponse_) {
    httpResponse_.reset();
    // Kept for the next file only when nothing else holds it; it lets go of its file now,
    // as a released response would.
    if (soleOwner(keptFileResponse_))
      keptFileResponse_->closeFile();
    else
      keptFileResponse_.reset();
  }
  httpResponse_.reset();
  ranges_.clear();
  rangesHeaders_.clear();
  rangesBoundary_.clear();
  rangeIndex_ = 0;
  responseDataSizes_.clear();
  lastWriteQueued_ = false;
  responseIsChunked_ = false;
  sendsFileRegions_ = false;
}

void HTTPConnection::endResponse(long tag) {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  dropOldestResponseDataSize();
  if (httpResponse_) httpResponse_->connectionDidClose();
  if (tag == HTTP_FINAL_RESPONSE) {
    finishResponse();
    disconnectSocket();
    return;
  }
  const bool doneWithConnection = shouldDie();
  finishResponse();
  if (doneWithConnection) {
    disconnectSocket();
    return;
  }
  if (nextHeadRequested_) {
    // The next head was asked for with the response; its line time-out runs from now, as
    // if it were asked for now (socketShouldTimeoutReadWithTag).
    nextHeadRequested_ = false;
    sentResponseHeaders_ = false;
    lineDeadline_ = dispatch::Clock::nowSeconds() + kTimeoutReadHead;
    if (nextHeadArrived_) {
      nextHeadArrived_ = false;
      readRequestHead(ns::Data());
    }
    return;
  }
  numHeaderLines_ = 0;
  headDeadline_.reset();
  lineDeadline_.reset();
  sentResponseHeaders_ = false;
  startReadingRequest();
}

// For a response that leaves in one write on a connection that stays open: the socket is
// asked for the next head in the same turn as for the write, instead of once more when the
// write has completed. The socket completes the write before the read, and a head that comes
// first (the write had to wait for room) is kept until the response has ended, so requests
// are still answered one after the other.
void HTTPConnection::requestNextHeadWithResponse() {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  if (!asyncSocket_ || nextHeadRequested_ || shouldDie()) return;
  numHeaderLines_ = 0;
  headDeadline_.reset();
  lineDeadline_.reset();
  nextHeadRequested_ = true;
  startReadingRequest();
}

// The last write of a response goes to the socket together with the read of the next head
// (as requestNextHeadWithResponse asks for it): one hop to the socket queue instead of two.
void HTTPConnection::writeLastAndRequestNextHead(const ns::Data& data, double timeout) {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  lastWriteQueued_ = true;
  // The write holds the kept buffer as long as it needs it; between requests the connection
  // holds none (many connections wait at once), the thread one (bufferForOneWrite).
  parkOneWriteBuffer(std::move(oneWriteBuffer_));
  if (!asyncSocket_) return;
  if (nextHeadRequested_ || shouldDie()) {
    asyncSocket_->writeData(data, timeout, HTTP_RESPONSE);
    return;
  }
  numHeaderLines_ = 0;
  headDeadline_.reset();
  nextHeadRequested_ = true;
  // The line's time-out starts when the response has ended (endResponse); until then the
  // socket's own read time-out is renewed (socketShouldTimeoutReadWithTag).
  lineDeadline_.reset();
  asyncSocket_->writeDataThenRead(data, timeout, HTTP_RESPONSE, kTimeoutReadHead, kHeadReadLength, HTTP_REQUEST_HEADER);
}

void HTTPConnection::socketDidDisconnect(const SocketPtr&, const ns::Error& error) {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  if (httpResponse_ && error.code() == DispatchSocketFileRegionEndedError &&
      error.domain() == DispatchSocketErrorDomain)
    httpResponse_->fileRegionEndedEarly();
  asyncSocket_.reset();
  die();
}

void HTTPConnection::die() {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  if (died_.exchange(true, std::memory_order_acq_rel)) return;
  if (httpResponse_) {
    httpResponse_->connectionDidClose();
    httpResponse_.reset();
  }
  ns::NotificationCenter::defaultCenter().post(HTTPConnectionDidDieNotification, shared_from_this());
}

// ---- Sending responses ----

std::uint64_t HTTPConnection::writeQueueSize() const {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  std::uint64_t total = 0;
  for (std::uint64_t size : responseDataSizes_) total += size;
  return total;
}

void HTTPConnection::dropOldestResponseDataSize() {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  if (!responseDataSizes_.empty()) responseDataSizes_.pop_front();
}

HTTPMessage HTTPConnection::newUniRangeResponse(std::uint64_t contentLength) {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  HTTPMessage response(206, std::nullopt, HTTPVersion1_1);
  const _LHRange& range = ranges_[0];
  response.setOwnHeaderField("Content-Length", std::to_string(range.length));
  response.setOwnHeaderField("Content-Range",
                             ns::format("bytes %qu-%qu/%qu", range.location, range.end() - 1, contentLength));
  return response;
}

HTTPMessage HTTPConnection::newMultiRangeResponse(std::uint64_t contentLength) {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  HTTPMessage response(206, std::nullopt, HTTPVersion1_1);
  rangesBoundary_ = ns::UUID().UUIDString();
  rangesHeaders_.clear();
  std::uint64_t actualContentLength = 0;
  for (const _LHRange& range : ranges_) {
    std::string header = "\r\n--" + rangesBoundary_ + "\r\n";
    header += ns::format("Content-Range: bytes %qu-%qu/%qu\r\n\r\n", range.location, range.end() - 1, contentLength);
    actualContentLength += header.size() + range.length;
    rangesHeaders_.push_back(ns::Data(std::move(header)));
  }
  actualContentLength += ("\r\n--" + rangesBoundary_ + "--\r\n").size();
  response.setOwnHeaderField("Content-Length", std::to_string(actualContentLength));
  response.setOwnHeaderField("Content-Type", "multipart/byteranges; boundary=" + rangesBoundary_);
  return response;
}

void HTTPConnection::sendResponseHeadersAndBody() {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  if (!httpResponse_ || !asyncSocket_) return;
  if (std::optional<bool> delay = httpResponse_->delayResponseHeaders(); delay && *delay) return;

  responseIsChunked_ = httpResponse_->isChunked().value_or(false);
  const std::uint64_t contentLength = responseIsChunked_ ? 0 : httpResponse_->contentLength();

  ranges_.clear();
  bool isRangeRequest = false;
  if (!responseIsChunked_) {
    if (const std::string* field = request_.message().headerFieldValue("Range")) {
      if (auto ranges = LHParseRangeField(*field, contentLength)) {
        ranges_ = std::move(*ranges);
        rangeIndex_ = 0;
        isRangeRequest = true;
      }
    }
  }

  HTTPMessage& response = responseHead_;
  if (isRangeRequest)
    response = ranges_.size() == 1 ? newUniRangeResponse(contentLength) : newMultiRangeResponse(contentLength);
  else
    response.resetToResponse(httpResponse_->status().value_or(200), std::nullopt, HTTPVersion1_1);
  if (!isRangeRequest) {
    if (responseIsChunked_) {
      response.setOwnHeaderField("Transfer-Encoding", "chunked");
    } else {
      response.setOwnHeaderField("Content-Length", std::to_string(contentLength));
    }
  }
  const ns::Data head = preprocessResponse(response);

  if ((contentLength == 0 && !responseIsChunked_) || std::string_view(request_.message().methodText()) == "HEAD") {
    sentResponseHeaders_ = true;
    writeLastAndRequestNextHead(head, kTimeoutWriteHead);
    return;
  }
  sentResponseHeaders_ = true;

  // Plain connections send file bodies straight from the file; small ones are read instead,
  // so that they can leave in one write with their head.
  // Whether the socket is secure is settled before its first request is read (a handshake
  // comes first), so it is asked once, a wait on the socket's queue.
  if ((isRangeRequest || contentLength > kCoalescedBodyLength) && !socketIsSecure_) {
    socketIsSecure_ = asyncSocket_->isSecure();
  }
  sendsFileRegions_ = (isRangeRequest || contentLength > kCoalescedBodyLength) && !socketIsSecure_.value_or(true);

  if (!isRangeRequest && !responseIsChunked_ && sendsFileRegions_) {
    // The head goes to the socket with the body's first region, so that both leave in one
    // segment; a body that turns out to have nothing to send yet gets the head alone. The
    // write holds its head until the file region has gone, which with many clients is most
    // of the time: a head in the kept buffer is copied out at its own size, so that the
    // buffer goes now rather than holding 4 KiB for a few hundred bytes per connection.
    if (head.bytes() == oneWriteBuffer_.get()) {
      heldHead_ = ns::Data(head.bytes(), head.length());
      oneWriteBuffer_.reset();
    } else {
      heldHead_ = head;
    }
    continueSendingStandardResponseBody();
    if (heldHead_ && asyncSocket_) asyncSocket_->writeData(*heldHead_, kTimeoutWriteHead, HTTP_PARTIAL_RESPONSE_HEADER);
    heldHead_.reset();
    // A file that left whole in one region: the next head is asked for with it.
    if (lastWriteQueued_) requestNextHeadWithResponse();
    return;
  }
  if (!isRangeRequest && !responseIsChunked_ && contentLength <= kCoalescedBodyLength) {
    // Small bodies travel with their head: one write, one segment. The body is read straight
    // behind the head.
    const std::size_t bodyRoom = static_cast<std::size_t>(contentLength);
    std::shared_ptr<std::uint8_t[]> buffer;
    if (head.bytes() == oneWriteBuffer_.get() && oneWriteBuffer_.use_count() == 2 &&
        head.length() + bodyRoom <= kKeptWriteBufferLength) {
      // The head was written into the kept buffer (headData) and only it refers to it besides
      // the connection: the body goes right behind it.
      std::atomic_thread_fence(std::memory_order_acquire);
      buffer = oneWriteBuffer_;
    } else {
      buffer = bufferForOneWrite(head.length() + bodyRoom);
      std::memcpy(buffer.get(), head.bytes(), head.length());
    }
    const std::size_t bodyLength = httpResponse_->readDataOfLengthInto(bodyRoom, buffer.get() + head.length());
    if (!httpResponse_ || !asyncSocket_) return;
    if (bodyLength == 0) {
      asyncSocket_->writeData(head, kTimeoutWriteHead, HTTP_PARTIAL_RESPONSE_HEADER);
      return;
    }
    responseDataSizes_.push_back(bodyLength);
    const bool done = httpResponse_->isDone();
    // The head's time limit goes with it: a client that never reads cannot hold the
    // connection for ever.
    ns::Data both = ns::Data::withOwner(buffer.get(), head.length() + bodyLength, buffer);
    if (done)
      writeLastAndRequestNextHead(both, kTimeoutWriteHead);
    else
      asyncSocket_->writeData(both, kTimeoutWriteHead, HTTP_PARTIAL_RESPONSE_BODY);
    return;
  }
  if (!isRangeRequest && !responseIsChunked_) {
    const ns::Data data = httpResponse_->readDataOfLength(kMaxBodyPiece);
    if (data.empty()) {
      asyncSocket_->writeData(head, kTimeoutWriteHead, HTTP_PARTIAL_RESPONSE_HEADER);
      return;
    }
    responseDataSizes_.push_back(data.length());
    const bool done = httpResponse_->isDone();
    if (data.length() <= kCoalescedBodyLength) {
      // Small bodies travel with their head: one write, one segment.
      ns::MutableData both(head.length() + data.length());
      std::memcpy(both.mutableBytes(), head.bytes(), head.length());
      std::memcpy(both.mutableBytes() + head.length(), data.bytes(), data.length());
      // The head's time limit goes with it: a client that never reads cannot hold the
      // connection for ever.
      if (done) {
        writeLastAndRequestNextHead(ns::Data(std::move(both)), kTimeoutWriteHead);
        return;
      }
      asyncSocket_->writeData(ns::Data(std::move(both)), kTimeoutWriteHead, HTTP_PARTIAL_RESPONSE_BODY);
    } else {
      asyncSocket_->writeData(head, kTimeoutWriteHead, HTTP_PARTIAL_RESPONSE_HEADER);
      asyncSocket_->writeData(data, kTimeoutWriteBody, done ? HTTP_RESPONSE : HTTP_PARTIAL_RESPONSE_BODY);
    }
    if (done) lastWriteQueued_ = true;
    return;
  }
  asyncSocket_->writeData(head, kTimeoutWriteHead, HTTP_PARTIAL_RESPONSE_HEADER);

  if (!isRangeRequest) {
    const BodyPiece piece = nextBodyPiece(kMaxBodyPiece);
    if (!piece.empty()) {
      responseDataSizes_.push_back(piece.length());
      writeStandardBodyPiece(piece);
    } else if (responseIsChunked_ && httpResponse_ && httpResponse_->isDone()) {
      asyncSocket_->writeData(chunkedTransferLastChunk(), kTimeoutWriteHead, HTTP_RESPONSE);
      lastWriteQueued_ = true;
    }
  } else if (ranges_.size() == 1) {
    continueSendingSingleRangeFrom(ranges_[0].location);
  } else {
    asyncSocket_->writeData(rangesHeaders_[0], kTimeoutWriteHead, HTTP_PARTIAL_RESPONSE_HEADER);
    httpResponse_->setOffset(ranges_[0].location);
    continueSendingMultiRangeResponseBody();
  }
}

// The connection's buffer for a response that leaves in one write, as long as the socket
// holds no part of it any more (it never does once that write has completed, which comes
// before the next response), else a new one: most requests then take no memory of their own.
std::shared_ptr<std::uint8_t[]> HTTPConnection::bufferForOneWrite(std::size_t length) {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  if (length > kKeptWriteBufferLength) return std::make_shared_for_overwrite<std::uint8_t[]>(length);
  if (!soleOwner(oneWriteBuffer_)) {
    // The buffer the thread's last response went out of, once its write has let go of it:
    // with many connections most responses then reuse one warm buffer instead of a new one.
    if (soleOwner(parkedOneWriteBuffer))
      oneWriteBuffer_ = std::move(parkedOneWriteBuffer);
    else
      oneWriteBuffer_ = std::make_shared_for_overwrite<std::uint8_t[]>(kKeptWriteBufferLength);
  }
  return oneWriteBuffer_;
}

std::uint64_t HTTPConnection::maxBodyQueued() const {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  return sendsFileRegions_ ? kMaxFileRegionQueued : kMaxBodyQueued;
}

HTTPConnection::BodyPiece HTTPConnection::nextBodyPiece(std::uint64_t length) {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  BodyPiece piece;
  if (sendsFileRegions_) {
    if (std::optional<HTTPFileRegion> region = httpResponse_->readFileRegionOfLength(length)) {
      piece.region = std::move(*region);
      return piece;
    }
    // Not a file after all: bytes in memory, within the bound for them.
    sendsFileRegions_ = false;
    const std::uint64_t queued = writeQueueSize();
    length = std::min(length, queued < kMaxBodyQueued ? kMaxBodyQueued - queued : 0);
    if (length == 0) return piece;
  }
  piece.data = httpResponse_->readDataOfLength(length);
  return piece;
}

void HTTPConnection::writeBodyPiece(const BodyPiece& piece, double timeout, long tag) {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  if (heldHead_) {
    const ns::Data head = std::move(*heldHead_);
    heldHead_.reset();
    if (piece.region.length > 0) {
      asyncSocket_->writeDataThenFileRegion(head, kTimeoutWriteHead, HTTP_PARTIAL_RESPONSE_HEADER, piece.region.fd,
                                            piece.region.offset, piece.region.length, piece.region.owner, timeout, tag);
      return;
    }
    asyncSocket_->writeData(head, kTimeoutWriteHead, HTTP_PARTIAL_RESPONSE_HEADER);
  }
  if (piece.region.length > 0) {
    asyncSocket_->writeFileRegion(piece.region.fd, piece.region.offset, piece.region.length, piece.region.owner,
                                  timeout, tag);
  } else {
    asyncSocket_->writeData(piece.data, timeout, tag);
  }
}

void HTTPConnection::writeStandardBodyPiece(const BodyPiece& piece) {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  if (!asyncSocket_ || !httpResponse_) return;
  const bool done = httpResponse_->isDone();
  if (responseIsChunked_) {
    asyncSocket_->writeData(chunkedTransferSizeLineForLength(piece.length()), kTimeoutWriteHead,
                            HTTP_CHUNKED_RESPONSE_HEADER);
    writeBodyPiece(piece, kTimeoutWriteBody, HTTP_CHUNKED_RESPONSE_BODY);
    if (done) {
      asyncSocket_->writeData(chunkedTransferFooter(), kTimeoutWriteHead, HTTP_RESPONSE);
      lastWriteQueued_ = true;
    } else {
      asyncSocket_->writeData(DispatchSocket::CRLFData(), kTimeoutWriteHead, HTTP_CHUNKED_RESPONSE_FOOTER);
    }
    return;
  }
  writeBodyPiece(piece, kTimeoutWriteBody, done ? HTTP_RESPONSE : HTTP_PARTIAL_RESPONSE_BODY);
  if (done) lastWriteQueued_ = true;
}

void HTTPConnection::continueSendingStandardResponseBody() {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  if (!httpResponse_ || !asyncSocket_ || lastWriteQueued_ || !sentResponseHeaders_) return;
  const std::uint64_t queued = writeQueueSize();
  if (queued >= maxBodyQueued()) return;
  const BodyPiece piece = nextBodyPiece(maxBodyQueued() - queued);
  if (!httpResponse_ || !asyncSocket_) return;
  if (piece.empty()) {
    // A chunked response may report its end only after its last data went out; the last
    // chunk must still be written or the client waits for ever.
    if (responseIsChunked_ && httpResponse_->isDone()) {
      asyncSocket_->writeData(chunkedTransferLastChunk(), kTimeoutWriteHead, HTTP_RESPONSE);
      lastWriteQueued_ = true;
    }
    return;
  }
  responseDataSizes_.push_back(piece.length());
  writeStandardBodyPiece(piece);
}

void HTTPConnection::continueSendingSingleRangeFrom(std::uint64_t location) {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  httpResponse_->setOffset(location);
  continueSendingSingleRangeResponseBody();
}

void HTTPConnection::continueSendingSingleRangeResponseBody() {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  if (!httpResponse_ || !asyncSocket_ || lastWriteQueued_ || ranges_.empty()) return;
  const std::uint64_t queued = writeQueueSize();
  if (queued >= maxBodyQueued()) return;
  const _LHRange& range = ranges_[0];
  const std::uint64_t offset = httpResponse_->offset();
  const std::uint64_t remaining = offset < range.end() ? range.end() - offset : 0;
  if (remaining == 0) return;
  BodyPiece piece = nextBodyPiece(std::min(remaining, maxBodyQueued() - queued));
  if (piece.empty() || !asyncSocket_) return;
  piece.truncate(remaining);
  responseDataSizes_.push_back(piece.length());
  const bool last = piece.length() == remaining;
  writeBodyPiece(piece, kTimeoutWriteBody, last ? HTTP_RESPONSE : HTTP_PARTIAL_RANGE_RESPONSE_BODY);
  if (last) lastWriteQueued_ = true;
}

void HTTPConnection::continueSendingMultiRangeResponseBody() {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  if (!httpResponse_ || !asyncSocket_ || lastWriteQueued_ || rangeIndex_ >= ranges_.size()) return;
  const std::uint64_t queued = writeQueueSize();
  if (queued >= maxBodyQueued()) return;

  const _LHRange* range = &ranges_[rangeIndex_];
  std::uint64_t offset = httpResponse_->offset();
  std::uint64_t remaining = offset >= range->location && offset < range->end() ? range->end() - offset : 0;
  if (remaining == 0) {
    if (rangeIndex_ + 1 >= ranges_.size()) {
      asyncSocket_->writeData(ns::Data("\r\n--" + rangesBoundary_ + "--\r\n"), kTimeoutWriteHead, HTTP_RESPONSE);
      lastWriteQueued_ = true;
      return;
    }
    ++rangeIndex_;
    range = &ranges_[rangeIndex_];
    asyncSocket_->writeData(rangesHeaders_[rangeIndex_], kTimeoutWriteHead, HTTP_PARTIAL_RESPONSE_HEADER);
    httpResponse_->setOffset(range->location);
    remaining = range->length;
  }
  BodyPiece piece = nextBodyPiece(std::min(remaining, maxBodyQueued() - queued));
  if (piece.empty() || !asyncSocket_) return;
  piece.truncate(remaining);
  responseDataSizes_.push_back(piece.length());
  writeBodyPiece(piece, kTimeoutWriteBody, HTTP_PARTIAL_RANGES_RESPONSE_BODY);
}

void HTTPConnection::socketDidWriteDataWithTag(const SocketPtr&, long tag) {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  writeProgress_.writeCompleted();
  switch (tag) {
    case HTTP_PARTIAL_RESPONSE_BODY:
      dropOldestResponseDataSize();
      continueSendingStandardResponseBody();
      break;
    case HTTP_CHUNKED_RESPONSE_BODY:
      dropOldestResponseDataSize();
      break;
    case HTTP_CHUNKED_RESPONSE_FOOTER:
      continueSendingStandardResponseBody();
      break;
    case HTTP_PARTIAL_RANGE_RESPONSE_BODY:
      dropOldestResponseDataSize();
      continueSendingSingleRangeResponseBody();
      break;
    case HTTP_PARTIAL_RANGES_RESPONSE_BODY:
      dropOldestResponseDataSize();
      continueSendingMultiRangeResponseBody();
      break;
    case HTTP_RESPONSE:
    case HTTP_FINAL_RESPONSE:
      endResponse(tag);
      break;
    default:
      break;
  }
}

std::optional<double> HTTPConnection::socketShouldTimeoutReadWithTag(const SocketPtr&, long tag, double,
                                                                     std::uint64_t) {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  if (tag != HTTP_REQUEST_HEADER) return std::nullopt;
  // The response's write has its own time-out.
  if (nextHeadRequested_) return kTimeoutReadHead;
  if (!lineDeadline_) return std::nullopt;
  const double left = headReadTimeLeft(dispatch::Clock::nowSeconds());
  if (left <= 0) return std::nullopt;
  return left;
}

// Seconds left for the head line being read: its own time-out, and the whole head's.
double HTTPConnection::headReadTimeLeft(double now) const {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  double left = *lineDeadline_ - now;
  if (headDeadline_) left = std::min(left, *headDeadline_ - now);
  return left;
}

std::optional<double> HTTPConnection::socketShouldTimeoutWriteWithTag(const SocketPtr&, long, double,
                                                                      std::uint64_t bytesDone) {
  DCHECK_CALLED_ON_QUEUE(onConnectionQueue_);
  if (writeProgress_.progressedSinceLastLook(bytesDone)) return kTimeoutWriteBody;
  return std::nullopt;
}

void HTTPConnection::responseHasAvailableData(const std::shared_ptr<HTTPResponse>& sender) {
  auto self = shared_from_this();
  connectionQueue_.async([self, sender] {
    DCHECK_CALLED_ON_QUEUE(self->onConnectionQueue_);
    if (sender != self->httpResponse_) {
      CONN_LOG_WARN("%@[%p]: %@ - Sender is not current httpResponse", kThisFile, static_cast<const void*>(self.get()),
                    "responseHasAvailableData:");
      return;
    }
    if (!self->sentResponseHeaders_) {
      self->sendResponseHeadersAndBody();
    } else if (self->ranges_.empty()) {
      self->continueSendingStandardResponseBody();
    } else if (self->ranges_.size() == 1) {
      self->continueSendingSingleRangeResponseBody();
    } else {
      self->continueSendingMultiRangeResponseBody();
    }
  });
}

void HTTPConnection::responseDidAbort(const std::shared_ptr<HTTPResponse>& sender) {
  auto self = shared_from_this();
  connectionQueue_.async([self, sender] {
    DCHECK_CALLED_ON_QUEUE(self->onConnectionQueue_);
    if (sender != self->httpResponse_) {
      CONN_LOG_WARN("%@[%p]: %@ - Sender is not current httpResponse", kThisFile, static_cast<const void*>(self.get()),
                    "responseDidAbort:");
      return;
    }
    if (self->asyncSocket_) self->asyncSocket_->disconnectAfterWriting();
  });
}
