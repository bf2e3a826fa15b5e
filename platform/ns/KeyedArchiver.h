#pragma once

#include <concepts>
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
#include "ns/URL.h"
#include "ns/Value.h"

namespace ns {

// Writes the platform's keyed archive: a binary property list
//   {"$archiver": "NSKeyedArchiver", "$version": 100000, "$top": {key: UID, ...},
//    "$objects": ["$null", ...]}
// where every archived object is an entry of "$objects" and references between them are
// UIDs (indices into "$objects"). Strings, numbers and data are stored as they are; other
// objects are dictionaries whose "$class" refers to a {"$classname", "$classes"} entry.
//
// ns::Value kinds are written as the platform writes its own value classes: arrays as
// NSArray ("NS.objects"), dictionaries as NSDictionary ("NS.keys", "NS.objects"), dates as
// NSDate ("NS.time"), null inside a container as NSNull, ns::Error as NSError, URLs (URL
// objects, or through encodeURL) as NSURL ("NS.base", "NS.relative"). Objects implementing ns::Coding are
// written through encodeWithCoder under their className(); the same object encoded twice
// is one entry, so shared and cyclic references are kept.
//
// Encoding failures (an object that does not implement ns::Coding, text that is not UTF-8,
// nesting deeper than maxDepth) do not throw: the first one is kept in error() and
// encodedData() then answers nullopt. An archiver is used from one thread at a time.
class KeyedArchive;

class KeyedArchiver {
public:
  static constexpr std::size_t maxDepth = 512;

  KeyedArchiver();
  ~KeyedArchiver();
  KeyedArchiver(const KeyedArchiver&) = delete;
  KeyedArchiver& operator=(const KeyedArchiver&) = delete;

  // The archive of `root` under the key "root", as archivedDataWithRootObject: makes it.
  [[nodiscard]] static std::optional<Data> archivedData(const Value& root, Error* error = nullptr);
  // The same archive, encoded but not yet laid out as bytes (see KeyedArchive).
  [[nodiscard]] static std::shared_ptr<KeyedArchive> archive(const Value& root, Error* error = nullptr);
  // archive() of an Array of `objects` (a null one standing for null), without making the
  // Array: the same bytes.
  template <typename T>
  requires std::derived_from<T, Object>
  [[nodiscard]] static std::shared_ptr<KeyedArchive> archiveList(const std::vector<std::shared_ptr<T>>& objects,
                                                                 Error* error = nullptr) {
    return archiveList(
        objects.size(), [&objects](std::size_t i) -> std::shared_ptr<Object> { return objects[i]; }, error);
  }
  [[nodiscard]] static std::shared_ptr<KeyedArchive> archiveList(
      std::size_t count, const std::function<std::shared_ptr<Object>(std::size_t)>& objectAt, Error* error = nullptr);

  // Writes `className` objects under `codedName` in every archive (process-wide).
  static void setClassName(const std::string& codedName, const std::string& className);
  // The same for this archiver only; it takes precedence over the process-wide names.
  void setClassNameForClass(const std::string& codedName, const std::string& className);

  // A null Value is written as the "$null" reference.
  void encodeObject(const Value& object, std::string_view key);
  // encodeObject(Value(text), key) without making the Value.
  void encodeString(std::string_view text, std::string_view key);
  void encodeURL(const std::optional<URL>& url, std::string_view key);
  void encodeBool(bool value, std::string_view key);
  void encodeInt32(std::int32_t value, std::string_view key);
  void encodeInt64(std::int64_t value, std::string_view key);
  void encodeInteger(std::int64_t value, std::string_view key) { encodeInt64(value, key); }
  void encodeFloat(float value, std::string_view key);
  void encodeDouble(double value, std::string_view key);

  // Records a failure from inside encodeWithCoder; the archive then fails as a whole.
  void failWithError(Error error);
  const Error& error() const;

  // Ends encoding; nullopt when any encoding failed. Later calls answer the same.
  [[nodiscard]] std::optional<Data> encodedData();

private:
  friend class KeyedArchive;
  struct State;
  std::unique_ptr<State> state_;
};

// An archive encoded and ready to be laid out. Held in a Value, it is a data value to
// PropertyList::write: the binary form writes it straight into the list that holds it, so a
// list of large archives is written in one pass, without a copy of each made first.
class KeyedArchive : public Object {
public:
  std::size_t length() const;
  // Writes its length() bytes to `out`.
  void writeTo(std::uint8_t* out) const;
  // The bytes, as archivedData answers them.
  Data data() const;
  std::string className() const override { return "NSData"; }

  explicit KeyedArchive(std::unique_ptr<KeyedArchiver> archiver);
  ~KeyedArchive() override;

private:
  std::unique_ptr<KeyedArchiver> archiver_;
};

}  // namespace ns
