/*
 * Converts between Value trees and the binary and XML property-list forms. PropertyList::read()
 * picks the form from the first bytes: BinaryDecoder walks the objects of a parsed document
 * recursively, while XMLReader scans the text with its own stack of open containers.
 * PropertyList::write() hands the tree to BinaryEncoder, which adds children before their parent,
 * or to XMLWriter, which appends to one string. Each worker serves a single run; on failure it
 * records a message and returns an empty or false result, which read() and write() turn into an
 * Error. PropertyList::maxDepth limits nesting in both directions.
 */
#include "ns/PropertyList.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "ns/BinaryPropertyList.h"
#include "ns/CivilDate.h"
#include "ns/KeyedArchiver.h"
#include "ns/StringUtils.h"
#include "ns/UTF8.h"

namespace ns {
namespace {

// What both writers answer for null and objects.
std::string notAPropertyListValue(const Value& v) {
  return std::string("Property list invalid for format: ") + Value::typeName(v.type()) +
         " is not a property-list value.";
}

// Read failures share one code and description; the exact reason travels under
// DebugDescriptionErrorKey.
Error readError(std::string debug) {
  return Error(CocoaErrorDomain, PropertyListReadCorruptError,
               Value::dictionary({{LocalizedDescriptionKey, DataReadCorruptDescription},
                                  {DebugDescriptionErrorKey, std::move(debug)}}));
}

Error writeError(std::string debug) {
  return Error(CocoaErrorDomain, PropertyListWriteInvalidError,
               Value::dictionary({{LocalizedDescriptionKey, DataWriteInvalidDescription},
                                  {DebugDescriptionErrorKey, std::move(debug)}}));
}

// ---- binary form ----

class BinaryEncoder {
public:
  // Adds v and what lies below it to the writer and puts the new object's handle in ref, which is
  // meaningful when the result is true. Containers encode their children first and then pass on
  // the collected handles, so a failure deep in the tree unwinds without adding the enclosing
  // containers.
  bool encode(const Value& v, std::size_t depth, bplist::Writer::Ref& ref) {
    // The root has depth 0, so at most maxDepth containers nest, while a scalar may still sit one
    // level below the last. This also bounds the recursion.
    if (v.isContainer() && depth >= PropertyList::maxDepth) return fail("Property list nested too deeply.");
    switch (v.type()) {
      case Value::Type::Bool:
        ref = w_.addBool(*v.getBool());
        return true;
      case Value::Type::Int:
        ref = w_.addInt(*v.getInt());
        return true;
      case Value::Type::UInt:
        ref = w_.addUInt(*v.getUInt());
        return true;
      case Value::Type::Double:
        ref = w_.addReal(*v.getDouble());
        return true;
      case Value::Type::Date:
        ref = w_.addDate(v.getDate()->timeIntervalSinceReferenceDate());
        return true;
      case Value::Type::Data:
        // The value outlives the writer's finish(), so large data is copied only into the output.
        ref = w_.addDataReference(v.getData()->span());
        return true;
      case Value::Type::String:
        if (!w_.addString(*v.getString(), ref)) return fail("Property list string is not valid UTF-8.");
        return true;
      case Value::Type::Array: {
        std::vector<bplist::Writer::Ref> items;
        items.reserve(v.getArray()->size());
        for (const Value& item : *v.getArray()) {
          bplist::Writer::Ref r;
          if (!encode(item, depth + 1, r)) return false;
          items.push_back(r);
        }
        ref = w_.addArray(std::move(items));
        return true;
      }
      case Value::Type::Dictionary: {
        std::vector<std::pair<bplist::Writer::Ref, bplist::Writer::Ref>> entries;
        entries.reserve(v.getDictionary()->size());
        for (const auto& [key, value] : *v.getDictionary()) {
          bplist::Writer::Ref k, r;
          if (!w_.addString(key, k)) return fail("Property list key is not valid UTF-8.");
          if (!encode(value, depth + 1, r)) return false;
          entries.emplace_back(k, r);
        }
        ref = w_.addDict(std::move(entries));
        return true;
      }
      case Value::Type::Object:
        // An archive object is stored as a data value, so reading the list back gives Data and not
        // the object.
        if (auto archive = v.getObject<KeyedArchive>()) {
          // Laid out in place when the list is; the archive lives as long as the call.
          ref = w_.addDataWrittenBy(archive->length(), [archive](std::uint8_t* out) { archive->writeTo(out); });
          return true;
        }
        break;
      // Null has no form in a property list, so a single null anywhere in the tree fails the whole
      // write.
      case Value::Type::Null:
        break;
    }
    return fail(notAPropertyListValue(v));
  }

