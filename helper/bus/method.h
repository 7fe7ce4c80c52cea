#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <string.h>

#include "helper/bus/dbus_type.h"
#include "helper/bus/interface_description.h"

namespace qiro::bus {

namespace detail {

template <class F>
struct memberTraits;

template <class Obj, class R, class... Args>
struct memberTraitsBase {
  using object = Obj;
  using reply = R;
  using arguments = std::tuple<Args...>;
};

template <class Obj, class R, class... Args>
struct memberTraits<result<R> (Obj::*)(Args...)> : memberTraitsBase<Obj, R, Args...> {};
template <class Obj, class R, class... Args>
struct memberTraits<result<R> (Obj::*)(Args...) noexcept> : memberTraitsBase<Obj, R, Args...> {};
template <class Obj, class R, class... Args>
struct memberTraits<result<R> (Obj::*)(Args...) const> : memberTraitsBase<const Obj, R, Args...> {};
template <class Obj, class R, class... Args>
struct memberTraits<result<R> (Obj::*)(Args...) const noexcept> : memberTraitsBase<const Obj, R, Args...> {};

template <class Tuple>
struct takesCaller : std::false_type {};
template <class First, class... Rest>
struct takesCaller<std::tuple<First, Rest...>> : std::is_same<First, const caller&> {};

// The argument types that travel on the wire (the caller, when taken, is not one of them).
template <class Tuple, bool skipFirst>
struct wireArguments;
template <class... Args>
struct wireArguments<std::tuple<Args...>, false> {
  using type = std::tuple<std::remove_cvref_t<Args>...>;
};
template <class First, class... Args>
struct wireArguments<std::tuple<First, Args...>, true> {
  using type = std::tuple<std::remove_cvref_t<Args>...>;
};

template <class Tuple>
struct tupleSignature;
template <class... T>
struct tupleSignature<std::tuple<T...>> {
  static std::string get() { return signatureOf<T...>(); }
};

// Reads argument `index` into out, which lives until the call is done. Text goes straight from
// the message into the argument's own buffer: a temporary string moved from would leave the
// bytes of a short text (a password, inside the string object itself) behind unwiped.
template <class T>
void readArgument(GVariant* parameters, std::size_t index, T& out) {
  GVariant* child = g_variant_get_child_value(parameters, index);
  if constexpr (std::is_same_v<T, std::string>) {
    gsize length = 0;
    const gchar* text = g_variant_get_string(child, &length);
    out.assign(text, length);
  } else {
    out = dbusType<T>::fromVariant(child);
  }
  g_variant_unref(child);
}

// Arguments and replies can hold secrets (passwords, tokens): their buffers are wiped once
// the call is done. Members take text arguments by const reference, so that this one copy is
// the only one.
inline void wipe(std::string& s) { explicit_bzero(s.data(), s.size()); }
inline void wipe(std::vector<std::string>& v) {
  for (auto& s : v) wipe(s);
}
template <class T>
void wipe(T&) {}

template <class T>
result<GVariant*> replyTuple(result<T>& reply) {
  auto converted = dbusType<T>::toVariant(*reply);
  wipe(*reply);
  if (!converted) return fail(converted.error().wrap("encode reply"));
  GVariant* child = *converted;
  return g_variant_new_tuple(&child, 1);
}

template <auto Member, class Obj, class Wire, std::size_t... I>
result<GVariant*> invokeMember(Obj& object, const caller& who, GVariant* parameters, std::index_sequence<I...>) {
  using traits = memberTraits<decltype(Member)>;
  using R = typename traits::reply;
  (void)parameters;
  Wire args;
  (readArgument(parameters, I, std::get<I>(args)), ...);
  auto reply = [&] {
    if constexpr (takesCaller<typename traits::arguments>::value) {
      return (object.*Member)(who, std::get<I>(args)...);
    } else {
      (void)who;
      return (object.*Member)(std::get<I>(args)...);
    }
  }();
  (wipe(std::get<I>(args)), ...);
  if (!reply) return fail(reply.error());
  if constexpr (std::is_void_v<R>) {
    return static_cast<GVariant*>(nullptr);
  } else {
    return replyTuple(reply);
  }
}

}  // namespace detail

// Describes a bus method served by a member function of `object`:
//   result<R> Obj::M(Args...)  or  result<R> Obj::M(const caller&, Args...)
// R is void or a wire type; the arguments are wire types, by value or const& (std::string and
// const std::string& are both "s"; take secrets by const& so no copy escapes the wipe). The
// signatures come from the types. `object` must outlive every call of the method.
template <auto Member>
methodInfo method(std::string name, typename detail::memberTraits<decltype(Member)>::object& object) {
  using traits = detail::memberTraits<decltype(Member)>;
  using R = typename traits::reply;
  constexpr bool withCaller = detail::takesCaller<typename traits::arguments>::value;
  using wire = typename detail::wireArguments<typename traits::arguments, withCaller>::type;

  methodInfo info;
  info.name = std::move(name);
  info.inSignature = detail::tupleSignature<wire>::get();
  info.outSignature = dbusType<R>::signature;
  info.receivesCaller = withCaller;
  info.invoke = [&object](const caller& who, GVariant* parameters) -> result<GVariant*> {
    return detail::invokeMember<Member, typename traits::object, wire>(
        object, who, parameters, std::make_index_sequence<std::tuple_size_v<wire>>{});
  };
  return info;
}

}  // namespace qiro::bus
