#pragma once
// Codec<T>: how one C++ type is read from a token tape, written with the Writer and
// turned into a generic value. This file holds the codecs of the plain types (booleans,
// integers, floats, strings, generic values) and of the standard containers; record.h
// adds records, enumerations and unions, declared once per type.
//
// A codec has
//   static bool decode(Cursor&, T&);       // one whole value; false with the cursor's error
//   static void encode(Writer&, const T&);
//   static Value to_value(const T&);
// and, when T can be an object key (strings, name-only enumerations),
//   static bool decode_key(Cursor&, const Token& key, T&);
//   static std::string_view key_name(const T&);
// Decoding always starts the target afresh: a value never keeps parts of what the target
// held before.

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json/tape.h"
#include "base/json/value.h"
#include "base/json/writer.h"

namespace quelto::base::json {

template <class T>
struct Codec;

namespace detail {

// Error texts shared by the codecs.
std::string one_of(std::span<const std::string_view> names);
std::string unknown_field_text(std::string_view key, std::span<const std::string_view> names);
std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> names);
std::string missing_field_text(std::string_view key);
std::string duplicate_field_text(std::string_view key);
std::string invalid_length_text(std::size_t length, std::string_view expected);

// A 64-bit float narrowed to 32 bits; values beyond the 32-bit range become infinite.
float narrow_to_f32(double d);

template <class T>
inline constexpr bool is_optional = false;
template <class U>
inline constexpr bool is_optional<std::optional<U>> = true;

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                  !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
                  !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t>;

template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <class T>
concept KeyCodec = requires(Cursor& c, const Token& t, T& out, const T& in) {
  { Codec<T>::decode_key(c, t, out) } -> std::same_as<bool>;
  { Codec<T>::key_name(in) } -> std::convertible_to<std::string_view>;
};

}  // namespace detail

template <>
struct Codec<bool> {
  static bool decode(Cursor& c, bool& out) {
    const Token& t = c.next();
    if (t.kind != TokenKind::boolean) return c.fail_type(t, "a boolean");
    out = t.flag;
    return true;
  }
  static void encode(Writer& w, bool v) { w.boolean(v); }
  static Value to_value(bool v) { return Value(v); }
};

// Integer literals only; a literal with a fraction or an exponent is a type error even
// when whole, one outside the type's range an invalid value.
template <detail::Integer T>
struct Codec<T> {
  static constexpr std::string_view name = detail::integer_name<T>();

  static bool decode(Cursor& c, T& out) {
    const Token& t = c.next();
    if (t.kind == TokenKind::unsigned_integer) {
      if (!std::in_range<T>(t.v.u)) return c.fail_invalid_value(t, name);
      out = static_cast<T>(t.v.u);
      return true;
    }
    if (t.kind == TokenKind::signed_integer) {
      if (!std::in_range<T>(t.v.i)) return c.fail_invalid_value(t, name);
      out = static_cast<T>(t.v.i);
      return true;
    }
    return c.fail_type(t, name);
  }
  static void encode(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.integer(v);
    } else {
      w.unsigned_integer(v);
    }
  }
  static Value to_value(T v) { return Value(v); }
};

// Any JSON number, no range check (a 32-bit field narrows it).
template <class T>
  requires(std::is_same_v<T, float> || std::is_same_v<T, double>)
struct Codec<T> {
  static constexpr std::string_view name = sizeof(T) == 4 ? "f32" : "f64";

  static bool decode(Cursor& c, T& out) {
    const Token& t = c.next();
    double d;
    switch (t.kind) {
      case TokenKind::unsigned_integer: d = static_cast<double>(t.v.u); break;
      case TokenKind::signed_integer: d = static_cast<double>(t.v.i); break;
      case TokenKind::floating: d = t.v.f; break;
      default: return c.fail_type(t, name);
    }
    if constexpr (std::is_same_v<T, float>) {
      out = detail::narrow_to_f32(d);
    } else {
      out = d;
    }
    return true;
  }
  static void encode(Writer& w, T v) {
    if constexpr (std::is_same_v<T, float>) {
      w.number_f32(v);
    } else {
      w.number_f64(v);
    }
  }
  // NaN and infinities have no JSON form.
  static Value to_value(T v) {
    const double d = static_cast<double>(v);
    return std::isfinite(d) ? Value(d) : Value();
  }
};

template <>
struct Codec<std::string> {
  static bool decode(Cursor& c, std::string& out) {
    const Token& t = c.next();
    if (t.kind != TokenKind::string) return c.fail_type(t, "a string");
    out.assign(c.str(t));
    return true;
  }
  static void encode(Writer& w, const std::string& v) { w.string(v); }
  static Value to_value(const std::string& v) { return Value(v); }
  static bool decode_key(Cursor& c, const Token& key, std::string& out) {
    out.assign(c.str(key));
    return true;
  }
  static std::string_view key_name(const std::string& k) { return k; }
};