  // Used for finish(), once encode() has succeeded for the root and given its handle.
  bplist::Writer& writer() { return w_; }
  const std::string& message() const { return message_; }

private:
  bool fail(std::string m) {
    message_ = std::move(m);
    return false;
  }
  bplist::Writer w_;
  std::string message_;
};

// Materialises a document as a Value. Depth and the total number of values made are
// bounded, so shared sub-containers cannot blow up (a DAG of n arrays can stand for 2^n
// values), and a container that contains itself is refused.
class BinaryDecoder {
public:
  // Keeps references to doc and source, so both must outlive the decoder. The budget grows with
  // the input: a document of 100 bytes may make 4 * 100 + 64 = 464 values, and the next one fails.
  BinaryDecoder(const bplist::Document& doc, const Data& source)
      : doc_(doc),
        source_(source),
        active_(static_cast<std::size_t>(doc.objectCount()), false),
        budget_(4 * doc.byteSize() + 64) {}

  std::optional<Value> decode(std::uint64_t ref, std::size_t depth) {
    using Kind = bplist::Document::Kind;
    // Each visit is charged, not each distinct object, so an array reached through two parents is
    // paid for twice, contents included.
    if (budget_-- == 0) return fail("Property list expands to too many values.");
    switch (doc_.kind(ref)) {
      case Kind::Null:
        return Value();
      case Kind::Bool:
        return Value(*doc_.boolValue(ref));
      case Kind::Int: {
        auto i = doc_.intValue(ref);
        if (!i) return fail("Malformed or oversized integer.");
        // The flag decides how the 64 bits are read: as an unsigned number, or as a signed one in
        // two's complement.
        if (i->isUnsigned) return Value(i->bits);
        return Value(static_cast<std::int64_t>(i->bits));
      }
      case Kind::Real: {
        auto r = doc_.realValue(ref);
        if (!r) return fail("Malformed real.");
        return Value(*r);
      }
      case Kind::Date: {
        auto r = doc_.realValue(ref);
        if (!r) return fail("Malformed date.");
        return Value(Date::fromTimeIntervalSinceReferenceDate(*r));
      }
      case Kind::Data: {
        auto d = doc_.dataValue(ref);
        if (!d) return fail("Malformed data.");
        // Data that makes up most of the list shares its buffer instead of copying it; the
        // buffer it keeps alive is then at most twice its size.
        if (d->size() > 4096 && d->size() >= source_.length() / 2) {
          // The offset is a pointer difference, so it relies on the document's spans pointing into
          // the bytes of source_. In a list of 10000 bytes a blob of 6000 is shared, while one of
          // 4096 fails the first test and is copied.
          return Value(source_.subdata(static_cast<std::size_t>(d->data() - source_.bytes()), d->size()));
        }
        return Value(Data(*d));
      }
      case Kind::String: {
        auto s = doc_.stringValue(ref);
        if (!s) return fail("Malformed string.");
        return Value(std::move(*s));
      }
      case Kind::UID: {
        auto u = doc_.uidValue(ref);
        if (!u) return fail("Malformed UID.");
        // A UID becomes a dictionary with one entry. BinaryEncoder has no UID case, so writing
        // this value again produces an ordinary dictionary.
        return Value::dictionary({{"CF$UID", Value(*u)}});
      }
      // A set takes the array path in decodeContainer(), so its members come out as an Array in
      // stored order.
      case Kind::Array:
      case Kind::Set:
      case Kind::Dict:
        return decodeContainer(ref, depth);
      case Kind::Invalid:
        break;
    }
    return fail("Unknown object type.");
  }

