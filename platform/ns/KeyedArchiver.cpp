#include "ns/KeyedArchiver.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "dispatch/Mutex.h"
#include "ns/BinaryPropertyList.h"
#include "ns/MappedVector.h"

// Entries of "$objects" are written to the property-list writer as soon as their fields are
// known; UIDs are indices into "$objects", reserved before an object's fields are encoded so
// that the object's own references (cycles) can name it. `objects` maps each UID to the
// writer's reference for its entry.

namespace ns {
namespace {

constexpr std::int64_t kCoderInvalidValueError = 4866;

dispatch::SharedMutex& namesMutex() {
  static dispatch::SharedMutex m;
  return m;
}
std::unordered_map<std::string, std::string>& globalNames() REQUIRES_SHARED(namesMutex()) {
  // Class name -> coded name; never destroyed: worker threads outlive statics.
  static auto* names = new std::unordered_map<std::string, std::string>;
  return *names;
}

}  // namespace

struct KeyedArchiver::State {
  using Ref = bplist::Writer::Ref;
  using Fields = std::vector<std::pair<Ref, Ref>>;

  KeyedArchiver* owner = nullptr;
  bplist::Writer w;
  MappedVector<Ref> objects;
  MappedVector<std::uint32_t> scalarUIDs;  // by writer ref of a scalar: its UID + 1, or 0
  // The objects encoded, each with its UID; holding them keeps their addresses unique
  // while the archive is made. `metIndex` finds them by address: an open-addressing table
  // (a power of two in size, at most three quarters full) of index into `met` + 1, or 0.
  struct Met {
    std::shared_ptr<Object> object;
    std::uint64_t uid = 0;
  };
  std::vector<Met> met;
  MappedVector<std::uint32_t> metIndex;

  static std::size_t addressHash(const Object* object) {
    auto h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(object));
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
  }

  // The UID of an object already encoded, or nullopt.
  std::optional<std::uint64_t> knownObject(const Object* object) const {
    if (metIndex.empty()) return std::nullopt;
    const std::size_t mask = metIndex.size() - 1;
    for (std::size_t i = addressHash(object) & mask;; i = (i + 1) & mask) {
      const std::uint32_t at = metIndex[i];
      if (at == 0) return std::nullopt;
      if (met[at - 1].object.get() == object) return met[at - 1].uid;
    }
  }

  void placeMet(std::size_t index) {
    const std::size_t mask = metIndex.size() - 1;
    std::size_t i = addressHash(met[index].object.get()) & mask;
    while (metIndex[i] != 0) i = (i + 1) & mask;
    metIndex[i] = static_cast<std::uint32_t>(index + 1);
  }

  // Room in the table for `count` objects in all.
  void expectMet(std::size_t count) {
    if (count * 4 <= metIndex.size() * 3) return;
    std::size_t size = 64;
    while (count * 4 > size * 3) size *= 2;
    metIndex.assign(size, 0);
    for (std::size_t i = 0; i < met.size(); ++i) placeMet(i);
  }

  // Objects are UIDs, which are writer references: their count fits in 32 bits as those do.
  void remember(const std::shared_ptr<Object>& object, std::uint64_t uid) {
    expectMet(met.size() + 1);
    met.push_back(Met{object, uid});
    placeMet(met.size() - 1);
  }
  std::unordered_map<std::string, std::uint64_t> classes;
  std::unordered_map<std::string, std::string> names;
  // The fields of the objects being encoded, innermost last; frames[0] is "$top". Entries
  // past `open` are spare, kept for their storage.
  std::vector<Fields> frames{Fields{}};
  std::size_t open = 1;
  std::optional<std::uint64_t> nullObject;
  std::size_t depth = 0;
  Error error;
  bool finished = false;
  std::optional<Data> result;
  Ref top = 0;  // of the whole archive, once closed

  // Ends encoding: adds the archive's root objects. False when any encoding failed.
  bool close() {
    if (finished) return !error;
    finished = true;
    if (error) return false;
    Ref objectList = w.addArray(std::span<const Ref>(objects.data(), objects.size()));
    Ref topDict = w.addDict(frames.front());
    top = w.addDict({{string("$version"), w.addInt(100000)},
                     {string("$archiver"), string("NSKeyedArchiver")},
                     {string("$top"), topDict},
                     {string("$objects"), objectList}});
    met.clear();
    metIndex.clear();
    return true;
  }