// Any JSON; a repeated key keeps its last value.
template <>
struct Codec<Value> {
  static bool decode(Cursor& c, Value& out) { return read_value(c, out); }
  static void encode(Writer& w, const Value& v) { w.value(v); }
  static Value to_value(const Value& v) { return v; }
};

// Absent or null is none.
template <class U>
struct Codec<std::optional<U>> {
  static bool decode(Cursor& c, std::optional<U>& out) {
    if (c.peek().kind == TokenKind::null) {
      c.next();
      out.reset();
      return true;
    }
    return Codec<U>::decode(c, out.emplace());
  }
  static void encode(Writer& w, const std::optional<U>& v) {
    if (v) {
      Codec<U>::encode(w, *v);
    } else {
      w.null();
    }
  }
  static Value to_value(const std::optional<U>& v) { return v ? Codec<U>::to_value(*v) : Value(); }
};

// The first failing element fails the list.
template <class U, class A>
struct Codec<std::vector<U, A>> {
  static bool decode(Cursor& c, std::vector<U, A>& out) {
    const Token& t = c.next();
    if (t.kind != TokenKind::begin_array) return c.fail_type(t, "a sequence");
    out.clear();
    while (c.peek().kind != TokenKind::end_array) {
      if constexpr (std::is_same_v<U, bool>) {
        bool b = false;
        if (!Codec<bool>::decode(c, b)) return false;
        out.push_back(b);
      } else {
        if (!Codec<U>::decode(c, out.emplace_back())) return false;
      }
    }
    c.next();
    return true;
  }
  static void encode(Writer& w, const std::vector<U, A>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<U>::encode(w, e);
    w.end_array();
  }
  static Value to_value(const std::vector<U, A>& v) {
    Array items;
    items.reserve(v.size());
    for (const auto& e : v) items.push_back(Codec<U>::to_value(e));
    return Value(std::move(items));
  }
};

// An array whose repeated members collapse.
template <class U, class Cmp, class A>
struct Codec<std::set<U, Cmp, A>> {
  static bool decode(Cursor& c, std::set<U, Cmp, A>& out) {
    const Token& t = c.next();
    if (t.kind != TokenKind::begin_array) return c.fail_type(t, "a sequence");
    out.clear();
    while (c.peek().kind != TokenKind::end_array) {
      U item{};
      if (!Codec<U>::decode(c, item)) return false;
      out.insert(std::move(item));
    }
    c.next();
    return true;
  }
  static void encode(Writer& w, const std::set<U, Cmp, A>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<U>::encode(w, e);
    w.end_array();
  }
  static Value to_value(const std::set<U, Cmp, A>& v) {
    Array items;
    items.reserve(v.size());
    for (const auto& e : v) items.push_back(Codec<U>::to_value(e));
    return Value(std::move(items));
  }
};

// An object keyed by text or by enumeration names. Unlike a record key, a repeated key
// replaces the earlier entry, also in text; an unknown enumeration name fails the map.
// Entries are written in key order (text by bytes, enumerations by position).
template <detail::KeyCodec K, class V, class Cmp, class A>
struct Codec<std::map<K, V, Cmp, A>> {
  static bool decode(Cursor& c, std::map<K, V, Cmp, A>& out) {
    const Token& t = c.next();
    if (t.kind != TokenKind::begin_object) return c.fail_type(t, "a map");
    out.clear();
    for (;;) {
      const Token& k = c.next();
      if (k.kind == TokenKind::end_object) return true;
      if (k.kind != TokenKind::key) return c.fail_type(k, "a key");
      K key{};
      if (!Codec<K>::decode_key(c, k, key)) return false;
      V value{};
      if (!Codec<V>::decode(c, value)) return false;
      out.insert_or_assign(std::move(key), std::move(value));
    }
  }
  static void encode(Writer& w, const std::map<K, V, Cmp, A>& v) {
    w.begin_object();
    for (const auto& [key, value] : v) {
      w.key(Codec<K>::key_name(key));
      Codec<V>::encode(w, value);
    }
    w.end_object();
  }
  static Value to_value(const std::map<K, V, Cmp, A>& v) {
    Object o;
    for (const auto& [key, value] : v) o.set(std::string(Codec<K>::key_name(key)), Codec<V>::to_value(value));
    return Value(std::move(o));
  }
};

}  // namespace quelto::base::json
