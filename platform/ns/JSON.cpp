#include "ns/JSON.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <vector>

#include "ns/Hex.h"
#include "ns/StringUtils.h"
#include "ns/UTF8.h"

namespace ns {
namespace {

constexpr const char* kFragmentFailure =
    "JSON text did not start with array or object and option to allow fragments not set.";

Error jsonError(const char* description, std::string debug) {
  return Error(
      CocoaErrorDomain, PropertyListReadCorruptError,
      Value::dictionary({{LocalizedDescriptionKey, description}, {DebugDescriptionErrorKey, std::move(debug)}}));
}

// Siblings at one depth (the records of a list) mostly have the same number of members: each
// container starts with room for as many as the last one closed at its depth had, which spares
// the growth steps. The hint never exceeds what the text itself held.
class SizeHints {
public:
  // An empty dictionary (object) or array to open at `depth`, with its room made.
  Value emptyContainer(bool object, std::size_t depth) const {
    const std::size_t hint = depth < last_.size() ? std::min(last_[depth], kMaxSizeHint) : 0;
    if (object) {
      ns::Dictionary dictionary;
      if (hint) dictionary.reserve(hint);
      return Value(std::move(dictionary));
    }
    ns::Array array;
    if (hint) array.reserve(hint);
    return Value(std::move(array));
  }
  void closed(std::size_t depth, std::size_t size) {
    if (last_.size() <= depth) last_.resize(depth + 1);
    last_[depth] = size;
  }

private:
  static constexpr std::size_t kMaxSizeHint = 4096;
  std::vector<std::size_t> last_;  // by depth: the size of the last container closed there
};

// Builds the Value straight from the parser's events, so no intermediate document is made
// and the nesting bound stops the parse before anything deep is allocated.
class Builder {
public:
  using number_integer_t = std::int64_t;
  using number_unsigned_t = std::uint64_t;
  using number_float_t = double;
  using string_t = std::string;
  using binary_t = nlohmann::ordered_json::binary_t;

  bool null() { return add(Value()); }
  bool boolean(bool b) { return add(Value(b)); }
  bool number_integer(std::int64_t n) { return add(Value(n)); }
  bool number_unsigned(std::uint64_t n) {
    if (n <= static_cast<std::uint64_t>(INT64_MAX)) return add(Value(static_cast<std::int64_t>(n)));
    return add(Value(n));
  }
  bool number_float(double d, const std::string&) { return add(Value(d)); }
  bool string(std::string& s) { return add(Value(std::move(s))); }
  bool binary(binary_t&) { return false; }  // JSON text has no binary values
  bool start_object(std::size_t) { return open(hints_.emptyContainer(true, stack_.size())); }
  bool key(std::string& k) {
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(hints_.emptyContainer(false, stack_.size())); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; keep its explanation.
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos)
      what.erase(0, close + 2);
    message_ = what + " around character " + std::to_string(position > 0 ? position - 1 : 0) + ".";
    return false;
  }

  bool tooDeep() const { return tooDeep_; }
  const std::string& message() const { return message_; }
  std::optional<Value>& root() { return root_; }

private:
  bool open(Value container) {
    if (stack_.size() >= JSON::maxDepth) {
      tooDeep_ = true;
      return false;
    }
    stack_.push_back(std::move(container));
    keys_.emplace_back();
    return true;
  }
  bool close() {
    Value done = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    hints_.closed(stack_.size(), done.size());
    return add(std::move(done));
  }
  bool add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Value& top = stack_.back();
    if (auto* array = top.getArray())
      array->push_back(std::move(v));
    else
      top.getDictionary()->set(std::move(keys_.back()), std::move(v));
    return true;
  }

  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  SizeHints hints_;
  std::optional<Value> root_;
  bool tooDeep_ = false;
  std::string message_;
};

// Reads the common case without the general parser: UTF-8 text in the JSON grammar whose
// integers have at most 18 digits and whose reals convert to a finite double, nested
// within maxDepth. It gives up on anything else (an error included), and the general parser
// then reads the text again with its exact messages: what this accepts, that accepts with the
// same value (numbers convert exactly as it converts them, containers are built as Builder
// builds them).
class FastReader {
public:
  explicit FastReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool read(Value& root) {
    Value* slot = &root;  // where the next value goes
    skipSpace();
    for (;;) {
      if (p_ == end_) return false;
      const char c = *p_;
      if (c == '{' || c == '[') {
        if (stack_.size() >= JSON::maxDepth) return false;
        ++p_;
        open(*slot, c == '{');
        skipSpace();
        if (p_ == end_) return false;
        if (*p_ != (c == '{' ? '}' : ']')) {
          if (!(slot = next())) return false;
          continue;
        }
        ++p_;
        close();
      } else if (!scalar(*slot)) {
        return false;
      }
      // A value is complete: what follows is another member or element, or the end of its
      // container, which completes that one in turn.
      for (;;) {
        skipSpace();
        if (stack_.empty()) return p_ == end_;
        if (p_ == end_) return false;
        const char after = *p_++;
        if (after == ',') {
          skipSpace();
          if (!(slot = next())) return false;
          break;
        }
        if (after != (stack_.back().object ? '}' : ']')) return false;
        close();
      }
    }
  }

private:
  // An open container, built in place where its value goes: nothing is added to its parent
  // while it is open, so the place stays put.
  struct Frame {
    Value* container;
    bool object;
  };

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  void open(Value& slot, bool object) {
    slot = hints_.emptyContainer(object, stack_.size());
    stack_.push_back({&slot, object});
  }

