#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "ns/Object.h"
#include "ns/Value.h"

namespace ns {

// One argument of ns::format, captured with its type. Built by ns::format; callers
// that assemble argument lists at run time may use the constructors directly.
class FormatArg {
public:
  enum class Kind { Null, Signed, Unsigned, Double, String, Pointer };

  FormatArg() = default;  // null
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) FormatArg(T n) : size_(sizeof(T)) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::Signed;
      i_ = n;
    } else {
      kind_ = Kind::Unsigned;
      u_ = n;
    }
  }
  FormatArg(bool b) : kind_(Kind::Signed), i_(b ? 1 : 0), size_(sizeof(int)) {}
  template <class T>
  requires std::is_enum_v<T> FormatArg(T e) : FormatArg(static_cast<std::underlying_type_t<T>>(e)) {}
  FormatArg(double d) : kind_(Kind::Double), d_(d) {}
  FormatArg(float f) : kind_(Kind::Double), d_(f) {}
  FormatArg(long double d) : kind_(Kind::Double), d_(static_cast<double>(d)) {}
  // A null C string is a null argument ("(null)").
  FormatArg(const char* s);
  FormatArg(char* s) : FormatArg(static_cast<const char*>(s)) {}
  FormatArg(std::string_view s) : kind_(Kind::String), s_(s) {}
  FormatArg(const std::string& s) : kind_(Kind::String), s_(s) {}
  FormatArg(std::string&& s) : kind_(Kind::String), owned_(std::move(s)), useOwned_(true) {}
  FormatArg(std::nullptr_t) {}
  FormatArg(const Value& v);
  FormatArg(const Object& o);
  template <class T>
  requires std::derived_from<T, Object> FormatArg(const std::shared_ptr<T>& o) {
    if (o) *this = FormatArg(static_cast<const Object&>(*o));
  }
  // An empty optional is nil.
  template <class T>
  FormatArg(const std::optional<T>& o) {
    if (o) *this = FormatArg(*o);
  }
  // Any other type with a description() (ns::Data, ns::Date, ns::UUID, ...).
  template <class T>
  requires(!std::derived_from<T, Object> && !std::is_same_v<T, Value> &&
           requires(const T& t) {
             { t.description() } -> std::convertible_to<std::string>;
           }) FormatArg(const T& t)
      : kind_(Kind::String), owned_(t.description()), useOwned_(true) {}
  // Pointers to objects print the object's description for %@; other pointers (and
  // %p) print the address.
  template <class T>
  requires(!std::is_same_v<std::remove_cv_t<T>, char>) FormatArg(T* p)
      : kind_(Kind::Pointer), p_(static_cast<const void*>(p)) {
    if constexpr (std::derived_from<T, Object>) {
      if (p) {
        owned_ = p->description();
        objectPointer_ = true;
        useOwned_ = true;
      }
    }
  }

  Kind kind() const { return kind_; }
  std::int64_t signedValue() const { return i_; }
  std::uint64_t unsignedValue() const { return u_; }
  double doubleValue() const { return d_; }
  std::string_view stringValue() const { return useOwned_ ? std::string_view(owned_) : s_; }
  const void* pointerValue() const { return p_; }
  // Byte size of the original integer type (1, 2, 4 or 8).
  unsigned size() const { return size_; }
  // A pointer to an ns::Object: stringValue() holds its description.
  bool isObjectPointer() const { return objectPointer_; }

private:
  Kind kind_ = Kind::Null;
  union {
    std::int64_t i_ = 0;
    std::uint64_t u_;
    double d_;
    const void* p_;
  };
  unsigned size_ = 8;
  std::string_view s_;
  std::string owned_;
  bool useOwned_ = false;
  bool objectPointer_ = false;
};

// printf-style formatting with the platform's "%@" conversion.
//
// Conversions: %@ (the description of an ns::Value, ns::Object or shared_ptr to one, a
// string, or a number; nil prints "(null)"), %d %i %u %x %X %o %c %C %s %f %F %e %E %g
// %G %a %A %p %%, with flags (- + space # 0), width and precision (digits or *), the
// length modifiers hh h l ll q z j t L, and positional arguments ("%2$@").
//
// Type-safe and never undefined. Where the argument does not fit the conversion:
//  - integers print their own value: a missing or wider length modifier never truncates
//    (hh and h do convert, as printf does), and %d of an unsigned (or %u of a signed)
//    argument reinterprets it at the argument's own width, as printf would;
//  - a real given to an integer conversion prints truncated toward zero (saturating, NaN
//    as 0); an integer given to %f %e %g prints its value;
//  - a string, value or object given to a numeric conversion prints as %@ would, with
//    the same width and flags; a number given to %s or %@ prints its description;
//  - a missing argument prints like nil: "(null)" for %@ and %s, 0 for numbers;
//  - %n writes nothing and prints nothing; an unknown conversion is copied as is;
//    surplus arguments are ignored.
// Width and precision of %@ and %s count UTF-16 units and never split a character.
std::string vformat(std::string_view fmt, std::span<const FormatArg> args);
// The same into `out`, replacing its contents; its storage is reused where it suffices.
void vformat(std::string& out, std::string_view fmt, std::span<const FormatArg> args);

template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return vformat(fmt, {});
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return vformat(fmt, std::span<const FormatArg>(list, sizeof...(Args)));
  }
}

}  // namespace ns