  void fail(std::string message) {
    if (error) return;
    error = Error(CocoaErrorDomain, kCoderInvalidValueError,
                  Value::dictionary({{LocalizedDescriptionKey, DataWriteInvalidDescription},
                                     {DebugDescriptionErrorKey, std::move(message)}}));
  }

  Ref string(std::string_view s) {
    Ref r = 0;
    if (!w.addString(s, r)) {
      fail("Text that is not UTF-8 cannot be archived.");
      w.addString("", r);
    }
    return r;
  }

  // Every object of a class repeats the same keys: their writer refs are kept by text.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return bplist::hashBytes(s); }
  };
  // Objects of a class also encode their keys in the same order: each key remembers the
  // one that followed it last, which is tried before the table.
  // A key also remembers the last text encoded under it through encodeString (records of a
  // class tend to repeat theirs: a type, a day, a session) and that text's UID + 1, or 0.
  struct KeyEntry {
    std::string text;
    Ref ref = 0;
    std::size_t next = SIZE_MAX;
    std::string lastText;
    std::uint64_t lastTextUID = 0;
  };
  std::vector<KeyEntry> keys;
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> keyIndex;
  std::size_t lastKey = SIZE_MAX;

  // The index of a key already written, or SIZE_MAX.
  std::size_t knownKey(std::string_view key) const {
    if (lastKey != SIZE_MAX) {
      const std::size_t guess = keys[lastKey].next;
      if (guess != SIZE_MAX && keys[guess].text == key) return guess;
    }
    if (auto it = keyIndex.find(key); it != keyIndex.end()) return it->second;
    return SIZE_MAX;
  }

  Ref useKey(std::size_t index) {
    if (lastKey != SIZE_MAX) keys[lastKey].next = index;
    lastKey = index;
    return keys[index].ref;
  }

  Ref fieldKey(std::string_view key) {
    std::size_t index = knownKey(key);
    if (index == SIZE_MAX) {
      Ref r = string(key);
      if (error) return r;
      index = keys.size();
      keys.push_back(KeyEntry{std::string(key), r, SIZE_MAX, {}, 0});
      keyIndex.emplace(std::string(key), index);
    }
    return useKey(index);
  }

  // Texts this long may be past the writer's limit for sharing equal scalars; they are
  // always written again, as the writer would.
  static constexpr std::size_t kRememberedText = 120;

  void textField(std::string_view text, std::string_view key) {
    if (finished) return;
    const std::size_t index = error || text.size() > kRememberedText ? SIZE_MAX : knownKey(key);
    if (index == SIZE_MAX) {
      const std::uint64_t uid = error ? 0 : scalar(string(text));
      field(key, w.addUID(uid));
      return;
    }
    KeyEntry& entry = keys[index];
    if (entry.lastTextUID == 0 || entry.lastText != text) {
      const std::uint64_t uid = scalar(string(text));
      if (error) return;
      entry.lastText.assign(text);
      entry.lastTextUID = uid + 1;
    }
    const Ref value = w.addUID(entry.lastTextUID - 1);
    fieldWithKey(useKey(index), value);
  }

  std::uint64_t reserve() {
    objects.push_back(0);
    return objects.size() - 1;
  }

  std::uint64_t scalar(Ref r) {
    if (r >= scalarUIDs.size()) scalarUIDs.resize(std::max<std::size_t>(r + 1, scalarUIDs.size() * 2), 0);
    if (scalarUIDs[r] == 0) {
      // UIDs are writer references too, so they fit in 32 bits as the writer's do.
      scalarUIDs[r] = static_cast<std::uint32_t>(objects.size() + 1);
      objects.push_back(r);
    }
    return scalarUIDs[r] - 1;
  }

  std::string codedName(const std::string& className) {
    if (auto it = names.find(className); it != names.end()) return it->second;
    dispatch::ReaderLock lock(namesMutex());
    auto& global = globalNames();
    if (auto it = global.find(className); it != global.end()) return it->second;
    return className;
  }

  std::uint64_t classUID(const std::string& name, const std::vector<std::string>& superclasses) {
    if (auto it = classes.find(name); it != classes.end()) return it->second;
    std::vector<Ref> hierarchy{string(name)};
    for (const auto& s : superclasses) hierarchy.push_back(string(s));
    Ref list = w.addArray(std::move(hierarchy));
    std::uint64_t uid = scalar(w.addDict({{string("$classes"), list}, {string("$classname"), string(name)}}));
    classes.emplace(name, uid);
    return uid;
  }

  std::uint64_t valueClass(const char* name) { return classUID(name, {"NSObject"}); }

  void finishObject(std::uint64_t uid, std::span<const std::pair<Ref, Ref>> fields) {
    objects[uid] = w.addDict(fields);
  }
  void finishObject(std::uint64_t uid, std::initializer_list<std::pair<Ref, Ref>> fields) {
    objects[uid] = w.addDict(fields);
  }

  Fields& frame() { return frames[open - 1]; }
  void pushFrame() {
    if (open == frames.size()) frames.emplace_back();
    frames[open++].clear();
  }

  std::uint64_t encodeURL(const URL& url) {
    if (!enter()) return 0;
    std::uint64_t uid = reserve();
    auto base = url.baseURL();
    std::uint64_t baseUID = base ? encodeURL(*base) : 0;
    std::uint64_t relative = scalar(string(url.relativeString()));
    finishObject(uid, {{string("$class"), w.addUID(valueClass("NSURL"))},
                       {string("NS.base"), w.addUID(baseUID)},
                       {string("NS.relative"), w.addUID(relative)}});
    --depth;
    return uid;
  }

  std::uint64_t nsNull() {
    if (!nullObject) {
      nullObject = reserve();
      finishObject(*nullObject, {{string("$class"), w.addUID(valueClass("NSNull"))}});
    }
    return *nullObject;
  }

  // An NSArray of `count` elements, of which `objects` are objects, element(i) giving each
  // one's reference.
  template <typename Element>
  std::uint64_t encodeArray(std::size_t count, std::size_t objects, Element element) {
    if (!enter()) return 0;
    std::uint64_t uid = reserve();
    // Room for the objects ahead, so that a list of many records does not grow (and rehash)
    // the tables of objects seen one doubling at a time.
    if (objects >= 64) {
      // Grown by at least doubling: lists that follow one another would copy it each time.
      if (const std::size_t need = met.size() + objects; met.capacity() < need)
        met.reserve(std::max(need, 2 * met.capacity()));
      expectMet(met.size() + objects);
    }
    std::vector<Ref> items;
    items.reserve(count);
    for (std::size_t i = 0; i < count; ++i) items.push_back(element(i));
    finishObject(uid, {{string("$class"), w.addUID(valueClass("NSArray"))},
                       {string("NS.objects"), w.addArray(std::move(items))}});
    --depth;
    return uid;
  }

  // A list's element that is an object (or null), as element() writes it when in a Value.
  Ref element(const std::shared_ptr<Object>& object) {
    if (!object) return w.addUID(nsNull());
    return w.addUID(error ? 0 : encodeObject(object));
  }

  // A container element: null stands for NSNull there, as containers cannot hold nil.
  Ref element(const Value& v) { return w.addUID(v.isNull() ? nsNull() : encode(v)); }

  bool enter() {
    if (depth >= maxDepth) {
      fail("Objects nested too deeply to archive.");
      return false;
    }
    ++depth;
    return true;
  }

  std::uint64_t encode(const Value& v) {
    if (error) return 0;
    switch (v.type()) {
      case Value::Type::Null:
        return 0;
      case Value::Type::Bool:
        return scalar(w.addBool(*v.getBool()));
      case Value::Type::Int:
        return scalar(w.addInt(*v.getInt()));
      case Value::Type::UInt:
        return scalar(w.addUInt(*v.getUInt()));
      case Value::Type::Double:
        return scalar(w.addReal(*v.getDouble()));
      case Value::Type::String:
        return scalar(string(*v.getString()));
      case Value::Type::Data:
        return scalar(w.addData(v.getData()->span()));
      case Value::Type::Date: {
        std::uint64_t uid = reserve();
        finishObject(uid, {{string("$class"), w.addUID(valueClass("NSDate"))},
                           {string("NS.time"), w.addReal(v.getDate()->timeIntervalSinceReferenceDate())}});
        return uid;
      }
      case Value::Type::Array: {
        const Array& items = *v.getArray();
        const auto objects = static_cast<std::size_t>(std::count_if(
            items.begin(), items.end(), [](const Value& item) { return item.type() == Value::Type::Object; }));
        return encodeArray(items.size(), objects, [&](std::size_t i) { return element(items[i]); });
      }
      case Value::Type::Dictionary: {
        if (!enter()) return 0;
        std::uint64_t uid = reserve();
        std::vector<Ref> keys, values;
        keys.reserve(v.getDictionary()->size());
        values.reserve(v.getDictionary()->size());
        for (const auto& [key, value] : *v.getDictionary()) {
          keys.push_back(w.addUID(scalar(string(key))));
          values.push_back(element(value));
        }
        finishObject(uid, {{string("$class"), w.addUID(valueClass("NSDictionary"))},
                           {string("NS.keys"), w.addArray(std::move(keys))},
                           {string("NS.objects"), w.addArray(std::move(values))}});
        --depth;
        return uid;
      }
      case Value::Type::Object:
        return encodeObject(v.getObject());
    }
    return 0;
  }

  // Which of URL, Error or neither the last dynamic type seen is: a list holds objects of one
  // class, and each class is cast once. (A type with two type_info objects is merely cast
  // again.)
  enum class Family { URL, Error, Other };
  const std::type_info* lastType = nullptr;
  Family lastFamily = Family::Other;

  Family familyOf(const Object& object) {
    const std::type_info& type = typeid(object);
    if (&type != lastType) {
      lastFamily = dynamic_cast<const URL*>(&object)     ? Family::URL
                   : dynamic_cast<const Error*>(&object) ? Family::Error
                                                         : Family::Other;
      lastType = &type;
    }
    return lastFamily;
  }

  std::uint64_t encodeObject(const std::shared_ptr<Object>& object) {
    if (auto uid = knownObject(object.get())) return *uid;
    const Family family = familyOf(*object);
    if (family == Family::URL) {
      const auto* url = static_cast<const URL*>(object.get());
      std::uint64_t uid = encodeURL(*url);
      remember(object, uid);
      return uid;
    }
    const auto* error = family == Family::Error ? static_cast<const Error*>(object.get()) : nullptr;
    const auto* coding = error ? nullptr : dynamic_cast<const Coding*>(object.get());
    if (!error && !coding) {
      fail("Objects of class " + object->className() + " do not support keyed archiving.");
      return 0;
    }
    if (!enter()) return 0;
    std::uint64_t uid = reserve();
    remember(object, uid);
    if (error) {
      std::uint64_t domain = scalar(string(error->domain()));
      std::uint64_t info = encode(error->userInfo());
      finishObject(uid, {{string("$class"), w.addUID(valueClass("NSError"))},
                         {string("NSCode"), w.addInt(error->code())},
                         {string("NSDomain"), w.addUID(domain)},
                         {string("NSUserInfo"), w.addUID(info)}});
    } else {
      std::string name = codedName(object->className());
      // The class's entry is made once; its superclass names are asked for only then.
      auto known = classes.find(name);
      std::uint64_t cls = known != classes.end() ? known->second : classUID(name, coding->superclassNames());
      const Ref classKey = string("$class");
      pushFrame();
      frame().emplace_back(classKey, w.addUID(cls));
      try {
        coding->encodeWithCoder(*owner);
      } catch (const std::exception& e) {
        fail("encodeWithCoder of " + name + " failed: " + e.what());
      }
      finishObject(uid, frame());
      --open;
    }
    --depth;
    return uid;
  }

  void field(std::string_view key, Ref value) {
    if (finished) return;
    fieldWithKey(fieldKey(key), value);
  }

  void fieldWithKey(Ref k, Ref value) {
    Fields& f = frame();
    for (auto& entry : f)
      if (entry.first == k) {
        entry.second = value;  // the later value for a key wins
        return;
      }
    f.emplace_back(k, value);
  }
};