  void close() {
    const std::size_t size = stack_.back().container->size();
    stack_.pop_back();
    hints_.closed(stack_.size(), size);
  }

  // The place of the open container's next element, or of its next member once the name and
  // colon are read (a repeated name's earlier value is replaced there, as Builder does);
  // nullptr when the text does not go on so.
  Value* next() {
    const Frame& top = stack_.back();
    if (!top.object) return &top.container->getArray()->emplace_back();
    if (p_ == end_ || *p_ != '"' || !string(key_)) return nullptr;
    skipSpace();
    if (p_ == end_ || *p_ != ':') return nullptr;
    ++p_;
    skipSpace();
    return &top.container->getDictionary()->set(std::move(key_), Value());
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool scalar(Value& out) {
    switch (*p_) {
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = Value(std::move(text));
        return true;
      }
      case 't':
        out = Value(true);
        return literal("true");
      case 'f':
        out = Value(false);
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number(out);
    }
  }

  // At the opening quote; replaces `out`.
  bool string(std::string& out) {
    out.clear();
    const char* run = ++p_;
    for (;;) {
      const char* p = p_;
      p = skipPlain(p, end_);
      p_ = p;
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, static_cast<std::size_t>(p_ - run));
        ++p_;
        return true;
      }
      if (c == '\\') {
        out.append(run, static_cast<std::size_t>(p_ - run));
        if (!escape(out)) return false;
        run = p_;
        continue;
      }
      if (c < 0x20) return false;
      // Multi-byte UTF-8, kept as written when well formed.
      const utf8::Decoded decoded = utf8::decode(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
      if (!decoded.valid) return false;
      p_ += decoded.length;
    }
  }

  // The first byte from p that a string does not hold as it is (see kPlain), or end; eight
  // bytes a step. Each test below marks the first such byte of a word exactly (a borrow only
  // carries upwards from a byte it marked already), and the lowest mark is the one taken.
  static const char* skipPlain(const char* p, const char* end) {
    if constexpr (std::endian::native == std::endian::little) {
      constexpr std::uint64_t kOnes = 0x0101010101010101u;
      constexpr std::uint64_t kHigh = 0x8080808080808080u;
      while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, sizeof w);
        const std::uint64_t quote = w ^ (kOnes * '"');
        const std::uint64_t backslash = w ^ (kOnes * '\\');
        const std::uint64_t marks =
            (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | (w - kOnes * 0x20) | w) & kHigh;
        if (marks) return p + std::countr_zero(marks) / 8;
        p += 8;
      }
    }
    while (p != end && kPlain[static_cast<unsigned char>(*p)]) ++p;
    return p;
  }

  bool escape(std::string& out) {
    if (end_ - p_ < 2) return false;
    const char e = p_[1];
    p_ += 2;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out += e;
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    char32_t cp;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      char32_t low;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    utf8::append(out, cp);
    return true;
  }

  bool hex4(char32_t& cp) {
    if (end_ - p_ < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hexDigitValue(p_[i]);
      if (digit < 0) return false;
      cp = cp << 4 | static_cast<char32_t>(digit);
    }
    p_ += 4;
    return true;
  }

  bool number(Value& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    if (p_ == end_ || !isDigit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    const auto count = static_cast<std::size_t>(p_ - digits);
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !isDigit(*p_)) return false;
      while (p_ != end_ && isDigit(*p_)) ++p_;
      integer = false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !isDigit(*p_)) return false;
      while (p_ != end_ && isDigit(*p_)) ++p_;
      integer = false;
    }
    if (integer) {
      // Up to 18 digits fit a signed 64-bit integer either way; wider ones may be UInt or
      // Double, which the general parser decides.
      if (count > 18) return false;
      std::int64_t n = 0;
      for (const char* d = digits; d != p_; ++d) n = n * 10 + (*d - '0');
      out = Value(negative ? -n : n);
      return true;
    }
    double d;
    const auto [end, ec] = std::from_chars(start, p_, d);
    if (ec != std::errc() || end != p_ || !std::isfinite(d)) return false;
    out = Value(d);
    return true;
  }

  // Bytes a string holds as they are: printable ASCII but the quote and the backslash.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> table{};
    for (int c = 0x20; c < 0x80; ++c) table[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return table;
  }();
  const char* p_;
  const char* end_;
  std::vector<Frame> stack_;
  SizeHints hints_;  // the same as Builder's
  std::string key_;
};

