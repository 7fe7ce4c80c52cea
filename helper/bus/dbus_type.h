#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <glib.h>

#include "helper/base/error.h"
#include "helper/bus/value.h"

namespace qiro::bus {

// The D-Bus type of each C++ value type the bus carries, with its conversions. toVariant gives a
// floating reference and fails on text D-Bus cannot carry (invalid UTF-8, an embedded NUL);
// fromVariant expects a value of exactly the signature's type (GDBus checks arguments before
// they reach us).
template <class T>
struct dbusType;

template <>
struct dbusType<void> {
  static constexpr const char* signature = "";
};

template <>
struct dbusType<std::string> {
  static constexpr const char* signature = "s";
  static result<GVariant*> toVariant(const std::string& v);
  static std::string fromVariant(GVariant* v);
};

template <>
struct dbusType<int32_t> {
  static constexpr const char* signature = "i";
  static result<GVariant*> toVariant(int32_t v) { return g_variant_new_int32(v); }
  static int32_t fromVariant(GVariant* v) { return g_variant_get_int32(v); }
};

template <>
struct dbusType<uint32_t> {
  static constexpr const char* signature = "u";
  static result<GVariant*> toVariant(uint32_t v) { return g_variant_new_uint32(v); }
  static uint32_t fromVariant(GVariant* v) { return g_variant_get_uint32(v); }
};

template <>
struct dbusType<bool> {
  static constexpr const char* signature = "b";
  static result<GVariant*> toVariant(bool v) { return g_variant_new_boolean(v ? TRUE : FALSE); }
  static bool fromVariant(GVariant* v) { return g_variant_get_boolean(v) != FALSE; }
};

template <>
struct dbusType<std::vector<std::string>> {
  static constexpr const char* signature = "as";
  static result<GVariant*> toVariant(const std::vector<std::string>& v);
  static std::vector<std::string> fromVariant(GVariant* v);
};

// A value type the bus carries.
template <class T>
concept wireType = requires { dbusType<std::remove_cvref_t<T>>::toVariant; };

// The value a typed argument is sent as: wire types as they are, text literals and string
// views as std::string.
template <class T>
decltype(auto) wireValue(const T& v) {
  if constexpr (wireType<T>) {
    return (v);
  } else {
    static_assert(std::is_convertible_v<const T&, std::string_view>, "not a D-Bus value type");
    return std::string(std::string_view(v));
  }
}

template <class T>
using wireTypeOf = std::remove_cvref_t<decltype(wireValue(std::declval<const T&>()))>;

// The signature of a sequence of types, without parentheses: signatureOf<std::string, int32_t>() == "si".
template <class... T>
std::string signatureOf() {
  return (std::string() + ... + dbusType<std::remove_cvref_t<T>>::signature);
}

// Checks that text can travel on the bus.
result<void> checkWireText(std::string_view text);

// A tuple of typed values, e.g. the arguments of a call: tuple(std::string("a"), int32_t{1}) is "(si)".
template <class... A>
result<value> tuple(const A&... values) {
  GVariant* children[sizeof...(A) == 0 ? 1 : sizeof...(A)] = {};
  std::size_t built = 0;
  error failure;
  bool ok = true;
  auto add = [&](const auto& v) {
    if (!ok) return;
    using T = wireTypeOf<std::remove_cvref_t<decltype(v)>>;
    auto converted = dbusType<T>::toVariant(wireValue(v));
    if (!converted) {
      ok = false;
      failure = converted.error();
      return;
    }
    children[built++] = g_variant_ref_sink(*converted);
  };
  (add(values), ...);
  (void)add;
  if (!ok) {
    for (std::size_t i = 0; i < built; ++i) g_variant_unref(children[i]);
    return fail(failure);
  }
  value out(g_variant_new_tuple(children, built));
  for (std::size_t i = 0; i < built; ++i) g_variant_unref(children[i]);
  return out;
}

// Child `index` of a tuple as T; fails when it is missing or of another type.
template <class T>
result<T> childAs(const value& tuple, std::size_t index) {
  value child = tuple.child(index);
  if (!child) return fail("reply has no value " + std::to_string(index));
  if (child.typeString() != dbusType<T>::signature) {
    return fail("reply value " + std::to_string(index) + " has type " + child.typeString() + ", not " +
                dbusType<T>::signature);
  }
  return dbusType<T>::fromVariant(child.get());
}

}  // namespace qiro::bus