KeyedArchiver::KeyedArchiver() : state_(std::make_unique<State>()) {
  state_->owner = this;
  state_->objects.push_back(state_->string("$null"));
}

KeyedArchiver::~KeyedArchiver() = default;

std::optional<Data> KeyedArchiver::archivedData(const Value& root, Error* error) {
  KeyedArchiver archiver;
  std::optional<Data> data;
  try {
    archiver.encodeObject(root, "root");
    data = archiver.encodedData();
  } catch (const std::length_error& e) {
    archiver.state_->fail(e.what());
  }
  if (!data) setError(error, archiver.error());
  return data;
}

void KeyedArchiver::setClassName(const std::string& codedName, const std::string& className) {
  dispatch::WriterLock lock(namesMutex());
  globalNames()[className] = codedName;
}

void KeyedArchiver::setClassNameForClass(const std::string& codedName, const std::string& className) {
  state_->names[className] = codedName;
}

void KeyedArchiver::encodeObject(const Value& object, std::string_view key) {
  if (state_->finished) return;
  std::uint64_t uid = state_->encode(object);
  state_->field(key, state_->w.addUID(uid));
}

void KeyedArchiver::encodeString(std::string_view text, std::string_view key) { state_->textField(text, key); }

void KeyedArchiver::encodeURL(const std::optional<URL>& url, std::string_view key) {
  if (state_->finished) return;
  std::uint64_t uid = url ? state_->encodeURL(*url) : 0;
  state_->field(key, state_->w.addUID(uid));
}