class Writer {
public:
  explicit Writer(unsigned options) : pretty_(options & JSON::PrettyPrinted), sorted_(options & JSON::SortedKeys) {}

  bool write(const Value& v, std::size_t depth) {
    if (v.isContainer() && depth >= JSON::maxDepth)
      return fail("Too many nested arrays or dictionaries in JSON write.");
    switch (v.type()) {
      case Value::Type::Null:
        out_ += "null";
        return true;
      case Value::Type::Bool:
        out_ += *v.getBool() ? "true" : "false";
        return true;
      case Value::Type::Int:
        out_ += std::to_string(*v.getInt());
        return true;
      case Value::Type::UInt:
        out_ += std::to_string(*v.getUInt());
        return true;
      case Value::Type::Double:
        return writeDouble(*v.getDouble());
      case Value::Type::String:
        return writeString(*v.getString());
      case Value::Type::Array:
        return writeArray(*v.getArray(), depth);
      case Value::Type::Dictionary:
        return writeDictionary(*v.getDictionary(), depth);
      case Value::Type::Data:
      case Value::Type::Date:
      case Value::Type::Object:
        break;
    }
    return fail(std::string("Invalid type in JSON write (") + Value::typeName(v.type()) + ").");
  }

  std::string& text() { return out_; }
  const std::string& message() const { return message_; }

private:
  bool fail(std::string message) {
    message_ = std::move(message);
    return false;
  }

  void newline(std::size_t depth) {
    if (!pretty_) return;
    out_ += '\n';
    out_.append(depth * 2, ' ');
  }

  bool writeDouble(double d) {
    if (std::isnan(d)) return fail("Invalid number value (NaN) in JSON write.");
    if (std::isinf(d)) return fail("Invalid number value (infinite) in JSON write.");
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    std::string_view text(buf, static_cast<std::size_t>(end - buf));
    out_ += text;
    // Keep reals apart from integers when the text is read back.
    if (text.find_first_of(".e") == std::string_view::npos) out_ += ".0";
    return true;
  }

  bool writeString(std::string_view s) {
    if (!ns::isValidUTF8(s)) return fail("Invalid string (not UTF-8) in JSON write.");
    static constexpr char hex[] = "0123456789abcdef";
    out_ += '"';
    for (char c : s) {
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '/':
          out_ += "\\/";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            out_ += "\\u00";
            out_ += hex[(c >> 4) & 0xF];
            out_ += hex[c & 0xF];
          } else {
            out_ += c;
          }
      }
    }
    out_ += '"';
    return true;
  }

  bool writeArray(const Array& a, std::size_t depth) {
    out_ += '[';
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i) out_ += ',';
      newline(depth + 1);
      if (!write(a[i], depth + 1)) return false;
    }
    if (!a.empty()) newline(depth);
    out_ += ']';
    return true;
  }

  bool writeDictionary(const Dictionary& d, std::size_t depth) {
    out_ += '{';
    bool first = true;
    auto entry = [&](const std::string& key, const Value& value) {
      if (!first) out_ += ',';
      first = false;
      newline(depth + 1);
      if (!writeString(key)) return false;
      out_ += pretty_ ? " : " : ":";
      return write(value, depth + 1);
    };
    if (sorted_) {
      for (const auto& key : d.sortedKeys())
        if (!entry(key, d[key])) return false;
    } else {
      for (const auto& [key, value] : d)
        if (!entry(key, value)) return false;
    }
    if (!d.empty()) newline(depth);
    out_ += '}';
    return true;
  }

  bool pretty_;
  bool sorted_;
  std::string out_;
  std::string message_;
};