  const std::string& message() const { return message_; }

private:
  // Builds an array or a dictionary from the refs of its children. active_[ref] is true while the
  // container lies on the current path from the root, and each exit after it is set clears it
  // again. The same container may therefore appear twice side by side, but not inside itself.
  std::optional<Value> decodeContainer(std::uint64_t ref, std::size_t depth) {
    if (depth >= PropertyList::maxDepth) return fail("Property list nested too deeply.");
    auto refs = doc_.children(ref);
    if (!refs) return fail("Malformed container.");
    if (active_[ref]) return fail("Property list container contains itself.");
    active_[ref] = true;
    std::optional<Value> result;
    if (doc_.kind(ref) == bplist::Document::Kind::Dict) {
      // The refs hold the n keys first and then the n values. With two entries the order is k0,
      // k1, v0, v1, so entry 1 pairs refs 1 and 3.
      std::size_t n = refs->size() / 2;
      Dictionary dict;
      dict.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        auto key = doc_.stringValue((*refs)[i]);
        if (!key) {
          active_[ref] = false;
          return fail("Dictionary key is not a string.");
        }
        auto value = decode((*refs)[n + i], depth + 1);
        if (!value) {
          active_[ref] = false;
          return std::nullopt;
        }
        dict.set(std::move(*key), std::move(*value));
      }
      result = Value(std::move(dict));
    } else {
      Array array;
      array.reserve(refs->size());
      for (std::uint64_t child : *refs) {
        auto value = decode(child, depth + 1);
        if (!value) {
          active_[ref] = false;
          return std::nullopt;
        }
        array.push_back(std::move(*value));
      }
      result = Value(std::move(array));
    }
    active_[ref] = false;
    return result;
  }

  // The first message wins. std::nullopt_t converts to an empty optional of whatever type the
  // caller returns.
  std::nullopt_t fail(std::string m) {
    if (message_.empty()) message_ = std::move(m);
    return std::nullopt;
  }

  const bplist::Document& doc_;
  const Data& source_;
  std::vector<bool> active_;
  // Values that may still be made. The whole recursion draws on this one counter, whereas depth is
  // passed down separately along each path.
  std::size_t budget_;
  std::string message_;
};

// ---- XML form ----

class XMLWriter {
public:
  // Appends v as whole lines, indented with one tab per level. When it returns false the text is
  // left half written, and PropertyList::write() drops it.
  bool write(const Value& v, std::size_t depth) {
    if (v.isContainer() && depth >= PropertyList::maxDepth) return fail("Property list nested too deeply.");
    indent(depth);
    switch (v.type()) {
      case Value::Type::Bool:
        out_ += *v.getBool() ? "<true/>\n" : "<false/>\n";
        return true;
      case Value::Type::Int:
        out_ += "<integer>" + std::to_string(*v.getInt()) + "</integer>\n";
        return true;
      case Value::Type::UInt:
        out_ += "<integer>" + std::to_string(*v.getUInt()) + "</integer>\n";
        return true;
      case Value::Type::Double:
        out_ += "<real>" + realText(*v.getDouble()) + "</real>\n";
        return true;
      case Value::Type::Date: {
        auto text = dateText(v.getDate()->timeIntervalSince1970());
        if (!text) return fail("Date out of the range the XML form can write.");
        out_ += "<date>" + *text + "</date>\n";
        return true;
      }
      case Value::Type::Data:
        writeData(*v.getData(), depth);
        return true;
      case Value::Type::String:
        // Tags and text stay on one line because XMLReader keeps white space in strings; a line
        // break added here would become part of the value.
        out_ += "<string>";
        if (!escape(*v.getString())) return false;
        out_ += "</string>\n";
        return true;
      case Value::Type::Array: {
        const Array& a = *v.getArray();
        if (a.empty()) {
          out_ += "<array/>\n";
          return true;
        }
        out_ += "<array>\n";
        for (const Value& item : a)
          if (!write(item, depth + 1)) return false;
        indent(depth);
        out_ += "</array>\n";
        return true;
      }
      case Value::Type::Dictionary: {
        const Dictionary& d = *v.getDictionary();
        if (d.empty()) {
          out_ += "<dict/>\n";
          return true;
        }
        out_ += "<dict>\n";
        for (const auto& [key, value] : d) {
          // A key and its value are siblings, so both are indented one level deeper than the dict
          // tag.
          indent(depth + 1);
          out_ += "<key>";
          if (!escape(key)) return false;
          out_ += "</key>\n";
          if (!write(value, depth + 1)) return false;
        }
        indent(depth);
        out_ += "</dict>\n";
        return true;
      }
      case Value::Type::Object:
        if (auto archive = v.getObject<KeyedArchive>()) {
          writeData(archive->data(), depth);
          return true;
        }
        break;
      case Value::Type::Null:
        break;
    }
    return fail(notAPropertyListValue(v));
  }