void KeyedArchiver::encodeBool(bool value, std::string_view key) { state_->field(key, state_->w.addBool(value)); }

void KeyedArchiver::encodeInt32(std::int32_t value, std::string_view key) {
  state_->field(key, state_->w.addInt(value));
}

void KeyedArchiver::encodeInt64(std::int64_t value, std::string_view key) {
  state_->field(key, state_->w.addInt(value));
}

void KeyedArchiver::encodeFloat(float value, std::string_view key) {
  state_->field(key, state_->w.addReal(static_cast<double>(value)));
}

void KeyedArchiver::encodeDouble(double value, std::string_view key) { state_->field(key, state_->w.addReal(value)); }

void KeyedArchiver::failWithError(Error error) {
  if (!state_->error) state_->error = std::move(error);
}

const Error& KeyedArchiver::error() const { return state_->error; }

std::optional<Data> KeyedArchiver::encodedData() {
  State& s = *state_;
  if (s.finished) return s.result;
  if (!s.close()) return std::nullopt;
  s.result = s.w.finish(s.top);
  return s.result;
}

std::shared_ptr<KeyedArchive> KeyedArchiver::archive(const Value& root, Error* error) {
  auto archiver = std::make_unique<KeyedArchiver>();
  bool closed = false;
  try {
    archiver->encodeObject(root, "root");
    closed = archiver->state_->close();
  } catch (const std::length_error& e) {
    archiver->state_->fail(e.what());
  }
  if (!closed) {
    setError(error, archiver->error());
    return nullptr;
  }
  return std::make_shared<KeyedArchive>(std::move(archiver));
}