// JSON text may come as UTF-16 or UTF-32 (either byte order); the encoding shows in a
// byte-order mark or in where the zero bytes of the first two characters fall. Converts such
// text to UTF-8 into `converted` and sets `wide`; false when it is not well-formed in the
// encoding found. UTF-8 text is left alone (`wide` false, `converted` empty).
bool decodeWideText(std::string_view bytes, std::string& converted, bool& wide) {
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  unsigned unit = 0;
  bool bigEndian = false;
  std::size_t skip = 0;
  const std::size_t n = bytes.size();
  if (n >= 4 && b(0) == 0 && b(1) == 0 && b(2) == 0xFE && b(3) == 0xFF) {
    unit = 4, bigEndian = true, skip = 4;
  } else if (n >= 4 && b(0) == 0xFF && b(1) == 0xFE && b(2) == 0 && b(3) == 0) {
    unit = 4, skip = 4;
  } else if (n >= 2 && b(0) == 0xFE && b(1) == 0xFF) {
    unit = 2, bigEndian = true, skip = 2;
  } else if (n >= 2 && b(0) == 0xFF && b(1) == 0xFE) {
    unit = 2, skip = 2;
  } else if (n >= 4 && b(0) == 0 && b(1) == 0 && b(2) == 0 && b(3) != 0) {
    unit = 4, bigEndian = true;
  } else if (n >= 4 && b(0) != 0 && b(1) == 0 && b(2) == 0 && b(3) == 0) {
    unit = 4;
  } else if (n >= 2 && b(0) == 0 && b(1) != 0) {
    unit = 2, bigEndian = true;
  } else if (n >= 2 && b(0) != 0 && b(1) == 0 && (n < 4 || b(3) == 0)) {
    unit = 2;
  }
  wide = unit != 0;
  if (!wide) return true;
  bytes.remove_prefix(skip);
  if (unit == 2) {
    auto text = ns::utf8::fromUTF16Bytes(bytes, bigEndian);
    if (!text) return false;
    converted = std::move(*text);
    return true;
  }
  if (bytes.size() % 4 != 0) return false;
  converted.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::uint32_t cp = 0;
    for (unsigned k = 0; k < 4; ++k) {
      std::uint32_t byte = static_cast<std::uint8_t>(bytes[i + k]);
      cp |= bigEndian ? byte << (8 * (3 - k)) : byte << (8 * k);
    }
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    ns::utf8::append(converted, cp);
  }
  return true;
}

// What the direct reader gave up on, with the general parser's exact messages.
std::optional<Value> readGeneral(std::string_view text, Error* error) {
  Builder builder;
  bool ok = false;
  try {
    ok = nlohmann::ordered_json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {
    setError(error, jsonError(DataReadCorruptDescription, e.what()));
    return std::nullopt;
  }
  if (!ok || !builder.root()) {
    std::string debug = builder.tooDeep() ? "Too many nested arrays or dictionaries (more than " +
                                                std::to_string(JSON::maxDepth) + " levels)."
                                          : builder.message();
    if (debug.empty()) debug = "No value.";
    setError(error, jsonError(DataReadCorruptDescription, std::move(debug)));
    return std::nullopt;
  }
  return std::move(builder.root());
}

}  // namespace

std::optional<Value> JSON::read(std::string_view text, unsigned options, Error* error) {
  std::string converted;
  bool wide = false;
  if (!decodeWideText(text, converted, wide)) {
    setError(error, jsonError(DataReadCorruptDescription,
                              "Unable to convert data to a string in its UTF-16 or UTF-32 encoding."));
    return std::nullopt;
  }
  if (wide) text = converted;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // The parser takes a NUL byte for the end of the text; JSON allows none outside escapes.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    setError(error,
             jsonError(DataReadCorruptDescription, "Invalid character around character " + std::to_string(nul) + "."));
    return std::nullopt;
  }
  std::optional<Value> root;
  if (Value value; FastReader(text).read(value)) {
    root = std::move(value);
  } else if (!(root = readGeneral(text, error))) {
    return std::nullopt;
  }
  if (!(options & FragmentsAllowed) && !root->isContainer()) {
    setError(error, jsonError(DataReadCorruptDescription, kFragmentFailure));
    return std::nullopt;
  }
  return root;
}

std::optional<Value> JSON::read(const Data& data, unsigned options, Error* error) {
  return read(data.view(), options, error);
}

std::optional<std::string> JSON::write(const Value& value, unsigned options, Error* error) {
  if (!(options & WritingFragmentsAllowed) && !value.isContainer()) {
    setError(error, jsonError(DataWriteInvalidDescription, "Invalid top-level type in JSON write."));
    return std::nullopt;
  }
  Writer writer(options);
  if (!writer.write(value, 0)) {
    setError(error, jsonError(DataWriteInvalidDescription, writer.message()));
    return std::nullopt;
  }
  return std::move(writer.text());
}

std::optional<Data> JSON::writeData(const Value& value, unsigned options, Error* error) {
  auto text = write(value, options, error);
  if (!text) return std::nullopt;
  return Data(std::move(*text));
}

bool JSON::isValidJSONObject(const Value& value) { return value.isContainer() && write(value).has_value(); }

}  // namespace ns
