#include "wk/JSCConversion.h"

#include <jsc/jsc.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace wk {
namespace {

constexpr double kMaxSafeInteger = 9007199254740992.0;  // 2^53
constexpr std::size_t kMaxDepth = 200;
// A page can make an array of billions of (empty) elements in one line.
constexpr std::size_t kMaxValues = std::size_t(1) << 20;

ns::Value dateValue(JSCValue* date) {
  JSCValue* time = jsc_value_object_invoke_method(date, "getTime", G_TYPE_NONE);
  const double ms = time ? jsc_value_to_double(time) : NAN;
  if (time) g_object_unref(time);
  if (std::isnan(ms)) return ns::Value();
  return ns::Value(ns::Date::fromTimeIntervalSince1970(ms / 1000.0));
}

struct Converter {
  std::vector<JSCValue*> path;  // the containers being converted, to cut cycles
  std::size_t budget = kMaxValues;

  ns::Value convert(JSCValue* value) {
    if (budget == 0) return ns::Value();
    --budget;
    if (!value || jsc_value_is_undefined(value) || jsc_value_is_null(value)) return ns::Value();
    if (jsc_value_is_boolean(value)) return ns::Value(static_cast<bool>(jsc_value_to_boolean(value)));
    if (jsc_value_is_number(value)) return numberValue(jsc_value_to_double(value));
    if (jsc_value_is_string(value)) {
      char* text = jsc_value_to_string(value);
      ns::Value v(text ? text : "");
      g_free(text);
      return v;
    }
    if (jsc_value_is_function(value) || !jsc_value_is_object(value)) return ns::Value();
    if (path.size() >= kMaxDepth) return ns::Value();
    for (JSCValue* seen : path) {
      if (seen == value) return ns::Value();
    }
    path.push_back(value);
    ns::Value result;
    if (jsc_value_is_array(value)) {
      JSCValue* lengthValue = jsc_value_object_get_property(value, "length");
      const double length = lengthValue ? jsc_value_to_double(lengthValue) : 0;
      if (lengthValue) g_object_unref(lengthValue);
      ns::Array items;
      const std::size_t count = static_cast<std::size_t>(std::clamp(length, 0.0, static_cast<double>(budget)));
      items.reserve(count);
      for (std::size_t i = 0; i < count && budget > 0; ++i) {
        JSCValue* item = jsc_value_object_get_property_at_index(value, static_cast<guint>(i));
        items.push_back(convert(item));
        if (item) g_object_unref(item);
      }
      result = ns::Value(std::move(items));
    } else {
      ns::Dictionary entries;
      gchar** names = jsc_value_object_enumerate_properties(value);
      // A date has no enumerable properties: only then is it worth asking.
      if ((!names || !*names) && jsc_value_object_is_instance_of(value, "Date")) {
        g_strfreev(names);
        path.pop_back();
        return dateValue(value);
      }
      for (gchar** name = names; name && *name; ++name) {
        JSCValue* item = jsc_value_object_get_property(value, *name);
        if (item && !jsc_value_is_function(item)) entries.set(*name, convert(item));
        if (item) g_object_unref(item);
      }
      g_strfreev(names);
      result = ns::Value(std::move(entries));
    }
    path.pop_back();
    return result;
  }
};

// The engine makes the script values it hands out in one context of the process and drops it
// when no value is left; keeping it for the process's life spares making it again for every
// burst of messages, and tearing its virtual machine down, which runs shared-pointer code of
// ours from the engine's library (the undefined-behaviour checker misreads its objects).
void keepContext(JSCValue* value) {
  static JSCContext* kept = nullptr;
  if (!kept && value) kept = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
}

}  // namespace

ns::Value numberValue(double number) {
  if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) <= kMaxSafeInteger) {
    return ns::Value(static_cast<std::int64_t>(number));
  }
  return ns::Value(number);
}

ns::Value jscToValue(JSCValue* value) {
  keepContext(value);
  return Converter().convert(value);
}

std::optional<ns::Value> jscResultToValue(JSCValue* value) {
  keepContext(value);
  if (value && (jsc_value_is_function(value) ||
                (!jsc_value_is_object(value) && !jsc_value_is_undefined(value) && !jsc_value_is_null(value) &&
                 !jsc_value_is_boolean(value) && !jsc_value_is_number(value) && !jsc_value_is_string(value)))) {
    return std::nullopt;
  }
  return Converter().convert(value);
}

}  // namespace wk