std::shared_ptr<KeyedArchive> KeyedArchiver::archiveList(
    std::size_t count, const std::function<std::shared_ptr<Object>(std::size_t)>& objectAt, Error* error) {
  auto archiver = std::make_unique<KeyedArchiver>();
  State& s = *archiver->state_;
  bool closed = false;
  // Tables past 32-bit counts are refused with length_error, reported as the archive's error.
  try {
    const std::uint64_t uid = s.encodeArray(count, count, [&](std::size_t i) { return s.element(objectAt(i)); });
    s.field("root", s.w.addUID(uid));
    closed = s.close();
  } catch (const std::length_error& e) {
    s.fail(e.what());
  }
  if (!closed) {
    setError(error, archiver->error());
    return nullptr;
  }
  return std::make_shared<KeyedArchive>(std::move(archiver));
}

KeyedArchive::KeyedArchive(std::unique_ptr<KeyedArchiver> archiver) : archiver_(std::move(archiver)) {}
KeyedArchive::~KeyedArchive() = default;

std::size_t KeyedArchive::length() const { return archiver_->state_->w.finishedSize(); }

void KeyedArchive::writeTo(std::uint8_t* out) const { archiver_->state_->w.writeTo(archiver_->state_->top, out); }

Data KeyedArchive::data() const {
  const std::size_t size = length();
  std::shared_ptr<std::uint8_t[]> out(new std::uint8_t[size]);
  writeTo(out.get());
  return Data::withBuffer(std::move(out), size);
}

}  // namespace ns