  std::string& text() { return out_; }
  const std::string& message() const { return message_; }

  // to_chars() without a precision gives the shortest text that reads back as the same double, so
  // 0.1 is written as 0.1. The spellings for NaN and the infinities are among those
  // XMLReader::real() accepts.
  static std::string realText(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "+infinity" : "-infinity";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, end);
  }

  // Gives UTC text in whole seconds, rounded down: -0.5 becomes 1969-12-31T23:59:59Z. Returns
  // nothing for a date that is not finite or lies outside years 0 to 9999.
  static std::optional<std::string> dateText(double since1970) {
    if (!std::isfinite(since1970)) return std::nullopt;
    double whole = std::floor(since1970);
    // Has to come before the cast, since converting a double that does not fit in int64_t is
    // undefined.
    if (std::fabs(whole) > 3e11) return std::nullopt;  // beyond year 9999 either way
    auto secs = static_cast<std::int64_t>(whole);
    // Integer division rounds toward zero, so negative seconds need this form to round down. For
    // -1 it gives -((1 + 86399) / 86400) = -1 day and leaves rem = -1 + 86400 = 86399, which is
    // 23:59:59 of the day before the epoch.
    std::int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
    std::int64_t rem = secs - days * 86400;
    const CivilDate civil = civilFromDays(days);
    const std::int64_t y = civil.year;
    const unsigned m = civil.month, d = civil.day;
    // The rough limit above still lets through years past 11000. The exact limit is applied here,
    // because the year must fit the four digits that XMLReader::date() reads.
    if (y < 0 || y > 9999) return std::nullopt;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(y), m, d,
                  static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
    return std::string(buf);
  }

private:
  bool fail(std::string m) {
    message_ = std::move(m);
    return false;
  }
  void indent(std::size_t depth) { out_.append(depth, '\t'); }

  // Working byte by byte is enough once the UTF-8 check has passed: the bytes of a longer
  // character are 0x80 or above and reach the default case unchanged. Quotes need no escape, since
  // this text stands between tags and not in attributes.
  bool escape(std::string_view s) {
    if (!ns::isValidUTF8(s)) return fail("Property list string is not valid UTF-8.");
    for (char c : s) {
      switch (c) {
        case '&':
          out_ += "&amp;";
          break;
        case '<':
          out_ += "&lt;";
          break;
        case '>':
          out_ += "&gt;";
          break;
        default:
          // XML 1.0 has no way to write the other control characters.
          if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return fail("Property list string holds a control character the XML form cannot write.");
          out_ += c;
      }
    }
    return true;
  }

  // write() has already indented the opening tag. Base64 text goes out in rows of 76 characters,
  // and append() stops at the end of the text, so 100 characters give rows of 76 and 24.
  void writeData(const Data& data, std::size_t depth) {
    std::string b64 = data.base64EncodedString();
    out_ += "<data>\n";
    for (std::size_t i = 0; i < b64.size(); i += 76) {
      indent(depth);
      out_.append(b64, i, 76);
      out_ += '\n';
    }
    indent(depth);
    out_ += "</data>\n";
  }

  std::string out_;
  std::string message_;
};

// A strict reader for the XML form. It walks the text once with an explicit stack, so
// nesting depth costs no native stack; it knows only the predefined and numeric character
// references, so no entity can expand.
class XMLReader {
public:
  // Holds a view, and the tag names are views into it, so the text must outlive the reader.
  // Position and root are not reset, so one reader serves one read().
  explicit XMLReader(std::string_view text) : s_(text) {}

