#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ns/Coding.h"
#include "ns/Data.h"
#include "ns/Error.h"
#include "ns/Object.h"
#include "ns/URL.h"
#include "ns/Value.h"

namespace ns {

class KeyedUnarchiver;

class KeyedUnarchiverDelegate {
public:
  virtual ~KeyedUnarchiverDelegate() = default;
  // Asked for an archived class this process cannot decode (not registered or not allowed);
  // `classNames` is the archive's list for the object (the class, then its ancestors).
  // Answers the name of a registered, allowed class to decode it as, or nullopt to fail.
  virtual std::optional<std::string> cannotDecodeObjectOfClassName(KeyedUnarchiver& unarchiver,
                                                                   const std::string& className,
                                                                   const std::vector<std::string>& classNames) {
    return std::nullopt;
  }
};

// Reads the platform's keyed archives (see KeyedArchiver for the layout).
//
// The archive is untrusted input. Objects of the platform's value classes (strings,
// numbers, data, NSArray/NSSet, NSDictionary, NSDate, NSNull, NSError, NSURL and their
// mutable variants) become ns::Values (an NSURL a URL object, see ns/URL.h) and are always
// allowed. Any other class is decoded
// only when its name is in the allow-list given at construction and a decoding function is
// registered for it. Nesting deeper than maxDepth, archives larger than maxArchiveSize,
// references out of range, reference cycles that cannot be rebuilt (an object whose
// decoding reaches the object itself), values of the wrong kind and truncated data all give
// an Error (CocoaErrorDomain, 4864, the reason under NSDebugDescription); nothing throws out
// of the unarchiver and no input can crash it. After the first failure every decode answers
// an empty value and error() keeps that failure.
//
// A decoding function runs with this unarchiver as its coder: the decode functions below
// read the keys of the object being decoded. An unarchiver is used from one thread at a
// time; the class registry is process-wide and thread-safe.
class KeyedUnarchiver {
public:
  static constexpr std::size_t maxDepth = 512;
  static constexpr std::size_t maxArchiveSize = 64u << 20;

  using DecodeFunction = std::function<std::shared_ptr<Object>(KeyedUnarchiver&)>;

  // Registers how objects archived under `className` are decoded (process-wide).
  static void registerClass(const std::string& className, DecodeFunction decode);
  template <class T>
  static void registerClass(const std::string& className) {
    registerClass(className, [](KeyedUnarchiver& coder) -> std::shared_ptr<Object> { return T::initWithCoder(coder); });
  }
  static bool isClassRegistered(const std::string& className);
  // Decodes objects archived as `codedName` with the class registered as `className`.
  static void setClass(const std::string& className, const std::string& codedName);

  // The object archived under "root" (archivedData's layout), as
  // unarchivedObjectOfClasses:fromData:error: answers it. nullopt with an error on failure;
  // a null Value when the archive holds nil.
  [[nodiscard]] static std::optional<Value> unarchivedObject(const Data& data,
                                                             const std::vector<std::string>& allowedClasses,
                                                             Error* error = nullptr);

  // Checks the container at once; a malformed archive leaves error() set.
  KeyedUnarchiver(const Data& data, std::vector<std::string> allowedClasses);
  ~KeyedUnarchiver();
  KeyedUnarchiver(const KeyedUnarchiver&) = delete;
  KeyedUnarchiver& operator=(const KeyedUnarchiver&) = delete;

  void setDelegate(std::weak_ptr<KeyedUnarchiverDelegate> delegate);
  // For this unarchiver only; it takes precedence over setClass.
  void setClassForClassName(const std::string& className, const std::string& codedName);

  bool containsValueForKey(std::string_view key) const;
  // A missing key gives a null Value.
  Value decodeObject(std::string_view key);
  template <class T>
  std::shared_ptr<T> decodeObjectOfClass(std::string_view key) {
    return decodeObject(key).getObject<T>();
  }
  std::optional<URL> decodeURL(std::string_view key);
  // decodeObject(key) when it gives a text, else nullopt (a failed archive included), without
  // the Value: a text entry is read straight from the archive's bytes.
  std::optional<std::string> decodeString(std::string_view key);
  // Missing keys give 0 / false. A value of another kind fails the archive, as does an
  // integer too large for decodeInt32.
  bool decodeBool(std::string_view key);
  std::int32_t decodeInt32(std::string_view key);
  std::int64_t decodeInt64(std::string_view key);
  std::int64_t decodeInteger(std::string_view key) { return decodeInt64(key); }
  float decodeFloat(std::string_view key);
  double decodeDouble(std::string_view key);

  // Lets a decoding function report that its object cannot be read.
  void failWithError(Error error);
  const Error& error() const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ns
