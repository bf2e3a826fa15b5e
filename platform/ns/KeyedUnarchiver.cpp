/*
 * Turns the bytes of a keyed archive back into values and objects. Construction parses the
 * property list, checks its header and makes "$top" the first frame. The public decode methods
 * look up their key in the last frame, then follow the reference found there or read a value
 * stored in place. For a registered class the object's fields become a new frame and its decoder
 * calls the same public methods again, so the frame stack decides what a key means. The first
 * failure is kept, and from then on lookups find nothing. Only the registry is shared between
 * unarchivers, under a lock.
 */
#include "ns/KeyedUnarchiver.h"

#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "dispatch/Mutex.h"
#include "ns/BinaryPropertyList.h"

// Decoding walks "$objects" lazily from the keys asked for. Objects of registered classes
// are cached by UID, so an object referenced twice is decoded once and shared; value
// containers are decoded again at each reference, and every value made counts against a
// budget proportional to the archive's size, so shared containers cannot expand without
// bound. `active` marks the entries being decoded: meeting one again is a cycle.

namespace ns {
namespace {

using Kind = bplist::Document::Kind;

struct Registry {
  dispatch::SharedMutex mutex;
  std::unordered_map<std::string, KeyedUnarchiver::DecodeFunction> classes GUARDED_BY(mutex);
  std::unordered_map<std::string, std::string> codedNames GUARDED_BY(mutex);  // coded name -> class name
};

// The registry is allocated once and never deleted, so it can still be used by code that runs
// while static objects are being destroyed at exit.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

// Sets and ordered sets are listed with the arrays because all of them keep their elements under
// "NS.objects". They all decode to a plain Array in stored order, so the difference between a set
// and an array is lost.
const std::unordered_set<std::string_view>& arrayClasses() {
  static const auto& names = *new std::unordered_set<std::string_view>{
      "NSArray", "NSMutableArray", "NSSet", "NSMutableSet", "NSOrderedSet", "NSMutableOrderedSet"};
  return names;
}

}  // namespace

struct KeyedUnarchiver::State {
  // Keys point into keyTexts, which outlives every frame.
  using Fields = std::vector<std::pair<std::string_view, std::uint64_t>>;

  KeyedUnarchiver* owner = nullptr;
  Data data;
  std::optional<bplist::Document> doc;
  std::vector<std::uint64_t> objects;  // "$objects" entries by UID
  // Holds class names as they are after renaming, not the coded names found in the archive; see
  // resolve().
  std::unordered_set<std::string> allowed;
  std::unordered_map<std::string, std::string> codedNames;
  std::weak_ptr<KeyedUnarchiverDelegate> delegate;
  std::vector<Fields> frames;  // frames[0] is "$top"
  // Has one flag for each entry of `objects`, so a UID must be checked against objects.size()
  // before it is used as an index here.
  std::vector<bool> active;
  std::unordered_map<std::uint64_t, Value> shared;  // decoded objects with identity, by UID
  // Archives repeat the same keys and class entries for every object: each is read once.
  std::unordered_map<std::uint64_t, std::string> keyTexts;  // by property-list reference
  // The few keys of an archive, in front of keyTexts: (reference + 1, text) by the
  // reference's low bits.
  std::array<std::pair<std::uint64_t, const std::string*>, 64> recentKeys{};
  struct ClassInfo {
    std::string name;
    std::vector<std::string> classes;
    bool builtIn = false;  // decoded here rather than by a registered class
  };
  std::unordered_map<std::uint64_t, ClassInfo> classInfos;  // by UID of the class entry
  std::size_t depth = 0;
  std::size_t budget = 0;
  Error error;

  // Keeps only the first failure, so a caller further up can fail again with a vaguer message and
  // the original cause survives. It returns nullopt so that functions answering an optional can
  // write `return fail(...)`.
  std::nullopt_t fail(std::string message) {
    if (!error)
      error = Error(CocoaErrorDomain, CoderReadCorruptError,
                    Value::dictionary({{LocalizedDescriptionKey, DataReadCorruptDescription},
                                       {DebugDescriptionErrorKey, std::move(message)}}));
    return std::nullopt;
  }

