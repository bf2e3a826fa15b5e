#pragma once

// Response serializers of the share client: check a finished reply's status code and
// content type, and turn its body into the object callers receive.
//
// VVSocialHTTPResponseSerializer validates and hands the bytes back unchanged; the JSON,
// XML-parser, property-list and image serializers decode the body; the compound tries a
// list in order. Serializers are configured once and then only read, so one instance may
// serve several threads. A status-only failure still decodes the body (the caller gets the
// object and the -1011 error); a content-type failure gives no object.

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

inline constexpr const char* VVSocialURLResponseSerializationErrorDomain =
    "com.httpclient.error.serialization.response";
// User-information keys of validation errors: the failing response and, when there was a
// body, its bytes.
inline constexpr const char* VVSocialNetworkingOperationFailingURLResponseErrorKey =
    "com.httpclient.serialization.response.error.response";
inline constexpr const char* VVSocialNetworkingOperationFailingURLResponseDataErrorKey =
    "com.httpclient.serialization.response.error.data";

using VVSocialURLResponsePtr = std::shared_ptr<ns::URLResponse>;
using VVSocialResponseData = std::optional<ns::Data>;
// Status codes a serializer accepts.
using VVSocialIndexSet = std::set<std::int64_t>;

// B when A is empty; A when B is empty or A already has an underlying error; else A with B
// under NSUnderlyingErrorKey.
ns::Error VVSocialAttachUnderlyingError(const ns::Error& error, const ns::Error& underlyingError);
// Whether the error, or one under it, is the content-decoding failure (-1016) of this domain.
bool VVSocialIsContentDecodeError(const ns::Error& error);

// The interface the operations and session managers call once per finished reply. nullopt
// is "no object"; the error out-parameter may be null.
class VVSocialURLResponseSerialization {
public:
  virtual ~VVSocialURLResponseSerialization() = default;
  [[nodiscard]] virtual std::optional<ns::Value> responseObjectForResponse(const VVSocialURLResponsePtr& response,
                                                                           const VVSocialResponseData& data,
                                                                           ns::Error* error) const = 0;
};

class VVSocialHTTPResponseSerializer : public ns::Object, public ns::Coding, public VVSocialURLResponseSerialization {
public:
  VVSocialHTTPResponseSerializer();
  static std::shared_ptr<VVSocialHTTPResponseSerializer> serializer() {
    return std::make_shared<VVSocialHTTPResponseSerializer>();
  }

  // The platform's string-encoding number assumed when a reply declares none (UTF-8).
  std::uint64_t stringEncoding() const { return stringEncoding_; }
  void setStringEncoding(std::uint64_t encoding) { stringEncoding_ = encoding; }
  // nullopt switches the check off. Default: 200 to 299.
  const std::optional<VVSocialIndexSet>& acceptableStatusCodes() const { return acceptableStatusCodes_; }
  void setAcceptableStatusCodes(std::optional<VVSocialIndexSet> codes) { acceptableStatusCodes_ = std::move(codes); }
  // nullopt (the default here) accepts any type.
  const std::optional<std::set<std::string>>& acceptableContentTypes() const { return acceptableContentTypes_; }
  void setAcceptableContentTypes(std::optional<std::set<std::string>> types) {
    acceptableContentTypes_ = std::move(types);
  }

  // False for an unacceptable reply; only then is *error written: the status error (with
  // the content-type error under it), else the content-type error, else none.
  [[nodiscard]] bool validateResponse(const VVSocialURLResponsePtr& response, const VVSocialResponseData& data,
                                      ns::Error* error) const;
  // Validates and returns the body unchanged (nullopt for no body), whatever the verdict.
  [[nodiscard]] std::optional<ns::Value> responseObjectForResponse(const VVSocialURLResponsePtr& response,
                                                                   const VVSocialResponseData& data,
                                                                   ns::Error* error) const override;

