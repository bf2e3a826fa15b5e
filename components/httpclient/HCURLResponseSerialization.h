#pragma once

// Response serializers: turn the body of a finished HTTP task into the object its
// completion receives, after checking the reply's status code and content type.
//
// HCHTTPResponseSerializer validates and hands the bytes back; the JSON, XML-parser,
// property-list and image serializers decode the body; the compound tries a list of
// serializers in order. Serializers are configured once and then only read, so one
// instance may serve several threads at once; image decoding alone is serialized, by a
// process-wide lock (hc_safeImageWithData).
//
// A status-only failure still decodes the body, so a caller receives both an object (a
// JSON error body, say) and the -1011 error; a content-type failure gives no object.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ns/Coding.h"
#include "ns/Data.h"
#include "ns/Error.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/Object.h"
#include "ns/Value.h"
#include "ns/url/URLResponse.h"
#include "ui/Image.h"

inline constexpr const char* HCURLResponseSerializationErrorDomain = "com.httpclient.error.serialization.response";
// User-information keys of validation errors: the failing response and, when there was a
// body, its bytes.
inline constexpr const char* HCNetworkingOperationFailingURLResponseErrorKey =
    "com.httpclient.serialization.response.error.response";
inline constexpr const char* HCNetworkingOperationFailingURLResponseDataErrorKey =
    "com.httpclient.serialization.response.error.data";

using HCURLResponsePtr = std::shared_ptr<ns::URLResponse>;
using HCResponseData = std::optional<ns::Data>;

// The interface a session manager calls once per finished data task. nullopt is "no
// object"; the error out-parameter may be null.
class HCURLResponseSerialization {
public:
  virtual ~HCURLResponseSerialization() = default;
  [[nodiscard]] virtual std::optional<ns::Value> responseObjectForResponse(const HCURLResponsePtr& response,
                                                                           const HCResponseData& data,
                                                                           ns::Error* error) const = 0;
};

// Status codes a serializer accepts; the default is 200 to 299.
using HCIndexSet = std::set<std::int64_t>;

class HCHTTPResponseSerializer : public ns::Object, public ns::Coding, public HCURLResponseSerialization {
public:
  HCHTTPResponseSerializer();
  static std::shared_ptr<HCHTTPResponseSerializer> serializer();

  // Only stored (the platform's UTF-8 value by default); no serializer reads it.
  std::uint64_t stringEncoding() const { return stringEncoding_; }
  void setStringEncoding(std::uint64_t encoding) { stringEncoding_ = encoding; }
  // nullopt switches the check off.
  const std::optional<HCIndexSet>& acceptableStatusCodes() const { return *acceptableStatusCodes_; }
  void setAcceptableStatusCodes(std::optional<HCIndexSet> codes);
  const std::optional<std::set<std::string>>& acceptableContentTypes() const { return *acceptableContentTypes_; }
  void setAcceptableContentTypes(std::optional<std::set<std::string>> types);

  // False for an unacceptable reply; the error (status error, with the content-type error
  // under it, else the content-type error, else none) is written only then.
  [[nodiscard]] bool validateResponse(const HCURLResponsePtr& response, const HCResponseData& data,
                                      ns::Error* error) const;

  // Validates and returns the body unchanged (a data value; nullopt for no body).
  [[nodiscard]] std::optional<ns::Value> responseObjectForResponse(const HCURLResponsePtr& response,
                                                                   const HCResponseData& data,
                                                                   ns::Error* error) const override;

  // A new serializer of the same class; see each class for what it carries over.
  virtual std::shared_ptr<HCHTTPResponseSerializer> copy() const;

  static bool supportsSecureCoding() { return true; }
  std::string className() const override { return "HCHTTPResponseSerializer"; }
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<HCHTTPResponseSerializer> initWithCoder(ns::KeyedUnarchiver& coder);
  // The class names every archive of serializers needs allowed when it is read.
  static std::vector<std::string> archiveClassNames();

protected:
  // Reads the base values into an instance that `init` already set up.
  void decodeBase(ns::KeyedUnarchiver& coder);
  // The gate of the decoding serializers: false when they must return no object.
  [[nodiscard]] bool passesGate(const HCURLResponsePtr& response, const HCResponseData& data, ns::Error* error) const;