  // Reads a dictionary into (key text, value reference) pairs. The values stay undecoded, so a
  // field nobody asks for costs no decoding.
  std::optional<Fields> fields(std::uint64_t dict) {
    if (doc->kind(dict) != Kind::Dict) return fail("Archive object is not a dictionary.");
    auto refs = doc->children(dict);
    if (!refs) return fail("Malformed dictionary in archive.");
    std::size_t n = refs->size() / 2;
    Fields out;
    out.reserve(n);
    // The children list holds all the keys first and then all the values. With n = 3, the key at
    // index 1 belongs to the value at index 4.
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t ref = (*refs)[i];
      auto& recent = recentKeys[ref % recentKeys.size()];
      // The slot stores ref + 1 so that a zeroed slot matches no reference, not even 0. Reference
      // 70 uses slot 6 (70 % 64) and is stored as 71; reference 6 uses the same slot, fails the
      // comparison and replaces it from keyTexts.
      if (recent.first != ref + 1) {
        auto cached = keyTexts.find(ref);
        if (cached == keyTexts.end()) {
          auto key = doc->stringValue(ref);
          if (!key) return fail("Archive dictionary key is not a string.");
          cached = keyTexts.emplace(ref, std::move(*key)).first;
        }
        // Pointers to elements of an unordered_map stay valid when it grows, so this pointer and
        // the string views placed in Fields survive later insertions. Erasing from keyTexts would
        // leave them dangling.
        recent = {ref + 1, &cached->second};
      }
      out.emplace_back(*recent.second, (*refs)[n + i]);
    }
    return out;
  }

  static std::optional<std::uint64_t> find(const Fields& f, std::string_view key) {
    for (const auto& [k, ref] : f)
      if (k == key) return ref;
    return std::nullopt;
  }

  // Answers nothing once an error is set. A decoder that carries on after a failure therefore gets
  // defaults from its remaining calls, and the frames are not read again.
  std::optional<std::uint64_t> lookup(std::string_view key) const {
    if (error || frames.empty()) return std::nullopt;
    return find(frames.back(), key);
  }

  // A number, string or data stored in place (not an object entry with a class).
  std::optional<Value> scalar(std::uint64_t ref) {
    switch (doc->kind(ref)) {
      case Kind::Bool:
        return Value(*doc->boolValue(ref));
      case Kind::Int: {
        auto i = doc->intValue(ref);
        if (!i) return fail("Malformed integer in archive.");
        return i->isUnsigned ? Value(i->bits) : Value(static_cast<std::int64_t>(i->bits));
      }
      case Kind::Real: {
        auto r = doc->realValue(ref);
        if (!r) return fail("Malformed real in archive.");
        return Value(*r);
      }
      case Kind::String: {
        auto s = doc->stringValue(ref);
        if (!s) return fail("Malformed string in archive.");
        return Value(std::move(*s));
      }
      case Kind::Data: {
        auto d = doc->dataValue(ref);
        if (!d) return fail("Malformed data in archive.");
        return Value(Data(*d));
      }
      default:
        // Nullopt without an error means that the entry is of another kind, while nullopt with an
        // error means malformed content. Callers that need to tell the two apart must look at
        // `error`.
        return std::nullopt;
    }
  }

  std::optional<std::uint64_t> uidField(const Fields& f, std::string_view key) {
    auto ref = find(f, key);
    // A missing field reads as UID 0, the null reference, so optional fields need no separate
    // case. Nullopt is left to mean only that the field is there but is not a reference.
    if (!ref) return std::uint64_t{0};
    auto uid = doc->uidValue(*ref);
    if (!uid) return fail("Archive field " + std::string(key) + " is not an object reference.");
    return uid;
  }

  std::optional<std::vector<std::uint64_t>> uidList(const Fields& f, std::string_view key) {
    auto ref = find(f, key);
    if (!ref) return std::vector<std::uint64_t>{};
    if (doc->kind(*ref) != Kind::Array) return fail("Archive field " + std::string(key) + " is not an array.");
    auto refs = doc->children(*ref);
    if (!refs) return fail("Malformed array in archive.");
    std::vector<std::uint64_t> uids;
    uids.reserve(refs->size());
    for (std::uint64_t r : *refs) {
      auto uid = doc->uidValue(r);
      if (!uid) return fail("Archive array element is not an object reference.");
      uids.push_back(*uid);
    }
    return uids;
  }