  // A new serializer of the same class; see each class for what it carries over.
  virtual std::shared_ptr<VVSocialHTTPResponseSerializer> copy() const;
  std::string className() const override { return "VVSocialHTTPResponseSerializer"; }
  // Archives under the property names; reading starts from a fresh serializer of the class.
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<VVSocialHTTPResponseSerializer> initWithCoder(ns::KeyedUnarchiver& coder);
  // The class names every archive of serializers needs allowed when it is read.
  static std::vector<std::string> archiveClassNames();

protected:
  // Reads the base values into a serializer its class's constructor set up.
  void decodeBase(ns::KeyedUnarchiver& coder);
  // The gate of the decoding serializers: false when they must give no object.
  [[nodiscard]] bool passesGate(const VVSocialURLResponsePtr& response, const VVSocialResponseData& data,
                                ns::Error* error) const;

private:
  std::uint64_t stringEncoding_ = 4;
  std::optional<VVSocialIndexSet> acceptableStatusCodes_;
  std::optional<std::set<std::string>> acceptableContentTypes_;
};

class VVSocialJSONResponseSerializer : public VVSocialHTTPResponseSerializer {
public:
  VVSocialJSONResponseSerializer();
  static std::shared_ptr<VVSocialJSONResponseSerializer> serializer() { return serializerWithReadingOptions(0); }
  static std::shared_ptr<VVSocialJSONResponseSerializer> serializerWithReadingOptions(unsigned readingOptions);

  unsigned readingOptions() const { return readingOptions_; }
  void setReadingOptions(unsigned options) { readingOptions_ = options; }
  bool removesKeysWithNullValues() const { return removesKeysWithNullValues_; }
  void setRemovesKeysWithNullValues(bool on) { removesKeysWithNullValues_ = on; }

  // The body is read as text in the reply's charset (else stringEncoding()); text that does
  // not decode, or a single space, gives no object and no error.
  [[nodiscard]] std::optional<ns::Value> responseObjectForResponse(const VVSocialURLResponsePtr& response,
                                                                   const VVSocialResponseData& data,
                                                                   ns::Error* error) const override;
  std::shared_ptr<VVSocialHTTPResponseSerializer> copy() const override;
  std::string className() const override { return "VVSocialJSONResponseSerializer"; }
  std::vector<std::string> superclassNames() const override { return {"VVSocialHTTPResponseSerializer", "NSObject"}; }
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<VVSocialJSONResponseSerializer> initWithCoder(ns::KeyedUnarchiver& coder);

private:
  unsigned readingOptions_ = 0;
  bool removesKeysWithNullValues_ = false;
};

// The null-free form of a parsed JSON value: dictionary entries whose value is null go,
// recursively through arrays and dictionaries; nulls inside arrays stay.
ns::Value VVSocialJSONRemovingNullValues(const ns::Value& object, unsigned readingOptions);

// Answers a new, unstarted ns::XMLParser over the body.
class VVSocialXMLParserResponseSerializer : public VVSocialHTTPResponseSerializer {
public:
  VVSocialXMLParserResponseSerializer();
  static std::shared_ptr<VVSocialXMLParserResponseSerializer> serializer() {
    return std::make_shared<VVSocialXMLParserResponseSerializer>();
  }
  [[nodiscard]] std::optional<ns::Value> responseObjectForResponse(const VVSocialURLResponsePtr& response,
                                                                   const VVSocialResponseData& data,
                                                                   ns::Error* error) const override;
  std::shared_ptr<VVSocialHTTPResponseSerializer> copy() const override;
  std::string className() const override { return "VVSocialXMLParserResponseSerializer"; }
  std::vector<std::string> superclassNames() const override { return {"VVSocialHTTPResponseSerializer", "NSObject"}; }
  static std::shared_ptr<VVSocialXMLParserResponseSerializer> initWithCoder(ns::KeyedUnarchiver& coder);
};