  // Accepts one value, with or without a plist element around it. The loop passes tags to handle()
  // until root_ is filled and no container is open; an array holding one true element ends it at
  // the third tag.
  std::optional<Value> read() {
    if (s_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    // Done once for the whole text, so strings and keys cut from it later are not checked again.
    if (!ns::isValidUTF8(s_)) return fail("Property list text is not UTF-8.");
    if (!skipMisc(true)) return std::nullopt;
    Tag tag;
    if (!readTag(tag) || tag.end) return fail("Expected a start tag.");
    bool wrapped = tag.name == "plist";
    if (wrapped) {
      if (tag.selfClosing) return fail("Empty plist element.");
      if (!skipMisc(false) || !readTag(tag)) return fail("Expected a value inside plist.");
    }
    while (true) {
      if (!handle(tag)) return std::nullopt;
      if (stack_.empty() && root_) break;
      // Text between tags that is not white space stops skipMisc(), and readTag() then fails
      // because it finds no opening bracket.
      if (!skipMisc(false) || !readTag(tag)) return fail("Unexpected text or end of data.");
    }
    if (wrapped) {
      if (!skipMisc(false) || !readTag(tag) || !tag.end || tag.name != "plist")
        return fail("Expected </plist> after the value.");
    }
    if (!skipMisc(false) || pos_ != s_.size()) return fail("Unexpected text after the property list.");
    return std::move(root_);
  }

  const std::string& message() const { return message_; }

private:
  // One start or end tag. The name points into s_, and readTag() never sets both flags together.
  struct Tag {
    std::string_view name;
    bool end = false;
    bool selfClosing = false;
  };
  // An open array or dict. key holds a key element whose value has not arrived; it stays set while
  // a nested container is read, and add() uses it when that container closes.
  struct Frame {
    Value container;
    bool isDict;
    std::optional<std::string> key;
  };

  // The first message wins, so a general message from an outer caller does not hide the exact one,
  // and the byte position is that of the first failure. Functions that return bool add ", false"
  // after the call because nullopt does not convert to bool.
  std::nullopt_t fail(std::string m) {
    if (message_.empty()) message_ = std::move(m) + " (at byte " + std::to_string(pos_) + ")";
    return std::nullopt;
  }

  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  // Whitespace, comments, processing instructions and (in the prolog) a DOCTYPE.
  bool skipMisc(bool prolog) {
    // Reaching the end of the text counts as success. Callers notice it because readTag() then
    // fails or, after the last value, because pos_ equals the size.
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (isSpace(c)) {
        ++pos_;
      } else if (s_.compare(pos_, 4, "<!--") == 0) {
        // The search begins after the four opening characters, so their dashes cannot serve as
        // part of the closing mark as well.
        std::size_t end = s_.find("-->", pos_ + 4);
        if (end == std::string_view::npos) return fail("Unterminated comment."), false;
        pos_ = end + 3;
      } else if (s_.compare(pos_, 2, "<?") == 0) {
        std::size_t end = s_.find("?>", pos_ + 2);
        if (end == std::string_view::npos) return fail("Unterminated processing instruction."), false;
        pos_ = end + 2;
      } else if (prolog && s_.compare(pos_, 9, "<!DOCTYPE") == 0) {
        // The internal subset, if any, is skipped unread: its declarations are never used.
        std::size_t i = pos_ + 9;
        // A closing angle bracket inside quotes or inside the square brackets does not end the
        // DOCTYPE, so declarations in the subset are passed over until the bracket that follows
        // it.
        bool inSubset = false;
        char quote = 0;
        for (; i < s_.size(); ++i) {
          char d = s_[i];
          if (quote) {
            if (d == quote) quote = 0;
          } else if (d == '"' || d == '\'') {
            quote = d;
          } else if (d == '[') {
            inSubset = true;
          } else if (d == ']') {
            inSubset = false;
          } else if (d == '>' && !inSubset) {
            break;
          }
        }
        if (i >= s_.size()) return fail("Unterminated DOCTYPE."), false;
        pos_ = i + 1;
      } else {
        return true;
      }
    }
    return true;
  }