  // Null after a failure. Each class entry is read once.
  const ClassInfo* classOf(const Fields& f) {
    auto uid = uidField(f, "$class");
    if (!uid) return nullptr;
    // UID 0 covers both a missing "$class" and one that refers to null; neither can name a class.
    if (*uid == 0 || *uid >= objects.size()) {
      fail("Archive object has no valid class reference.");
      return nullptr;
    }
    if (auto known = classInfos.find(*uid); known != classInfos.end()) return &known->second;
    auto cf = fields(objects[*uid]);
    if (!cf) return nullptr;
    ClassInfo info;
    auto nameRef = find(*cf, "$classname");
    auto name = nameRef ? doc->stringValue(*nameRef) : std::nullopt;
    if (!name) {
      fail("Archive class entry has no class name.");
      return nullptr;
    }
    info.name = std::move(*name);
    static const auto& builtIns = *new std::unordered_set<std::string_view>{
        "NSDictionary", "NSMutableDictionary", "NSDate", "NSNull", "NSString", "NSMutableString",
        "NSData",       "NSMutableData",       "NSURL",  "NSError"};
    // Built-in names are settled here before the registry is consulted, so a decoder registered
    // under a name such as "NSURL" is not called for entries of that class.
    info.builtIn = arrayClasses().count(info.name) || builtIns.count(info.name);
    // The class list may be absent. It is not used to choose a decoder here; it is only handed to
    // the delegate when the class cannot be resolved.
    if (auto list = find(*cf, "$classes")) {
      auto refs = doc->kind(*list) == Kind::Array ? doc->children(*list) : std::nullopt;
      if (!refs) {
        fail("Archive class entry has a malformed class list.");
        return nullptr;
      }
      for (std::uint64_t r : *refs) {
        auto s = doc->stringValue(r);
        if (!s) {
          fail("Archive class list holds a non-string.");
          return nullptr;
        }
        info.classes.push_back(std::move(*s));
      }
    }
    // The pointer stays valid while nested objects add further entries, because unordered_map does
    // not move its elements. decodeEntry and decodeCustom rely on this, as they hold the class
    // information across recursive calls.
    return &classInfos.emplace(*uid, std::move(info)).first->second;
  }

  bool spend() {
    if (budget == 0) {
      fail("Archive expands to too many values.");
      return false;
    }
    --budget;
    return true;
  }

  // Decodes the entry a UID refers to. Nullopt means failure, while an archived null is a Value
  // holding null, so callers must not treat the two alike.
  std::optional<Value> decodeUID(std::uint64_t uid) {
    if (error) return std::nullopt;
    if (uid == 0) return Value();
    if (uid >= objects.size()) return fail("Archive reference " + std::to_string(uid) + " is out of range.");
    // The charge comes before the look in `shared`, so a repeated reference to a cached object
    // also costs one unit. Only null references are free.
    if (!spend()) return std::nullopt;
    if (auto it = shared.find(uid); it != shared.end()) return it->second;
    std::uint64_t entry = objects[uid];
    // Values stored in place return here, before the cycle and depth checks, since they cannot
    // refer to other entries. The error test that follows separates a malformed scalar from an
    // entry that simply is not one.
    if (auto v = scalar(entry)) return v;
    if (error) return std::nullopt;
    if (doc->kind(entry) != Kind::Dict) return fail("Archive entry " + std::to_string(uid) + " has an unknown kind.");
    if (active[uid]) return fail("Archive object " + std::to_string(uid) + " refers back to itself.");
    if (depth >= maxDepth) return fail("Archive objects nested too deeply.");
    // The flag is set only while the entry is being decoded. Two siblings may therefore refer to
    // the same array, but an array that contains itself, directly or through others, fails.
    active[uid] = true;
    ++depth;
    auto result = decodeEntry(uid, entry);
    // This also runs when decoding failed. Exceptions thrown by class decoders are caught in
    // decodeCustom, so they do not skip restoring the depth and the flag.
    --depth;
    active[uid] = false;
    return result;
  }

