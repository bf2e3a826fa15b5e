#pragma once

// The share SDK's JSON writer: compact by default, with sorted keys and an indented layout
// on request.
//
//   VVSocialJsonWriter writer;
//   writer.setHumanReadable(true);
//   std::optional<std::string> text = writer.stringWithObject(body);
//
// It writes dictionaries, arrays, strings, bools (true, false), numbers (in their decimal
// text), decimal numbers, null, and objects that stand for a JSON value (VVSocialJsonProxy).
// Everything else (data, dates, other objects, non-finite doubles) fails with code 1.

#include <optional>
#include <string>

#include "common/VVSocialJsonBase.h"
#include "ns/Value.h"

// An object that is written as another value.
class VVSocialJsonProxy {
public:
  virtual ~VVSocialJsonProxy() = default;
  virtual ns::Value proxyForJson() const = 0;
};

class VVSocialJsonWriter : public VVSocialJsonBase {
public:
  // A dictionary or an array (or an object whose proxy is one) as text; nullopt with the
  // reasons in errorTrace otherwise.
  std::optional<std::string> stringWithObject(const ns::Value& value);
  // Any supported value as text.
  std::optional<std::string> stringWithFragment(const ns::Value& value);

  bool sortKeys() const { return sortKeys_; }
  void setSortKeys(bool sortKeys) { sortKeys_ = sortKeys; }
  bool humanReadable() const { return humanReadable_; }
  void setHumanReadable(bool humanReadable) { humanReadable_ = humanReadable; }

private:
  bool appendValue(const ns::Value& value, std::string& out);
  bool appendArray(const ns::Array& array, std::string& out);
  bool appendDictionary(const ns::Dictionary& dictionary, std::string& out);
  void appendString(const std::string& text, std::string& out);
  void indent(std::string& out) const;

  bool sortKeys_ = false;
  bool humanReadable_ = false;
  unsigned proxyHops_ = 0;  // proxies standing for proxies, bounded like nesting
};