  // Reads the tag at pos_ and leaves pos_ just after it. It fails without a message, because the
  // caller knows what it expected and words the error.
  bool readTag(Tag& tag) {
    if (pos_ >= s_.size() || s_[pos_] != '<') return false;
    ++pos_;
    tag = Tag{};
    if (pos_ < s_.size() && s_[pos_] == '/') {
      tag.end = true;
      ++pos_;
    }
    std::size_t start = pos_;
    while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_' ||
                                s_[pos_] == '-' || s_[pos_] == ':' || s_[pos_] == '.'))
      ++pos_;
    tag.name = s_.substr(start, pos_ - start);
    // Comments, CDATA sections and processing instructions also end here, since the character
    // after their opening bracket cannot be part of a name.
    if (tag.name.empty()) return false;
    // Attributes (plist's version) are skipped, quoted values included.
    char quote = 0;
    for (; pos_ < s_.size(); ++pos_) {
      char c = s_[pos_];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        if (tag.end) return false;
        quote = c;
      } else if (c == '<') {
        return false;
      } else if (c == '>') {
        // The slash must stand directly before the closing bracket to make an element
        // self-closing; a space between them leaves it an ordinary start tag.
        tag.selfClosing = !tag.end && s_[pos_ - 1] == '/';
        ++pos_;
        return true;
      }
    }
    return false;
  }

  // Character data up to </name>: text, references, CDATA sections and comments.
  bool readText(std::string_view name, std::string& out) {
    // Pieces are appended to out, so text on both sides of a comment is joined: "ab" and "cd"
    // become "abcd".
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '<') {
        if (s_.compare(pos_, 9, "<![CDATA[") == 0) {
          std::size_t end = s_.find("]]>", pos_ + 9);
          if (end == std::string_view::npos) return fail("Unterminated CDATA section."), false;
          // CDATA content is copied as it stands, so an ampersand or an angle bracket in it is
          // plain text. The 9 skipped characters are the section's opening mark.
          out.append(s_.substr(pos_ + 9, end - pos_ - 9));
          pos_ = end + 3;
          continue;
        }
        if (s_.compare(pos_, 4, "<!--") == 0) {
          std::size_t end = s_.find("-->", pos_ + 4);
          if (end == std::string_view::npos) return fail("Unterminated comment."), false;
          pos_ = end + 3;
          continue;
        }
        // Leaf elements hold no other elements, so the one tag accepted here is the matching end
        // tag.
        Tag tag;
        if (!readTag(tag) || !tag.end || tag.name != name)
          return fail("Unexpected element inside <" + std::string(name) + ">."), false;
        return true;
      }
      if (c == '&') {
        if (!readReference(out)) return false;
        continue;
      }
      out += c;
      ++pos_;
    }
    return fail("Unterminated <" + std::string(name) + ">."), false;
  }

  bool readReference(std::string& out) {
    // The limit stops a stray ampersand from pairing with a semicolon far away. The longest code
    // point, "&#x10FFFF;", has its semicolon at offset 9, which leaves room for a few leading
    // zeros.
    std::size_t semi = s_.find(';', pos_);
    if (semi == std::string_view::npos || semi - pos_ > 12) return fail("Malformed character reference."), false;
    std::string_view ref = s_.substr(pos_ + 1, semi - pos_ - 1);
    pos_ = semi + 1;
    if (ref == "lt")
      out += '<';
    else if (ref == "gt")
      out += '>';
    else if (ref == "amp")
      out += '&';
    else if (ref == "quot")
      out += '"';
    else if (ref == "apos")
      out += '\'';
    else if (ref.size() > 1 && ref[0] == '#') {
      std::uint32_t cp = 0;
      bool hex = ref[1] == 'x';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      // For "&#x41;" digits is "41", and base 16 gives 65, the letter A. Comparing p with the end
      // refuses trailing characters, as in "&#12z;". Surrogates and numbers above 0x10FFFF have no
      // valid UTF-8 form.
      if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || cp == 0 || cp > 0x10FFFF ||
          (cp >= 0xD800 && cp <= 0xDFFF))
        return fail("Bad numeric character reference."), false;
      ns::utf8::append(out, cp);
    } else {
      return fail("Unknown entity &" + std::string(ref) + ";."), false;
    }
    return true;
  }

  static std::string_view trim(std::string_view t) {
    while (!t.empty() && isSpace(t.front())) t.remove_prefix(1);
    while (!t.empty() && isSpace(t.back())) t.remove_suffix(1);
    return t;
  }

  // The sign is taken off first and the digits are parsed as an unsigned magnitude, which covers
  // the range from -2^63 to 2^64 - 1. from_chars() takes no sign for an unsigned type, so a second
  // sign is an error.
  std::optional<Value> integer(std::string_view t) {
    t = trim(t);
    bool negative = false;
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
      negative = t[0] == '-';
      t.remove_prefix(1);
    }
    int base = 10;
    // The sign is already gone, so "-0x10" gives -16. A bare "0x" stays in base 10 and fails at
    // the x.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
      base = 16;
      t.remove_prefix(2);
    }
    std::uint64_t magnitude = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), magnitude, base);
    if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return fail("Malformed or oversized integer.");
    if (negative) {
      if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
        return fail("Integer below the 64-bit range.");
      // A magnitude of 2^63 is allowed here: unsigned 0 - 2^63 is 2^63 again, and the cast turns
      // it into the lowest int64_t.
      return Value(static_cast<std::int64_t>(0 - magnitude));
    }
    // The unsigned type is used from 2^63 upward; smaller numbers become signed, as in most lists.
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return Value(magnitude);
    return Value(static_cast<std::int64_t>(magnitude));
  }

  std::optional<Value> real(std::string_view t) {
    t = trim(t);
    if (t == "nan" || t == "NaN") return Value(std::numeric_limits<double>::quiet_NaN());
    if (t == "+infinity" || t == "infinity" || t == "inf" || t == "+inf")
      return Value(std::numeric_limits<double>::infinity());
    if (t == "-infinity" || t == "-inf") return Value(-std::numeric_limits<double>::infinity());
    // from_chars() accepts a leading minus but not a plus, so the plus is removed first.
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    double d = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return fail("Malformed real.");
    return Value(d);
  }

  std::optional<Value> date(std::string_view t) {
    t = trim(t);
    // YYYY-MM-DDTHH:MM:SS[.fff]Z
    auto num = [&](std::size_t at, std::size_t n, int& out) {
      // Reads exactly n digits at a fixed offset. The isdigit() test is there because from_chars()
      // accepts a minus for int, and "-5" would otherwise pass as a two-digit field.
      if (at + n > t.size()) return false;
      auto [p, ec] = std::from_chars(t.data() + at, t.data() + at + n, out);
      return ec == std::errc() && p == t.data() + at + n && std::isdigit(static_cast<unsigned char>(t[at]));
    };
    int y, mo, d, h, mi, se;
    // The size test comes first so that the fixed indexes below it are in range; the shortest
    // form, without a fraction, has 20 characters.
    if (t.size() < 20 || !num(0, 4, y) || t[4] != '-' || !num(5, 2, mo) || t[7] != '-' || !num(8, 2, d) ||
        t[10] != 'T' || !num(11, 2, h) || t[13] != ':' || !num(14, 2, mi) || t[16] != ':' || !num(17, 2, se) ||
        t.back() != 'Z')
      return fail("Malformed date.");
    double fraction = 0;
    // What stands between the seconds and the final Z. For 2001-01-01T00:00:00.250Z, which has 24
    // characters, this is substr(19, 4), or ".250".
    std::string_view rest = t.substr(19, t.size() - 20);
    if (!rest.empty()) {
      if (rest[0] != '.' || rest.size() < 2) return fail("Malformed date.");
      for (char c : rest.substr(1))
        if (!std::isdigit(static_cast<unsigned char>(c))) return fail("Malformed date.");
      std::from_chars(rest.data(), rest.data() + rest.size(), fraction);
    }
    static constexpr int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // A second of 60 is let through for leap seconds. The sum below carries it over, so 23:59:60
    // is the same instant as 00:00:00 of the next day.
    if (mo < 1 || mo > 12 || d < 1 || d > monthDays[mo - 1] || h > 23 || mi > 59 || se > 60)
      return fail("Date out of range.");
    std::int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    double since1970 = static_cast<double>(days * 86400 + h * 3600 + mi * 60 + se) + fraction;
    return Value(Date::fromTimeIntervalSince1970(since1970));
  }

  // Puts a finished value into the innermost open container or, when none is open, into root_,
  // which can be filled once.
  bool add(Value v) {
    if (stack_.empty()) {
      if (root_) return fail("More than one top-level value."), false;
      root_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (top.isDict) {
      if (!top.key) return fail("Dictionary value without a key."), false;
      top.container.getDictionary()->set(std::move(*top.key), std::move(v));
      // An optional that was moved from still counts as holding a value. Without the reset, the
      // next key element would be refused as a second key in a row.
      top.key.reset();
    } else {
      top.container.getArray()->push_back(std::move(v));
    }
    return true;
  }

  // Handles one tag and, for a leaf element, also its text and end tag. An end tag that arrives
  // here must therefore close the innermost array or dict; its container is then handed to add()
  // like a leaf value.
  bool handle(const Tag& tag) {
    const std::string_view n = tag.name;
    if (tag.end) {
      if (stack_.empty() || n != (stack_.back().isDict ? "dict" : "array"))
        return fail("Mismatched </" + std::string(n) + ">."), false;
      if (stack_.back().key) return fail("Dictionary key without a value."), false;
      Value done = std::move(stack_.back().container);
      // The frame has to go before add() runs, because add() takes the top of the stack as the
      // parent.
      stack_.pop_back();
      return add(std::move(done));
    }
    if (n == "array" || n == "dict") {
      Value empty = n == "dict" ? Value::dictionary() : Value::array();
      if (tag.selfClosing) return add(std::move(empty));
      if (stack_.size() >= PropertyList::maxDepth) return fail("Property list nested too deeply."), false;
      // add() would also notice the missing key, but not until the container closes; testing here
      // reports it at the opening tag.
      if (!stack_.empty() && stack_.back().isDict && !stack_.back().key)
        return fail("Dictionary value without a key."), false;
      stack_.push_back(Frame{std::move(empty), n == "dict", std::nullopt});
      return true;
    }
    if (n == "true" || n == "false") {
      // A true or false element may also be written with an end tag, provided that nothing but
      // white space or comments stands inside.
      if (!tag.selfClosing) {
        std::string inner;
        if (!readText(n, inner)) return false;
        if (!trim(inner).empty()) return fail("Text inside <" + std::string(n) + ">."), false;
      }
      return add(Value(n == "true"));
    }
    std::string text;
    // A self-closing element has empty text: that makes an empty string, but an error for an
    // integer, a real or a date. Strings and keys keep their outer white space, while the number
    // and date parsers trim it.
    if (!tag.selfClosing && !readText(n, text)) return false;
    if (n == "key") {
      // A key that is still pending means two keys in a row.
      if (stack_.empty() || !stack_.back().isDict || stack_.back().key)
        return fail("<key> outside a dictionary or without a value."), false;
      stack_.back().key = std::move(text);
      return true;
    }
    std::optional<Value> v;
    if (n == "string")
      v = Value(std::move(text));
    else if (n == "integer")
      v = integer(text);
    else if (n == "real")
      v = real(text);
    else if (n == "date")
      v = date(text);
    else if (n == "data") {
      auto d = Data::fromBase64(text);
      if (!d) return fail("Malformed base64 in <data>."), false;
      v = Value(std::move(*d));
    } else {
      return fail("Unknown element <" + std::string(n) + ">."), false;
    }
    return v && add(std::move(*v));
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::vector<Frame> stack_;
  std::optional<Value> root_;
  std::string message_;
};

}  // namespace