  std::optional<Value> decodeEntry(std::uint64_t uid, std::uint64_t entry) {
    auto f = fields(entry);
    if (!f) return std::nullopt;
    auto cls = classOf(*f);
    if (!cls) return std::nullopt;
    if (!cls->builtIn) return decodeCustom(uid, std::move(*f), *cls);
    const std::string& name = cls->name;

    if (arrayClasses().count(name)) {
      auto uids = uidList(*f, "NS.objects");
      if (!uids) return std::nullopt;
      Array items;
      items.reserve(uids->size());
      for (std::uint64_t u : *uids) {
        auto v = decodeUID(u);
        if (!v) return std::nullopt;
        items.push_back(std::move(*v));
      }
      return Value(std::move(items));
    }
    if (name == "NSDictionary" || name == "NSMutableDictionary") {
      auto keys = uidList(*f, "NS.keys");
      auto values = keys ? uidList(*f, "NS.objects") : std::nullopt;
      if (!values) return std::nullopt;
      // Keys and values are paired by position, so the loop below may index `values` with the key
      // index only because the counts are equal here.
      if (keys->size() != values->size()) return fail("Archived dictionary has unequal key and value counts.");
      Dictionary dict;
      dict.reserve(keys->size());
      for (std::size_t i = 0; i < keys->size(); ++i) {
        auto k = decodeUID((*keys)[i]);
        if (!k) return std::nullopt;
        if (!k->isString()) return fail("Archived dictionary key is not a string.");
        auto v = decodeUID((*values)[i]);
        if (!v) return std::nullopt;
        dict.set(*k->getString(), std::move(*v));
      }
      return Value(std::move(dict));
    }
    if (name == "NSDate") {
      auto t = find(*f, "NS.time");
      auto seconds = t ? scalar(*t) : std::nullopt;
      // Booleans are refused separately so that a true or false stored as "NS.time" is not taken
      // for a number of seconds.
      if (!seconds || !seconds->isNumber() || seconds->isBool()) return fail("Archived date has no time.");
      return Value(Date::fromTimeIntervalSinceReferenceDate(*seconds->getDouble()));
    }
    if (name == "NSNull") return Value();
    if (name == "NSString" || name == "NSMutableString") {
      auto s = find(*f, "NS.string");
      auto v = s ? scalar(*s) : std::nullopt;
      if (!v || !v->isString()) return fail("Archived string has no text.");
      return v;
    }
    if (name == "NSData" || name == "NSMutableData") {
      auto d = find(*f, "NS.data");
      if (!d) return Value(Data());
      // The bytes may be stored in place or in an entry of their own. A reference goes through
      // decodeUID and so gets its range, cycle and budget checks; a null reference stays null.
      if (auto u = doc->uidValue(*d)) {
        auto v = decodeUID(*u);
        if (v && !v->isData() && !v->isNull()) return fail("Archived data holds no bytes.");
        return v;
      }
      auto v = scalar(*d);
      if (!v || !v->isData()) return fail("Archived data holds no bytes.");
      return v;
    }
    if (name == "NSURL") {
      auto url = decodeURLFields(*f);
      if (!url) return std::nullopt;
      return Value(std::make_shared<URL>(std::move(*url)));
    }
    // NSError is the only built-in name left at this point. A name added to the built-in set
    // without a branch above would be decoded as an error.
    return decodeError(uid, *f);
  }

  // Builds a URL from its text and an optional base, decoding the base first because the text is
  // resolved against it. UID 0 as the base means there is none.
  std::optional<URL> decodeURLFields(const Fields& f) {
    auto baseUID = uidField(f, "NS.base");
    auto relUID = baseUID ? uidField(f, "NS.relative") : std::nullopt;
    if (!relUID) return std::nullopt;
    std::optional<URL> base;
    if (*baseUID != 0) {
      base = decodeURLAt(*baseUID);
      if (!base) return std::nullopt;
    }
    auto rel = decodeUID(*relUID);
    if (!rel) return std::nullopt;
    if (!rel->isString()) return fail("Archived URL has no text.");
    auto url = URL::URLWithString(*rel->getString(), base);
    if (!url) return fail("Archived URL text is not a URL.");
    return url;
  }

  // Decodes a URL entry straight to a URL instead of a Value, for bases and for decodeURL(). It
  // does not pass through decodeUID, so it repeats the range, cycle and depth checks, and a chain
  // of bases leading back to itself fails.
  std::optional<URL> decodeURLAt(std::uint64_t uid) {
    if (uid == 0 || uid >= objects.size()) return fail("Archived URL reference is out of range.");
    if (active[uid]) return fail("Archived URL refers back to itself.");
    if (depth >= maxDepth) return fail("Archive objects nested too deeply.");
    auto f = fields(objects[uid]);
    if (!f) return std::nullopt;
    auto cls = classOf(*f);
    if (!cls) return std::nullopt;
    if (cls->name != "NSURL") return fail("Archived object of class " + cls->name + " is not a URL.");
    active[uid] = true;
    ++depth;
    auto url = decodeURLFields(*f);
    --depth;
    active[uid] = false;
    return url;
  }