  // Shared and never changed in place: a serializer is made per manager, and its defaults
  // (a hundred status codes) are built once and shared by all, as are copies' sets.
  using StatusCodes = std::shared_ptr<const std::optional<HCIndexSet>>;
  using ContentTypes = std::shared_ptr<const std::optional<std::set<std::string>>>;
  // For a class's default content types, made once.
  void useContentTypes(ContentTypes types) { acceptableContentTypes_ = std::move(types); }
  static ContentTypes makeContentTypes(std::set<std::string> types);

private:
  std::uint64_t stringEncoding_ = 4;
  StatusCodes acceptableStatusCodes_;
  ContentTypes acceptableContentTypes_;
};

class HCJSONResponseSerializer : public HCHTTPResponseSerializer {
public:
  HCJSONResponseSerializer();
  static std::shared_ptr<HCJSONResponseSerializer> serializer() { return serializerWithReadingOptions(0); }
  static std::shared_ptr<HCJSONResponseSerializer> serializerWithReadingOptions(unsigned readingOptions);

  unsigned readingOptions() const { return readingOptions_; }
  void setReadingOptions(unsigned options) { readingOptions_ = options; }
  bool removesKeysWithNullValues() const { return removesKeysWithNullValues_; }
  void setRemovesKeysWithNullValues(bool on) { removesKeysWithNullValues_ = on; }

  // No object for an empty body or a body of one space; otherwise the parsed value, with
  // the parse error (validation error chained under it) on failure.
  [[nodiscard]] std::optional<ns::Value> responseObjectForResponse(const HCURLResponsePtr& response,
                                                                   const HCResponseData& data,
                                                                   ns::Error* error) const override;
  std::shared_ptr<HCHTTPResponseSerializer> copy() const override;

  std::string className() const override { return "HCJSONResponseSerializer"; }
  std::vector<std::string> superclassNames() const override { return {"HCHTTPResponseSerializer", "NSObject"}; }
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<HCJSONResponseSerializer> initWithCoder(ns::KeyedUnarchiver& coder);

private:
  unsigned readingOptions_ = 0;
  bool removesKeysWithNullValues_ = false;
};

// The null-free form of a parsed JSON value: dictionary entries whose value is null go,
// recursively through arrays and dictionaries; nulls inside arrays stay.
ns::Value HCJSONObjectByRemovingKeysWithNullValues(const ns::Value& object, unsigned readingOptions);

// Answers a new, unstarted ns::XMLParser over the body.
class HCXMLParserResponseSerializer : public HCHTTPResponseSerializer {
public:
  HCXMLParserResponseSerializer();
  static std::shared_ptr<HCXMLParserResponseSerializer> serializer() {
    return std::make_shared<HCXMLParserResponseSerializer>();
  }
  [[nodiscard]] std::optional<ns::Value> responseObjectForResponse(const HCURLResponsePtr& response,
                                                                   const HCResponseData& data,
                                                                   ns::Error* error) const override;
  std::shared_ptr<HCHTTPResponseSerializer> copy() const override;
  std::string className() const override { return "HCXMLParserResponseSerializer"; }
  std::vector<std::string> superclassNames() const override { return {"HCHTTPResponseSerializer", "NSObject"}; }
  static std::shared_ptr<HCXMLParserResponseSerializer> initWithCoder(ns::KeyedUnarchiver& coder);
};

class HCPropertyListResponseSerializer : public HCHTTPResponseSerializer {
public:
  HCPropertyListResponseSerializer();
  // XML format, immutable reading.
  static std::shared_ptr<HCPropertyListResponseSerializer> serializer() { return serializerWithFormat(100, 0); }
  static std::shared_ptr<HCPropertyListResponseSerializer> serializerWithFormat(unsigned format, unsigned readOptions);

  // Stored only: reading takes whatever format the body has.
  unsigned format() const { return format_; }
  void setFormat(unsigned format) { format_ = format; }
  unsigned readOptions() const { return readOptions_; }
  void setReadOptions(unsigned options) { readOptions_ = options; }

