/*
 * Supplies what the request serializers share: default header texts, form encoding, and the
 * placing of parameters in a URL, a body or a multipart form. Nested parameters are flattened into
 * field and value pairs; for forms these are escaped and joined with ampersands, and HCApplyQuery
 * puts the result into the request. Multipart parts use the same flattening but take their values
 * unescaped. The one piece of changing shared state is the last user agent text, kept under a
 * mutex.
 */
#include "httpclient/HCURLRequestSerialization.h"

#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>

#include "cg/ImageContext.h"
#include "device/Device.h"
#include "dispatch/Mutex.h"
#include "dispatch/Queue.h"
#include "httpclient/HCStringEncoding.h"
#include "httpclient/HCURLRequestSerializationImpl.h"
#include "ns/Bundle.h"
#include "ns/Format.h"
#include "ns/JSON.h"
#include "ns/Locale.h"
#include "ns/OutputStream.h"
#include "ns/PropertyList.h"
#include "ns/StringUtils.h"

namespace {

// Runs the registration during static initialization; the variable is there only to give the call
// a place to happen.
const bool kHCURLRequestSerializationRegistered = HCRegisterRequestSerializerClasses<HCRequestSerializerTraits>();

std::string describe(const ns::Value& value) { return ns::format("%@", value); }

bool isASCII(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string HCDefaultUserAgent() {
  auto bundle = ns::Bundle::mainBundle();
  auto info = [&](const char* key) -> std::optional<std::string> {
    if (!bundle) return std::nullopt;
    const ns::Value value = bundle->objectForInfoDictionaryKey(key);
    // A value of another type counts as missing, so the fallbacks below apply to it as well.
    if (!value.isString()) return std::nullopt;
    return *value.getString();
  };
  std::string name = info("CFBundleExecutable").value_or(info("CFBundleIdentifier").value_or(""));
  const auto shortVersion = info("CFBundleShortVersionString");
  std::string version = shortVersion ? *shortVersion : info("CFBundleVersion").value_or("");
  // One look at the device's facts for both (each of the device's accessors takes one).
  std::shared_ptr<const device::Profile> facts = device::Device::current()->sharedProfile();
  const double scale = cg::mainScreenScale();
  // The same facts give the same text: serializers made one after another (a manager per
  // request) take the last one made. A changed profile is another object, and the one held
  // here cannot be replaced by a new one at its address.
  struct Last {
    // Guards the four inputs and the text made from them. They are replaced together, so the text
    // always belongs to the inputs beside it.
    dispatch::Mutex mutex;
    std::string name GUARDED_BY(mutex);
    std::string version GUARDED_BY(mutex);
    std::shared_ptr<const device::Profile> facts GUARDED_BY(mutex);
    double scale GUARDED_BY(mutex) = 0;
    std::string text GUARDED_BY(mutex);
  };
  // Never deleted, so a call made while the process exits still finds a live mutex.
  static auto* last = new Last();
  {
    dispatch::MutexLock lock(last->mutex);
    if (last->facts == facts && last->scale == scale && last->name == name && last->version == version)
      return last->text;
  }
  // The lock is not held while the text is made. Two threads may therefore both make it; each
  // returns its own correct text and the later one stays stored. A scale of 2 reads "Scale/2.00".
  std::string text = ns::format("%@/%@ (%@; iOS %@; Scale/%0.2f)", ns::Value(name), ns::Value(version), facts->model,
                                facts->systemVersion, scale);
  if (!isASCII(text)) text = HCASCIITransliteration(text);
  dispatch::MutexLock lock(last->mutex);
  last->name = std::move(name);
  last->version = std::move(version);
  last->facts = std::move(facts);
  last->scale = scale;
  last->text = text;
  return text;
}

// --- form encoding ----------------------------------------------------------------------

namespace {

void hcAppendEscapedQueryComponent(std::string& out, std::string_view text) {
  // Percent-encoding works byte by byte on UTF-8, so no character or surrogate pair is
  // ever split, whatever the length of the text.
  static const char* hex = "0123456789ABCDEF";
  // The bytes must be unsigned: a negative char would index outside the hex digits. "é" is the
  // bytes C3 A9; for C3 the high half 12 gives "C" and the low half 3 gives "3", so the result is
  // "%C3%A9". A space becomes "%20", not a plus sign.
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~' || c == '/' || c == '?';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

void hcAppendEncodedPair(std::string& out, std::string_view field, const ns::Value& value) {
  hcAppendEscapedQueryComponent(out, field);
  // Null and the empty string stay apart: field "a" gives "a" for null and "a=" for an empty
  // string.
  if (value.isNull()) return;
  out += '=';
  // A string describes itself.
  if (const std::string* text = value.getString()) {
    hcAppendEscapedQueryComponent(out, *text);
  } else {
    hcAppendEscapedQueryComponent(out, describe(value));
  }
}

// A dictionary's entries in the order of its sorted keys, without copying them.
std::vector<const ns::Dictionary::Entry*> hcSortedEntries(const ns::Dictionary& dict) {
  // The pointers lead into the dictionary, so they hold only while it lives unchanged.
  std::vector<const ns::Dictionary::Entry*> entries;
  entries.reserve(dict.size());
  for (const auto& entry : dict) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
    // Equal keys must compare as false, because std::sort requires a strict order.
    return ns::compare(a->first, b->first) == ns::ComparisonResult::OrderedAscending;
  });
  return entries;
}

// Recurses until it meets plain values, lengthening the field name on the way. With no key, {"a":
// {"y": 1, "x": [2, 3]}} passes through "a", "a[x]" and "a[x][]" and gives a[x][]=2, a[x][]=3,
// a[y]=1. An empty dictionary or array gives no pair at all.
void hcFlattenQueryPairsInto(std::vector<HCQueryStringPair>& pairs, const std::optional<std::string>& key,
                             const ns::Value& value) {
  if (const ns::Dictionary* dict = value.getDictionary()) {
    for (const std::string& nested : dict->sortedKeys())
      hcFlattenQueryPairsInto(pairs, key ? ns::format("%@[%@]", *key, nested) : nested, (*dict)[nested]);
  } else if (const ns::Array* items = value.getArray()) {
    const std::string field = ns::format("%@[]", key ? ns::Value(*key) : ns::Value());
    for (const auto& item : *items) hcFlattenQueryPairsInto(pairs, field, item);
  } else {
    // A plain value with no key is filed under the text that describes null, the same text an
    // array without a key puts before its brackets.
    pairs.push_back({key ? *key : describe(ns::Value()), value});
  }
}

}  // namespace

std::string HCEscapedQueryComponent(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  hcAppendEscapedQueryComponent(out, text);
  return out;
}

std::string HCQueryStringPair::URLEncodedStringValue() const {
  std::string out;
  hcAppendEncodedPair(out, field, value);
  return out;
}

std::vector<HCQueryStringPair> HCFlattenedQueryPairs(const std::optional<std::string>& key, const ns::Value& value) {
  std::vector<HCQueryStringPair> pairs;
  hcFlattenQueryPairsInto(pairs, key, value);
  return pairs;
}

std::string HCFormEncodedQuery(const ns::Value& parameters) {
  std::string query;
  const auto append = [&query](std::string_view field, const ns::Value& value) {
    if (!query.empty()) query += '&';
    hcAppendEncodedPair(query, field, value);
  };
  // The usual parameters, a dictionary of plain values, are encoded straight from it; nested
  // containers are flattened first.
  if (const ns::Dictionary* dict = parameters.getDictionary()) {
    for (const ns::Dictionary::Entry* entry : hcSortedEntries(*dict)) {
      // A plain value would flatten to exactly one pair under its own key, so skipping that step
      // gives the same text without building a vector.
      if (!entry->second.getDictionary() && !entry->second.getArray()) {
        append(entry->first, entry->second);
        continue;
      }
      for (const auto& pair : HCFlattenedQueryPairs(entry->first, entry->second)) append(pair.field, pair.value);
    }
    return query;
  }
  for (const auto& pair : HCFlattenedQueryPairs(std::nullopt, parameters)) append(pair.field, pair.value);
  return query;
}

const std::vector<std::string>& HCObservedRequestProperties() {
  static const auto* names =
      new std::vector<std::string>{"allowsCellularAccess",    "cachePolicy",        "HTTPShouldHandleCookies",
                                   "HTTPShouldUsePipelining", "networkServiceType", "timeoutInterval"};
  return *names;
}

std::string HCDefaultAcceptLanguage(const std::vector<std::string>& preferredLanguages) {
  std::string header;
  for (std::size_t i = 0; i < preferredLanguages.size(); ++i) {
    const float q = 1.0f - 0.1f * static_cast<float>(i);
    char qText[16];
    // One significant digit hides the rounding of float arithmetic: the steps print as "1", "0.9",
    // "0.8".
    std::snprintf(qText, sizeof qText, "%0.1g", static_cast<double>(q));
    if (!header.empty()) header += ", ";
    header += preferredLanguages[i] + ";q=" + qText;
    // The sixth language has 1 - 0.1 * 5 = 0.5 and is the last one listed. For "en" and "fr" the
    // header is "en;q=1, fr;q=0.9".
    if (q <= 0.5f) break;
  }
  return header;
}

std::string HCASCIITransliteration(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  // The steps run in order: any script to Latin letters, Latin letters to their nearest ASCII
  // ones, then removal of what is left. "é" becomes "e".
  std::unique_ptr<icu::Transliterator> transform(
      icu::Transliterator::createInstance("Any-Latin; Latin-ASCII; [:^ASCII:] Remove", UTRANS_FORWARD, status));
  // If ICU cannot build the transform, the text comes back as it was, characters outside ASCII
  // included.
  if (U_FAILURE(status) || !transform) return text;
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  transform->transliterate(unicode);
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

ns::Error HCInapplicableStringEncodingError(std::uint64_t stringEncoding) {
  return ns::Error::withDescription(
      ns::CocoaErrorDomain, ns::FileWriteInapplicableStringEncodingError,
      "The text cannot be written in the string encoding " + std::to_string(stringEncoding) + ".");
}

bool HCApplyQuery(ns::URLRequest& request, const std::optional<std::string>& query, bool inURI,
                  std::uint64_t stringEncoding, bool emptyInURI, ns::Error* error) {
  if (inURI) {
    // With no query, no URL, or an empty query that is not wanted, the request stays as it is and
    // this still counts as success.
    if (query && (emptyInURI || !query->empty()) && request.url()) {
      // Continues a query the URL already has: "?a=1" grows to "?a=1&b=2", while a URL without one
      // gets "?b=2".
      const std::string base = request.url()->absoluteString() + (request.url()->query() ? "&" : "?");
      auto url = ns::URL::URLWithString(base + *query);
      // A URL holds no brackets: those of field names go escaped, which reads the same.
      if (!url && query->find_first_of("[]") != std::string::npos) {
        std::string escaped;
        for (char c : *query) escaped += c == '[' ? "%5B" : c == ']' ? "%5D" : std::string(1, c);
        url = ns::URL::URLWithString(base + escaped);
      }
      // Parameters are never dropped silently.
      if (!url) {
        ns::setError(error, ns::Error::urlError(ns::URLErrorBadURL, base + *query));
        return false;
      }
      request.setURL(*url);
    }
    return true;
  }
  // The text is encoded before the request is touched, so a failure leaves the request unchanged.
  // A missing query is sent as an empty body, still with the form type.
  auto body = HCEncodeString(query.value_or(""), stringEncoding);
  if (!body) {
    ns::setError(error, HCInapplicableStringEncodingError(stringEncoding));
    return false;
  }
  if (!request.valueForHTTPHeaderField("Content-Type"))
    request.setValue("application/x-www-form-urlencoded", "Content-Type");
  request.setHTTPBody(ns::Data(std::move(*body)));
  return true;
}

void HCAppendFormParameters(HCMultipartFormData& form, const ns::Value& parameters, std::uint64_t stringEncoding) {
  // Without this check, flattening a null value would still give one pair and so add a part nobody
  // asked for.
  if (parameters.isNull()) return;
  for (const auto& pair : HCFlattenedQueryPairs(std::nullopt, parameters)) {
    // Stays empty for a null value, which gives a part with the field's name and no content rather
    // than a text describing null.
    ns::Data data;
    if (const ns::Data* bytes = pair.value.getData()) {
      data = *bytes;
    } else if (!pair.value.isNull()) {
      auto text = HCEncodeString(describe(pair.value), stringEncoding);
      if (!text) continue;
      data = ns::Data(std::move(*text));
    }
    form.appendPartWithFormData(data, pair.field);
  }
}

ns::URLRequest HCRequestWritingBodyStreamToFile(const ns::URLRequest& request, const ns::URL& fileURL,
                                                std::function<void(const ns::Error&)> completion) {
  std::shared_ptr<ns::InputStream> input = request.HTTPBodyStream();
  const auto path = fileURL.path();
  std::shared_ptr<ns::OutputStream> output =
      fileURL.isFileURL() && path ? ns::OutputStream::outputStreamToFileAtPath(*path, false) : nullptr;
  dispatch::Queue::global().async([input, output, fileURL, completion] {
    ns::Error error;
    // A missing body stream or a URL that is not a file is reported through the completion like a
    // stream error; the caller has its request back by then or soon after.
    if (!input || !output) {
      error = ns::Error::urlError(ns::URLErrorCannotCreateFile, fileURL);
    } else {
      input->open();
      output->open();
      std::uint8_t buffer[1024];
      while (input->hasBytesAvailable() && output->hasSpaceAvailable()) {
        const long read = input->read(buffer, sizeof buffer);
        // Leaving the loop by break, not by return, makes sure that both streams are closed and
        // the completion is called.
        if (read < 0 || input->streamError()) {
          error = input->streamError();
          break;
        }
        long written = 0;
        if (read > 0) written = output->write(buffer, static_cast<std::size_t>(read));
        if (written < 0 || output->streamError()) {
          error = output->streamError();
          break;
        }
        // A stream may claim to have bytes and then read none at its end; without this the loop
        // might not finish.
        if (read == 0 && written == 0) break;
      }
      output->close();
      input->close();
    }
    if (completion) dispatch::Queue::main().async([completion, error] { completion(error); });
  });
  // The background copy uses up the body stream, so the returned request must not hold it too. The
  // caller's own request is left as it was.
  ns::URLRequest copy = request;
  copy.setHTTPBodyStream(nullptr);
  return copy;
}

// The header declares these instantiations extern, so the files that include it rely on the code
// generated here and would not link without it.
template class HCHTTPRequestSerializerT<HCRequestSerializerTraits>;
template class HCJSONRequestSerializerT<HCRequestSerializerTraits>;
template class HCPropertyListRequestSerializerT<HCRequestSerializerTraits>;