  std::optional<Value> decodeError(std::uint64_t uid, const Fields& f) {
    auto domainUID = uidField(f, "NSDomain");
    auto infoUID = domainUID ? uidField(f, "NSUserInfo") : std::nullopt;
    if (!infoUID) return std::nullopt;
    auto domain = decodeUID(*domainUID);
    if (!domain) return std::nullopt;
    auto info = decodeUID(*infoUID);
    if (!info) return std::nullopt;
    if (!domain->isString() || (!info->isNull() && !info->isDictionary()))
      return fail("Archived error has a malformed domain or user information.");
    std::int64_t code = 0;
    // A missing code leaves 0, but one that is present and not an integer fails the whole archive.
    if (auto c = find(f, "NSCode")) {
      auto v = scalar(*c);
      if (!v || !v->getInt()) return fail("Archived error code is not an integer.");
      code = *v->getInt();
    }
    Value result(std::make_shared<Error>(*domain->getString(), code, std::move(*info)));
    // Errors are cached like objects of registered classes, so two references to one archived
    // error give the same Error object. URLs and dates are rebuilt at each reference.
    shared.emplace(uid, result);
    return result;
  }

  // Finds the decoder for a coded name: this unarchiver's renames come first, then the
  // process-wide ones, then the name itself.
  std::optional<DecodeFunction> resolve(const std::string& name) {
    std::string className = name;
    if (auto it = codedNames.find(name); it != codedNames.end()) {
      className = it->second;
    } else {
      dispatch::ReaderLock lock(registry().mutex);
      if (auto g = registry().codedNames.find(name); g != registry().codedNames.end()) className = g->second;
    }
    // The check is made on the renamed class. If coded name "A" is mapped to "B", the allowed list
    // must contain "B"; listing "A" has no effect.
    if (!allowed.count(className)) return std::nullopt;
    dispatch::ReaderLock lock(registry().mutex);
    auto it = registry().classes.find(className);
    if (it == registry().classes.end()) return std::nullopt;
    // Returns a copy of the function, so the decoder runs after the lock is released. It can then
    // decode nested objects, which take the lock again, or register classes.
    return it->second;
  }

  std::optional<Value> decodeCustom(std::uint64_t uid, Fields f, const ClassInfo& cls) {
    auto decode = resolve(cls.name);
    if (!decode) {
      if (auto d = delegate.lock()) {
        std::optional<std::string> substitute;
        try {
          substitute = d->cannotDecodeObjectOfClassName(*owner, cls.name, cls.classes);
        } catch (const std::exception& e) {
          return fail(std::string("Unarchiver delegate failed: ") + e.what());
        }
        // The substitute goes through resolve() as well, so it is subject to renames and must
        // itself be allowed and registered. The delegate cannot widen the allowed list by naming a
        // class.
        if (substitute) decode = resolve(*substitute);
      }
    }
    if (!decode)
      return fail("Cannot decode object of class (" + cls.name +
                  "): the class is not among the allowed classes or has no decoder.");
    // From here until the pop, the public decode methods read this object's fields. Nested objects
    // push and pop their own frames on top, so the decoder finds its own fields again after each
    // call.
    frames.push_back(std::move(f));
    std::shared_ptr<Object> object;
    try {
      object = (*decode)(*owner);
    } catch (const std::exception& e) {
      fail("Decoding an object of class " + cls.name + " failed: " + e.what());
    } catch (...) {
      fail("Decoding an object of class " + cls.name + " failed.");
    }
    // The pop must follow both the normal and the exceptional path; otherwise the enclosing
    // decoder would go on reading this object's fields.
    frames.pop_back();
    // The decoder may return an object even though one of its calls failed. Such an object is
    // dropped here and not cached.
    if (error) return std::nullopt;
    Value result(object);
    // Caching happens only once the decoder has returned. An object reached again from inside its
    // own decoding is therefore not in `shared` yet and is reported as a cycle.
    shared.emplace(uid, result);
    return result;
  }