// Data that does not begin with "bplist" is tried as XML, so empty data fails in XMLReader. The
// format is reported before parsing and is therefore set even when the result is empty.
std::optional<Value> PropertyList::read(const Data& data, unsigned, Format* format, Error* error) {
  std::string_view text = data.view();
  if (text.starts_with("bplist")) {
    if (format) *format = BinaryFormat_v1_0;
    std::string reason;
    auto doc = bplist::Document::parse(data.span(), reason);
    if (!doc) {
      setError(error, readError(reason));
      return std::nullopt;
    }
    BinaryDecoder decoder(*doc, data);
    auto value = decoder.decode(doc->top(), 0);
    if (!value) setError(error, readError(decoder.message()));
    return value;
  }
  if (format) *format = XMLFormat_v1_0;
  XMLReader reader(text);
  auto value = reader.read();
  if (!value) setError(error, readError(reader.message()));
  return value;
}

std::optional<Data> PropertyList::write(const Value& value, Format format, unsigned, Error* error) {
  if (format == BinaryFormat_v1_0) {
    BinaryEncoder encoder;
    bplist::Writer::Ref top;
    if (!encoder.encode(value, 0, top)) {
      setError(error, writeError(encoder.message()));
      return std::nullopt;
    }
    return encoder.writer().finish(top);
  }
  if (format == XMLFormat_v1_0) {
    XMLWriter writer;
    // Refers to the writer's own string, so the header, the value and the closing tag are built up
    // in one buffer.
    std::string& out = writer.text();
    out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<plist version=\"1.0\">\n";
    if (!writer.write(value, 0)) {
      setError(error, writeError(writer.message()));
      return std::nullopt;
    }
    out += "</plist>\n";
    return Data(std::move(out));
  }
  setError(error, writeError("Property list format " + std::to_string(format) + " cannot be written."));
  return std::nullopt;
}

// Performs the whole write and discards the bytes. It costs as much as writing, but cannot
// disagree with write() about what a format accepts, such as a control character that fails in XML
// alone.
bool PropertyList::isValid(const Value& value, Format format) { return write(value, format).has_value(); }

}  // namespace ns