class VVSocialPropertyListResponseSerializer : public VVSocialHTTPResponseSerializer {
public:
  VVSocialPropertyListResponseSerializer();
  // XML format, immutable reading.
  static std::shared_ptr<VVSocialPropertyListResponseSerializer> serializer() { return serializerWithFormat(100, 0); }
  static std::shared_ptr<VVSocialPropertyListResponseSerializer> serializerWithFormat(unsigned format,
                                                                                      unsigned readOptions);
  // Stored only: reading takes whatever format the body has.
  unsigned format() const { return format_; }
  void setFormat(unsigned format) { format_ = format; }
  unsigned readOptions() const { return readOptions_; }
  void setReadOptions(unsigned options) { readOptions_ = options; }

  [[nodiscard]] std::optional<ns::Value> responseObjectForResponse(const VVSocialURLResponsePtr& response,
                                                                   const VVSocialResponseData& data,
                                                                   ns::Error* error) const override;
  std::shared_ptr<VVSocialHTTPResponseSerializer> copy() const override;
  std::string className() const override { return "VVSocialPropertyListResponseSerializer"; }
  std::vector<std::string> superclassNames() const override { return {"VVSocialHTTPResponseSerializer", "NSObject"}; }
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<VVSocialPropertyListResponseSerializer> initWithCoder(ns::KeyedUnarchiver& coder);

private:
  unsigned format_ = 0;
  unsigned readOptions_ = 0;
};

// Answers a ui::Image (as an object value). With inflation on, PNG and JPEG replies of at
// most InflationPixelLimit pixels and 8 bits per component are redrawn once into a
// device-RGB bitmap here, off the main thread; larger ones are handed on as decoded. Their
// size is read from the file's header first, so a huge picture is never inflated.
class VVSocialImageResponseSerializer : public VVSocialHTTPResponseSerializer {
public:
  static constexpr std::uint64_t InflationPixelLimit = 1024 * 1024;

  VVSocialImageResponseSerializer();
  static std::shared_ptr<VVSocialImageResponseSerializer> serializer() {
    return std::make_shared<VVSocialImageResponseSerializer>();
  }
  double imageScale() const { return imageScale_; }
  void setImageScale(double scale) { imageScale_ = scale; }
  bool automaticallyInflatesResponseImage() const { return inflates_; }
  void setAutomaticallyInflatesResponseImage(bool on) { inflates_ = on; }

  [[nodiscard]] std::optional<ns::Value> responseObjectForResponse(const VVSocialURLResponsePtr& response,
                                                                   const VVSocialResponseData& data,
                                                                   ns::Error* error) const override;
  std::shared_ptr<VVSocialHTTPResponseSerializer> copy() const override;
  std::string className() const override { return "VVSocialImageResponseSerializer"; }
  std::vector<std::string> superclassNames() const override { return {"VVSocialHTTPResponseSerializer", "NSObject"}; }
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<VVSocialImageResponseSerializer> initWithCoder(ns::KeyedUnarchiver& coder);

private:
  double imageScale_;
  bool inflates_ = true;
};

// Tries its members in order; the first that answers an object wins. When none does, it
// behaves as the base serializer (validates, answers the body).
class VVSocialCompoundResponseSerializer : public VVSocialHTTPResponseSerializer {
public:
  using Serializers = std::vector<std::shared_ptr<VVSocialHTTPResponseSerializer>>;
  static std::shared_ptr<VVSocialCompoundResponseSerializer> compoundSerializerWithResponseSerializers(
      Serializers serializers);
  const Serializers& responseSerializers() const { return serializers_; }
  void setResponseSerializers(Serializers serializers) { serializers_ = std::move(serializers); }

  [[nodiscard]] std::optional<ns::Value> responseObjectForResponse(const VVSocialURLResponsePtr& response,
                                                                   const VVSocialResponseData& data,
                                                                   ns::Error* error) const override;
  std::shared_ptr<VVSocialHTTPResponseSerializer> copy() const override;
  std::string className() const override { return "VVSocialCompoundResponseSerializer"; }
  std::vector<std::string> superclassNames() const override { return {"VVSocialHTTPResponseSerializer", "NSObject"}; }
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<VVSocialCompoundResponseSerializer> initWithCoder(ns::KeyedUnarchiver& coder);

private:
  Serializers serializers_;
};