  // A number under `key`, stored in place or as an object entry.
  std::optional<Value> number(std::string_view key) {
    auto ref = lookup(key);
    // A missing key is not a failure: the numeric methods turn it into 0 or false. A key that is
    // present but holds null or text is a failure.
    if (!ref) return std::nullopt;
    std::optional<Value> v;
    if (auto uid = doc->uidValue(*ref)) {
      v = decodeUID(*uid);
    } else {
      v = scalar(*ref);
    }
    if (!v) {
      if (!error) fail("Value for key (" + std::string(key) + ") is not a number.");
      return std::nullopt;
    }
    if (!v->isNumber()) {
      fail("Value for key (" + std::string(key) + ") is of unexpected kind " + Value::typeName(v->type()) + ".");
      return std::nullopt;
    }
    return v;
  }
};

void KeyedUnarchiver::registerClass(const std::string& className, DecodeFunction decode) {
  dispatch::WriterLock lock(registry().mutex);
  // Registering a name again replaces its earlier decoder.
  registry().classes[className] = std::move(decode);
}

bool KeyedUnarchiver::isClassRegistered(const std::string& className) {
  dispatch::ReaderLock lock(registry().mutex);
  return registry().classes.count(className) > 0;
}

void KeyedUnarchiver::setClass(const std::string& className, const std::string& codedName) {
  dispatch::WriterLock lock(registry().mutex);
  // The map is keyed by coded name, the second argument, so several coded names can lead to one
  // class.
  registry().codedNames[codedName] = className;
}

std::optional<Value> KeyedUnarchiver::unarchivedObject(const Data& data, const std::vector<std::string>& allowedClasses,
                                                       Error* error) {
  KeyedUnarchiver unarchiver(data, allowedClasses);
  Value root = unarchiver.decodeObject("root");
  // decodeObject() answers null for a failure as well as for an archived null, so the error has to
  // be tested before the result is used.
  if (unarchiver.error()) {
    setError(error, unarchiver.error());
    return std::nullopt;
  }
  return root;
}

KeyedUnarchiver::KeyedUnarchiver(const Data& data, std::vector<std::string> allowedClasses)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.owner = this;
  s.data = data;
  s.allowed.insert(allowedClasses.begin(), allowedClasses.end());
  if (data.length() > maxArchiveSize) {
    s.fail("Archive of " + std::to_string(data.length()) + " bytes is larger than allowed.");
    return;
  }
  std::string reason;
  // The span is taken from the state's own Data, not from the argument, so it does not depend on
  // how long the caller keeps `data`.
  s.doc = bplist::Document::parse(s.data.span(), reason);
  if (!s.doc) {
    s.fail("Not a keyed archive: " + reason);
    return;
  }
  auto root = s.fields(s.doc->top());
  if (!root) return;
  auto archiver = State::find(*root, "$archiver");
  auto version = State::find(*root, "$version");
  auto objects = State::find(*root, "$objects");
  auto top = State::find(*root, "$top");
  auto archiverName = archiver ? s.doc->stringValue(*archiver) : std::nullopt;
  auto versionNumber = version ? s.doc->intValue(*version) : std::nullopt;
  if (!archiverName || *archiverName != "NSKeyedArchiver" || !versionNumber || versionNumber->bits != 100000) {
    s.fail("Not a keyed archive (unknown archiver or version).");
    return;
  }
  if (!objects || s.doc->kind(*objects) != Kind::Array || !top) {
    s.fail("Keyed archive lacks its objects or top.");
    return;
  }
  auto refs = s.doc->children(*objects);
  if (!refs) {
    s.fail("Keyed archive objects are malformed.");
    return;
  }
  s.objects = std::move(*refs);
  auto topFields = s.fields(*top);
  if (!topFields) return;
  // This frame is not popped, so calls made outside any decoder read the keys of "$top". Each
  // earlier return leaves the frames empty and the error set, which makes later lookups find
  // nothing.
  s.frames.push_back(std::move(*topFields));
  s.active.assign(s.objects.size(), false);
  // An archive of 1000 bytes may produce 4064 values. Without the limit, a chain of 30 small
  // arrays, each referring twice to the next, would expand to about a billion.
  s.budget = 4 * data.length() + 64;
}

KeyedUnarchiver::~KeyedUnarchiver() = default;

void KeyedUnarchiver::setDelegate(std::weak_ptr<KeyedUnarchiverDelegate> delegate) {
  state_->delegate = std::move(delegate);
}

void KeyedUnarchiver::setClassForClassName(const std::string& className, const std::string& codedName) {
  state_->codedNames[codedName] = className;
}

// A key whose value is the null reference counts as contained. After a failure the answer is false
// for every key.
bool KeyedUnarchiver::containsValueForKey(std::string_view key) const { return state_->lookup(key).has_value(); }