  [[nodiscard]] std::optional<ns::Value> responseObjectForResponse(const HCURLResponsePtr& response,
                                                                   const HCResponseData& data,
                                                                   ns::Error* error) const override;
  std::shared_ptr<HCHTTPResponseSerializer> copy() const override;
  std::string className() const override { return "HCPropertyListResponseSerializer"; }
  std::vector<std::string> superclassNames() const override { return {"HCHTTPResponseSerializer", "NSObject"}; }
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<HCPropertyListResponseSerializer> initWithCoder(ns::KeyedUnarchiver& coder);

private:
  unsigned format_ = 0;
  unsigned readOptions_ = 0;
};

// Answers a ui::Image (as an object value). With inflation on, PNG and JPEG replies of at
// most InflationPixelLimit pixels and 8 bits per component are redrawn once into a
// device-RGB bitmap here, on the serializer's queue, so that showing them costs no decode
// on the main thread; larger ones are handed on as decoded. Their size is read from the
// file's header first, so an image too large to inflate is decoded only once.
class HCImageResponseSerializer : public HCHTTPResponseSerializer {
public:
  static constexpr std::uint64_t InflationPixelLimit = 1024 * 1024;

  HCImageResponseSerializer();
  static std::shared_ptr<HCImageResponseSerializer> serializer() {
    return std::make_shared<HCImageResponseSerializer>();
  }

  double imageScale() const { return imageScale_; }
  void setImageScale(double scale) { imageScale_ = scale; }
  bool automaticallyInflatesResponseImage() const { return inflates_; }
  void setAutomaticallyInflatesResponseImage(bool on) { inflates_ = on; }

  [[nodiscard]] std::optional<ns::Value> responseObjectForResponse(const HCURLResponsePtr& response,
                                                                   const HCResponseData& data,
                                                                   ns::Error* error) const override;
  std::shared_ptr<HCHTTPResponseSerializer> copy() const override;
  std::string className() const override { return "HCImageResponseSerializer"; }
  std::vector<std::string> superclassNames() const override { return {"HCHTTPResponseSerializer", "NSObject"}; }
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<HCImageResponseSerializer> initWithCoder(ns::KeyedUnarchiver& coder);

private:
  double imageScale_;
  bool inflates_ = true;
};

// Tries its members in order; the first that answers an object wins. When none does, it
// behaves as the base serializer (validates, answers the body).
class HCCompoundResponseSerializer : public HCHTTPResponseSerializer {
public:
  using Serializers = std::vector<std::shared_ptr<HCHTTPResponseSerializer>>;

  static std::shared_ptr<HCCompoundResponseSerializer> compoundSerializerWithResponseSerializers(
      Serializers serializers);
  static std::shared_ptr<HCCompoundResponseSerializer> serializer() {
    return std::make_shared<HCCompoundResponseSerializer>();
  }

  const Serializers& responseSerializers() const { return serializers_; }
  void setResponseSerializers(Serializers serializers) { serializers_ = std::move(serializers); }

  [[nodiscard]] std::optional<ns::Value> responseObjectForResponse(const HCURLResponsePtr& response,
                                                                   const HCResponseData& data,
                                                                   ns::Error* error) const override;
  std::shared_ptr<HCHTTPResponseSerializer> copy() const override;
  std::string className() const override { return "HCCompoundResponseSerializer"; }
  std::vector<std::string> superclassNames() const override { return {"HCHTTPResponseSerializer", "NSObject"}; }
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<HCCompoundResponseSerializer> initWithCoder(ns::KeyedUnarchiver& coder);

private:
  Serializers serializers_;
};

// B chained under A: A with B as its underlying error, unless either is empty (the other is
// the answer) or A already has an underlying error (A unchanged).
ns::Error HCErrorWithUnderlyingError(const ns::Error& error, const ns::Error& underlyingError);
// Whether the error, or an error under it, is the -1016 content-type error.
bool HCErrorOrUnderlyingErrorHasCodeInDomain(const ns::Error& error, std::int64_t code, const std::string& domain);

// The image of `data` (ui::Image::imageWithData) decoded under one process-wide lock, so
// at most one such decode runs at a time.
ui::ImagePtr hc_safeImageWithData(const ns::Data& data);
