/*
 * Turns ns::Value trees into JSON text. stringWithObject insists on a container, following proxies
 * to reach one, and passes it to stringWithFragment, which resets the trace and the depth and
 * starts appendValue. appendValue, appendArray and appendDictionary call one another and add to
 * the same output string. The first value that cannot be written stops the walk, and the partial
 * text is dropped.
 */
#include "common/VVSocialJsonWriter.h"

#include <algorithm>
#include <cmath>

#include "ns/DecimalNumber.h"
#include "ns/Format.h"
#include "ns/StringUtils.h"

namespace {

// The cast asks the actual object whether it also implements the proxy interface, and gives null
// if not. The pointer is borrowed, so the value must keep its object alive while it is used.
const VVSocialJsonProxy* proxyOf(const ns::Value& value) {
  if (!value.isObject()) return nullptr;
  return dynamic_cast<const VVSocialJsonProxy*>(value.getObject().get());
}

// The class a value stands for, for the unsupported-value error.
std::string className(const ns::Value& value) {
  switch (value.type()) {
    case ns::Value::Type::Data:
      return "NSData";
    case ns::Value::Type::Date:
      return "NSDate";
    // Finite doubles are written, so one that gets here is NaN or infinite.
    case ns::Value::Type::Double:
      return "NSNumber";
    case ns::Value::Type::Object:
      return value.getObject()->className();
    default:
      return ns::Value::typeName(value.type());
  }
}

}  // namespace

std::optional<std::string> VVSocialJsonWriter::stringWithObject(const ns::Value& value) {
  if (value.isContainer()) return stringWithFragment(value);
  // The cap ends a chain of proxies that leads back to itself. stringWithFragment leaves
  // proxyHops_ alone, so hops made here also count against those made deeper down in appendValue.
  if (const VVSocialJsonProxy* proxy = proxyOf(value); proxy && proxyHops_ < kNestingCap) {
    ++proxyHops_;
    auto text = stringWithObject(proxy->proxyForJson());
    --proxyHops_;
    if (text) return text;
  }
  // Removes whatever a failed proxy attempt recorded, so the trace holds just this reason.
  clearErrorTrace();
  addErrorWithCode(VVSocialJsonErrorFragment, "Not valid type for JSON");
  return std::nullopt;
}

std::optional<std::string> VVSocialJsonWriter::stringWithFragment(const ns::Value& value) {
  clearErrorTrace();
  // A failed write returns through its levels without leaveLevel, so the count must restart here.
  depth_ = 0;
  std::string out;
  out.reserve(128);
  if (!appendValue(value, out)) return std::nullopt;
  return out;
}

bool VVSocialJsonWriter::appendValue(const ns::Value& value, std::string& out) {
  switch (value.type()) {
    case ns::Value::Type::Dictionary:
      return appendDictionary(*value.getDictionary(), out);
    case ns::Value::Type::Array:
      return appendArray(*value.getArray(), out);
    case ns::Value::Type::String:
      appendString(*value.getString(), out);
      return true;
    case ns::Value::Type::Bool:
      out += value.boolValue() ? "true" : "false";
      return true;
    case ns::Value::Type::Int:
    case ns::Value::Type::UInt:
      out += value.stringValue();
      return true;
    case ns::Value::Type::Double:
      // "nan" and "inf" are not JSON.
      if (!std::isfinite(*value.getDouble())) break;
      out += ns::numberDescription(*value.getDouble());
      return true;
    case ns::Value::Type::Null:
      out += "null";
      return true;
    case ns::Value::Type::Object:
      // Decimals are stored as objects too, so they are picked out before the proxy test and
      // written as bare numbers.
      if (auto decimal = value.getObject<ns::DecimalNumber>()) {
        out += decimal->description();
        return true;
      }
      if (const VVSocialJsonProxy* proxy = proxyOf(value); proxy && proxyHops_ < kNestingCap) {
        ++proxyHops_;
        const bool ok = appendValue(proxy->proxyForJson(), out);
        --proxyHops_;
        return ok;
      }
      break;
    default:
      break;
  }
  addErrorWithCode(VVSocialJsonErrorUnsupported,
                   ns::format("JSON serialisation not supported for %@", className(value)));
  return false;
}

bool VVSocialJsonWriter::appendArray(const ns::Array& array, std::string& out) {
  if (!enterLevel()) return false;
  out += '[';
  bool first = true;
  for (const auto& element : array) {
    if (!first) out += ',';
    first = false;
    if (humanReadable_) indent(out);
    if (!appendValue(element, out)) return false;
  }
  // Comes before the last indent so that the bracket lines up with the line that opened the array.
  // An empty array stays [] even in the indented layout.
  leaveLevel();
  if (humanReadable_ && !array.empty()) indent(out);
  out += ']';
  return true;
}

bool VVSocialJsonWriter::appendDictionary(const ns::Dictionary& dictionary, std::string& out) {
  if (!enterLevel()) return false;
  out += '{';
  std::vector<std::string> keys = dictionary.keys();
  if (sortKeys_) {
    std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
      // Equal keys give false in both directions, as std::sort requires of its comparison.
      return ns::compare(a, b) == ns::ComparisonResult::OrderedAscending;
    });
  }
  const char* colon = humanReadable_ ? " : " : ":";
  bool first = true;
  for (const auto& key : keys) {
    if (!first) out += ',';
    first = false;
    if (humanReadable_) indent(out);
    appendString(key, out);
    out += colon;
    if (!appendValue(dictionary[key], out)) {
      // Added again by each enclosing object as the failure returns, so the trace names the keys
      // leading to the bad value.
      addErrorWithCode(VVSocialJsonErrorUnsupported, ns::format("Unsupported value for key %@ in object", key));
      return false;
    }
  }
  leaveLevel();
  if (humanReadable_ && !dictionary.empty()) indent(out);
  out += '}';
  return true;
}

void VVSocialJsonWriter::appendString(const std::string& text, std::string& out) {
  out += '"';
  // Text with nothing to escape is appended in one piece. Bytes from 128 up count as plain, so
  // UTF-8 goes out unescaped.
  const bool plain = std::none_of(text.begin(), text.end(),
                                  [](char c) { return static_cast<unsigned char>(c) < 32 || c == '"' || c == '\\'; });
  if (plain) {
    out += text;
  } else {
    for (char c : text) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          if (static_cast<unsigned char>(c) < 32) {
            out += ns::format("\\u%04x", static_cast<unsigned>(c));
          } else {
            out += c;
          }
      }
    }
  }
  out += '"';
}

void VVSocialJsonWriter::indent(std::string& out) const {
  out += '\n';
  out.append(static_cast<std::size_t>(2 * depth_), ' ');
}