Value KeyedUnarchiver::decodeObject(std::string_view key) {
  State& s = *state_;
  auto ref = s.lookup(key);
  if (!ref) return Value();
  std::optional<Value> v;
  if (auto uid = s.doc->uidValue(*ref)) {
    v = s.decodeUID(*uid);
  } else {
    v = s.scalar(*ref);
    if (!v && !s.error) s.fail("Value for key (" + std::string(key) + ") is not an object.");
  }
  // Null can mean a missing key, an archived null or a failure; containsValueForKey() and error()
  // tell them apart.
  if (!v || s.error) return Value();
  return std::move(*v);
}

std::optional<std::string> KeyedUnarchiver::decodeString(std::string_view key) {
  State& s = *state_;
  auto ref = s.lookup(key);
  if (!ref) return std::nullopt;
  // A text entry of "$objects", with decodeUID's checks (`shared` holds only dictionary
  // entries); anything else the long way.
  if (auto uid = s.doc->uidValue(*ref);
      uid && *uid != 0 && *uid < s.objects.size() && s.doc->kind(s.objects[*uid]) == Kind::String) {
    // This path skips decodeUID, so it has to charge the budget itself.
    if (!s.spend()) return std::nullopt;
    auto text = s.doc->stringValue(s.objects[*uid]);
    if (!text) s.fail("Malformed string in archive.");
    return text;
  }
  Value v = decodeObject(key);
  // A value that decodes but is not text gives nullopt without recording a failure.
  if (const std::string* text = v.getString()) return *text;
  return std::nullopt;
}

std::optional<URL> KeyedUnarchiver::decodeURL(std::string_view key) {
  State& s = *state_;
  auto ref = s.lookup(key);
  if (!ref) return std::nullopt;
  auto uid = s.doc->uidValue(*ref);
  if (!uid) {
    s.fail("Value for key (" + std::string(key) + ") is not a URL.");
    return std::nullopt;
  }
  if (*uid == 0) return std::nullopt;
  auto url = s.decodeURLAt(*uid);
  if (s.error) return std::nullopt;
  return url;
}

bool KeyedUnarchiver::decodeBool(std::string_view key) {
  auto v = state_->number(key);
  if (!v) return false;
  if (auto b = v->getBool()) return *b;
  return v->getDouble().value_or(0) != 0;
}

std::int64_t KeyedUnarchiver::decodeInt64(std::string_view key) {
  auto v = state_->number(key);
  if (!v) return 0;
  if (auto b = v->getBool()) return *b ? 1 : 0;
  // An unsigned value keeps its bits, so 18446744073709551615 becomes -1.
  if (v->type() == Value::Type::UInt) return static_cast<std::int64_t>(*v->getUInt());
  if (auto i = v->getInt()) return *i;
  double d = *v->getDouble();
  // The bounds are -2^63, which fits, and 2^63, which does not, hence the different comparisons.
  // Converting a double outside this range is undefined behaviour, so the test must come first.
  // The cast then truncates towards zero: 2.9 gives 2 and -2.9 gives -2.
  if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
    state_->fail("Value for key (" + std::string(key) + ") does not fit a 64-bit integer.");
    return 0;
  }
  return static_cast<std::int64_t>(d);
}

std::int32_t KeyedUnarchiver::decodeInt32(std::string_view key) {
  // If this call fails it returns 0, which passes the range check, and the first error stays
  // recorded.
  std::int64_t v = decodeInt64(key);
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    state_->fail("Value for key (" + std::string(key) + ") is too large to fit in a 32-bit integer.");
    return 0;
  }
  return static_cast<std::int32_t>(v);
}

double KeyedUnarchiver::decodeDouble(std::string_view key) {
  auto v = state_->number(key);
  if (!v) return 0;
  if (auto b = v->getBool()) return *b ? 1 : 0;
  return v->getDouble().value_or(0);
}

float KeyedUnarchiver::decodeFloat(std::string_view key) { return static_cast<float>(decodeDouble(key)); }

// Lets a decoder reject its own content. decodeCustom sees the error once the decoder returns and
// discards the object, and an error recorded earlier is kept.
void KeyedUnarchiver::failWithError(Error error) {
  if (!state_->error) state_->error = std::move(error);
}

const Error& KeyedUnarchiver::error() const { return state_->error; }

}  // namespace ns
