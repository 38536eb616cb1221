#pragma once
// Records, name-only enumerations and unions, each declared once beside its type; the
// decoder and the encoder both follow that declaration. A declaration is a constexpr
// function `json_schema(json::Type<T>)` in the type's own namespace (found by
// argument-dependent lookup):
//
//   struct Position {
//     std::int32_t x = 0;
//     std::int32_t y = 0;
//   };
//   constexpr auto json_schema(json::Type<Position>) {
//     return json::record<Position>("Position", json::required("x", &Position::x),
//                                               json::required("y", &Position::y));
//   }
//
// Records: json::record<T>(name, fields...), optionally .reject_unknown_keys() and
//   .without_sequence_form(). Fields: json::required, json::optional (a std::optional
//   member; absent or null is none), json::defaulted (absent keeps the value of T's
//   default construction; null is a type error). Encoding writes every member in
//   declaration order; json::Omit says when a member is left out instead.
// Name-only enumerations: json::enumeration<E>(name, {{E::a, "a"}, ...}), values in
//   ascending order (the order maps keyed by them keep).
// Internally tagged unions: json::tagged<U>(name, tag, json::alternative<V>("v")...),
//   where U is (or derives from) std::variant<V...> of records, alternatives in order.
// Untagged unions: json::untagged<U>(name); the alternatives of U's std::variant are
//   tried in order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/json/codec.h"
#include "base/json/reader.h"
#include "base/json/tape.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/result.h"

namespace quelto::base::json {

template <class T>
struct Type {};

enum class FieldKind : std::uint8_t { required, optional, defaulted };
// When a member is left out of the encoded form: never (an absent optional is written
// null), when it has no value, or when its list or map is empty (or it has no value).
enum class Omit : std::uint8_t { never, if_none, if_empty };
enum class UnknownKeys : std::uint8_t { ignore, reject };

template <class T, class M>
struct Field {
  using record_type = T;
  using member_type = M;
  std::string_view name;
  M T::*member;
  FieldKind kind;
  Omit omit;
  // In the array form the member must be given even though an object may leave it out.
  bool sequence_required;

  constexpr Field required_in_sequence() const {
    Field f = *this;
    f.sequence_required = true;
    return f;
  }
};

template <class T, class M>
constexpr Field<T, M> required(std::string_view name, M T::*member) {
  static_assert(!detail::is_optional<M>, "a std::optional member is declared with json::optional");
  return {name, member, FieldKind::required, Omit::never, false};
}

template <class T, class U>
constexpr Field<T, std::optional<U>> optional(std::string_view name, std::optional<U> T::*member,
                                              Omit omit = Omit::never) {
  return {name, member, FieldKind::optional, omit, false};
}

template <class T, class M>
constexpr Field<T, M> defaulted(std::string_view name, M T::*member, Omit omit = Omit::never) {
  static_assert(!detail::is_optional<M>, "a std::optional member is declared with json::optional");
  return {name, member, FieldKind::defaulted, omit, false};
}

template <class T, class... F>
struct RecordSchema {
  std::string_view name;
  std::tuple<F...> fields;
  UnknownKeys unknown_keys = UnknownKeys::ignore;
  // Also accept the record as an array of its field values in declaration order.
  bool sequence_form = true;

  constexpr RecordSchema reject_unknown_keys() const {
    RecordSchema s = *this;
    s.unknown_keys = UnknownKeys::reject;
    return s;
  }
  constexpr RecordSchema without_sequence_form() const {
    RecordSchema s = *this;
    s.sequence_form = false;
    return s;
  }
};

template <class T, class... F>
constexpr RecordSchema<T, F...> record(std::string_view name, F... fields) {
  static_assert((std::is_same_v<typename F::record_type, T> && ...), "every field is a member of the record");
  return {name, std::tuple<F...>(fields...)};
}

template <class E>
struct EnumName {
  E value;
  std::string_view name;
};

template <class E, std::size_t N>
struct EnumSchema {
  std::string_view name;
  std::array<EnumName<E>, N> names;
};

template <class E, std::size_t N>
constexpr EnumSchema<E, N> enumeration(std::string_view name, const EnumName<E> (&names)[N]) {
  EnumSchema<E, N> s{name, {}};
  for (std::size_t i = 0; i < N; ++i) s.names[i] = names[i];
  return s;
}

template <class V>
struct Alternative {
  std::string_view name;
};

template <class V>
constexpr Alternative<V> alternative(std::string_view name) {
  return {name};
}

template <class U, class... V>
struct TaggedSchema {
  std::string_view name;
  std::string_view tag;
  std::array<std::string_view, sizeof...(V)> names;
};

template <class U, class... V>
constexpr TaggedSchema<U, V...> tagged(std::string_view name, std::string_view tag, Alternative<V>... alternatives) {
  return {name, tag, {alternatives.name...}};
}

template <class U>
struct UntaggedSchema {
  std::string_view name;
};

template <class U>
constexpr UntaggedSchema<U> untagged(std::string_view name) {
  return {name};
}

namespace detail {

std::string missing_arg_text(std::string_view command, std::string_view key);
std::string arg_error_text(std::string_view command, std::string_view key, std::string_view error);
std::string invalid_length_expected(std::string_view record, std::size_t fields);

template <class T>
concept HasSchema = requires { json_schema(Type<T>{}); };

template <class T>
using schema_t = decltype(json_schema(Type<T>{}));

template <class S>
inline constexpr int schema_category = 0;
template <class T, class... F>
inline constexpr int schema_category<RecordSchema<T, F...>> = 1;
template <class E, std::size_t N>
inline constexpr int schema_category<EnumSchema<E, N>> = 2;
template <class U, class... V>
inline constexpr int schema_category<TaggedSchema<U, V...>> = 3;
template <class U>
inline constexpr int schema_category<UntaggedSchema<U>> = 4;

template <class T>
concept RecordType = HasSchema<T> && schema_category<schema_t<T>> == 1;
template <class T>
concept EnumType = HasSchema<T> && schema_category<schema_t<T>> == 2;
template <class T>
concept TaggedType = HasSchema<T> && schema_category<schema_t<T>> == 3;
template <class T>
concept UntaggedType = HasSchema<T> && schema_category<schema_t<T>> == 4;

// The std::variant a union type is or derives from.
template <class... V>
std::variant<V...>& as_variant(std::variant<V...>& v) {
  return v;
}
template <class... V>
const std::variant<V...>& as_variant(const std::variant<V...>& v) {
  return v;
}
template <class U>
using variant_of = std::remove_cvref_t<decltype(as_variant(std::declval<U&>()))>;

template <class... F>
constexpr std::array<std::string_view, sizeof...(F)> field_names(const std::tuple<F...>& fields) {
  return std::apply([](const F&... f) { return std::array<std::string_view, sizeof...(F)>{f.name...}; }, fields);
}

template <class... F>
constexpr std::array<bool, sizeof...(F)> field_sequence_required(const std::tuple<F...>& fields) {
  return std::apply(
      [](const F&... f) {
        return std::array<bool, sizeof...(F)>{(f.kind == FieldKind::required || f.sequence_required)...};
      },
      fields);
}

template <class... F>
constexpr std::array<FieldKind, sizeof...(F)> field_kinds(const std::tuple<F...>& fields) {
  return std::apply([](const F&... f) { return std::array<FieldKind, sizeof...(F)>{f.kind...}; }, fields);
}

template <std::size_t N>
constexpr bool distinct(const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = i + 1; j < N; ++j)
      if (names[i] == names[j]) return false;
  return true;
}

template <std::size_t N>
std::size_t find_name(const std::array<std::string_view, N>& names, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == key) return i;
  return N;
}

template <class T>
struct RecordCodec {
  static_assert(std::is_default_constructible_v<T>, "a record is default constructible");
  static constexpr auto schema = json_schema(Type<T>{});
  static constexpr std::size_t N = std::tuple_size_v<decltype(schema.fields)>;
  static constexpr auto names = field_names(schema.fields);
  static constexpr auto kinds = field_kinds(schema.fields);
  static constexpr auto in_sequence = field_sequence_required(schema.fields);
  static_assert(distinct(names), "field names are distinct");

  static bool decode(Cursor& c, T& out) { return decode(c, out, nullptr); }

  // `skip` names a member of the object that is not the record's: the tag of a union,
  // which the union has checked already.
  static bool decode(Cursor& c, T& out, const std::string_view* skip) {
    out = T{};
    const Token& t = c.next();
    if (t.kind == TokenKind::begin_object) return decode_members(c, out, skip);
    if (schema.sequence_form && t.kind == TokenKind::begin_array) return decode_sequence(c, out);
    if (c.quiet()) return false;
    return c.fail_type(t, concat({"struct ", schema.name}));
  }

  static void encode(Writer& w, const T& v) {
    w.begin_object();
    encode_members(w, v);
    w.end_object();
  }
  static void encode_members(Writer& w, const T& v) {
    std::apply([&](const auto&... f) { (encode_field(w, v, f), ...); }, schema.fields);
  }

  static Value to_value(const T& v) {
    Object o;
    to_members(o, v);
    return Value(std::move(o));
  }
  static void to_members(Object& o, const T& v) {
    std::apply([&](const auto&... f) { (member_to_value(o, v, f), ...); }, schema.fields);
  }

 private:
  static bool decode_members(Cursor& c, T& out, const std::string_view* skip) {
    std::array<bool, N> seen{};
    for (;;) {
      const Token& k = c.next();
      if (k.kind == TokenKind::end_object) return finish_members(c, out, seen, k);
      if (k.kind != TokenKind::key) return c.fail_type(k, "a key");
      const std::string_view key = c.str(k);
      const std::size_t i = find_name(names, key);
      if (i == N) {
        if (schema.unknown_keys == UnknownKeys::reject && !(skip && key == *skip)) {
          return c.quiet() ? false : c.fail(k, unknown_field_text(key, names));
        }
        if (!c.skip_value()) return false;
        continue;
      }
      if (seen[i]) return c.quiet() ? false : c.fail(k, duplicate_field_text(key));
      seen[i] = true;
      if (!decode_field(c, out, i, std::make_index_sequence<N>{})) return false;
    }
  }

  static bool finish_members(Cursor& c, T& out, const std::array<bool, N>& seen, const Token& end) {
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i] && kinds[i] == FieldKind::required) {
        return c.quiet() ? false : c.fail(end, missing_field_text(names[i]));
      }
    }
    reset_absent(out, seen, std::make_index_sequence<N>{});
    return true;
  }


 public:
  // The array form, its opening bracket read: field values in declaration order; trailing
  // fields that are not required may be left out. `shown` names the record in a length
  // error ("struct <shown> with N elements").
  static bool decode_sequence(Cursor& c, T& out, std::string_view shown = schema.name) {
    std::array<bool, N> seen{};
    std::size_t given = 0;
    if (!decode_elements(c, out, seen, given, std::make_index_sequence<N>{})) return false;
    std::size_t length = given;
    while (c.peek().kind != TokenKind::end_array) {
      if (!c.skip_value()) return false;
      ++length;
    }
    const Token& end = c.next();
    bool complete = length == given;
    for (std::size_t i = given; i < N; ++i) complete = complete && !in_sequence[i];
    if (!complete) {
      return c.quiet() ? false : c.fail(end, invalid_length_text(length, invalid_length_expected(shown, N)));
    }
    reset_absent(out, seen, std::make_index_sequence<N>{});
    return true;
  }

 private:
  template <std::size_t... I>
  static bool decode_elements(Cursor& c, T& out, std::array<bool, N>& seen, std::size_t& given,
                              std::index_sequence<I...>) {
    return (decode_element(c, out, std::get<I>(schema.fields), seen[I], given) && ...);
  }

  // The field from the next element, unless the array has ended.
  template <class M>
  static bool decode_element(Cursor& c, T& out, const Field<T, M>& f, bool& seen, std::size_t& given) {
    if (c.peek().kind == TokenKind::end_array) return true;
    seen = true;
    ++given;
    return Codec<M>::decode(c, out.*(f.member));
  }

  template <std::size_t... I>
  static bool decode_field(Cursor& c, T& out, std::size_t i, std::index_sequence<I...>) {
    bool ok = false;
    (void)((i == I && (ok = decode_one(c, out, std::get<I>(schema.fields)), true)) || ...);
    return ok;
  }

  template <class M>
  static bool decode_one(Cursor& c, T& out, const Field<T, M>& f) {
    return Codec<M>::decode(c, out.*(f.member));
  }

  // An absent optional member is none, whatever T's construction put there.
  template <std::size_t... I>
  static void reset_absent(T& out, const std::array<bool, N>& seen, std::index_sequence<I...>) {
    (reset_one(out, seen[I], std::get<I>(schema.fields)), ...);
  }
  template <class M>
  static void reset_one(T& out, bool seen, const Field<T, M>& f) {
    if constexpr (is_optional<M>) {
      if (!seen) (out.*(f.member)).reset();
    }
  }

  template <class M>
  static bool omitted(const M& m, Omit omit) {
    if (omit == Omit::never) return false;
    if constexpr (is_optional<M>) {
      if (!m) return true;
      if constexpr (requires { m->empty(); }) return omit == Omit::if_empty && m->empty();
      return false;
    } else if constexpr (requires { m.empty(); }) {
      return omit == Omit::if_empty && m.empty();
    } else {
      return false;
    }
  }

  template <class M>
  static void encode_field(Writer& w, const T& v, const Field<T, M>& f) {
    const M& m = v.*(f.member);
    if (omitted(m, f.omit)) return;
    w.key(f.name);
    Codec<M>::encode(w, m);
  }

  template <class M>
  static void member_to_value(Object& o, const T& v, const Field<T, M>& f) {
    const M& m = v.*(f.member);
    if (omitted(m, f.omit)) return;
    o.set(std::string(f.name), Codec<M>::to_value(m));
  }
};

template <class E>
struct EnumCodec {
  static constexpr auto schema = json_schema(Type<E>{});
  static constexpr std::size_t N = schema.names.size();
  static constexpr auto names = [] {
    std::array<std::string_view, N> a{};
    for (std::size_t i = 0; i < N; ++i) a[i] = schema.names[i].name;
    return a;
  }();
  static constexpr bool ascending = [] {
    for (std::size_t i = 1; i < N; ++i)
      if (!(schema.names[i - 1].value < schema.names[i].value)) return false;
    return true;
  }();
  static_assert(ascending, "enumeration names are listed in ascending order of their values");
  static_assert(distinct(names), "enumeration names are distinct");

  static bool decode(Cursor& c, E& out) {
    const Token& t = c.next();
    if (t.kind == TokenKind::string) return from_name(c, t, out);
    if (t.kind == TokenKind::begin_object) return decode_single_key_map(c, out);
    return c.fail_type(t, "string or map");
  }
  static void encode(Writer& w, E v) { w.string(key_name(v)); }
  static Value to_value(E v) { return Value(key_name(v)); }

  static bool decode_key(Cursor& c, const Token& key, E& out) { return from_name(c, key, out); }
  static std::string_view key_name(E v) {
    for (const auto& n : schema.names)
      if (n.value == v) return n.name;
    return {};
  }

 private:
  static bool from_name(Cursor& c, const Token& t, E& out) {
    const std::string_view name = c.str(t);
    const std::size_t i = find_name(names, name);
    if (i == N) return c.quiet() ? false : c.fail(t, unknown_variant_text(name, names));
    out = schema.names[i].value;
    return true;
  }

  // The one-member-object form {"name": null}.
  static bool decode_single_key_map(Cursor& c, E& out) {
    constexpr std::string_view not_single = "invalid value: map, expected map with a single key";
    const Token& k = c.next();
    if (k.kind == TokenKind::end_object) return c.fail(k, not_single);
    if (k.kind != TokenKind::key) return c.fail_type(k, "a key");
    if (!from_name(c, k, out)) return false;
    const Token& v = c.next();
    if (v.kind != TokenKind::null) return c.fail_type(v, "unit");
    const Token& end = c.next();
    if (end.kind == TokenKind::end_object) return true;
    if (end.kind == TokenKind::key) return c.fail(end, not_single);
    return c.fail_type(end, "a key");
  }
};

template <class U>
struct TaggedCodec {
  static constexpr auto schema = json_schema(Type<U>{});
  using Variant = variant_of<U>;
  static constexpr std::size_t N = std::variant_size_v<Variant>;
  static_assert(schema.names.size() == N, "one name per alternative");
  static_assert(distinct(schema.names), "alternative names are distinct");

  // The tag may stand anywhere: the members are looked through for it first, then the
  // chosen record is read from the same object with the tag left out. The tag is the
  // alternative's name or its index. An array whose first element is the tag, followed by
  // the alternative's fields in order, is read as well.
  static bool decode(Cursor& c, U& out) {
    const std::size_t start = c.mark();
    const Token& t = c.next();
    if (t.kind == TokenKind::begin_array) return decode_sequence(c, out);
    if (t.kind != TokenKind::begin_object) {
      return c.quiet() ? false : c.fail_type(t, concat({"internally tagged enum ", schema.name}));
    }
    std::size_t which = N;
    for (;;) {
      const Token& k = c.next();
      if (k.kind == TokenKind::end_object) {
        if (which == N) return c.quiet() ? false : c.fail(k, missing_field_text(schema.tag));
        break;
      }
      if (k.kind != TokenKind::key) return c.fail_type(k, "a key");
      if (c.str(k) != schema.tag) {
        if (!c.skip_value()) return false;
        continue;
      }
      if (which != N) return c.quiet() ? false : c.fail(k, duplicate_field_text(schema.tag));
      if (!decode_tag(c, which)) return false;
    }
    c.reset(start);
    return decode_alternative(c, out, which, std::make_index_sequence<N>{});
  }
  static void encode(Writer& w, const U& v) {
    const Variant& var = as_variant(v);
    std::visit(
        [&](const auto& alt) {
          w.begin_object();
          w.key(schema.tag);
          w.string(schema.names[var.index()]);
          RecordCodec<std::remove_cvref_t<decltype(alt)>>::encode_members(w, alt);
          w.end_object();
        },
        var);
  }

  static Value to_value(const U& v) {
    const Variant& var = as_variant(v);
    Object o;
    std::visit([&](const auto& alt) { RecordCodec<std::remove_cvref_t<decltype(alt)>>::to_members(o, alt); }, var);
    o.set(std::string(schema.tag), Value(schema.names[var.index()]));
    return Value(std::move(o));
  }

 private:
  template <std::size_t... I>
  static bool decode_alternative(Cursor& c, U& out, std::size_t which, std::index_sequence<I...>) {
    bool ok = false;
    (void)((which == I && (ok = decode_as<I>(c, out), true)) || ...);
    return ok;
  }
  template <std::size_t I>
  static bool decode_as(Cursor& c, U& out) {
    using V = std::variant_alternative_t<I, Variant>;
    static_assert(RecordType<V>, "the alternatives of a tagged union are records");
    return RecordCodec<V>::decode(c, as_variant(out).template emplace<I>(), &schema.tag);
  }

  // A name, or an index below the number of alternatives.
  static bool decode_tag(Cursor& c, std::size_t& which) {
    const Token& v = c.next();
    if (v.kind == TokenKind::unsigned_integer) {
      if (v.v.u >= N) {
        return c.fail_invalid_value(v, concat({"variant index 0 <= i < ", std::to_string(N)}));
      }
      which = static_cast<std::size_t>(v.v.u);
      return true;
    }
    if (v.kind != TokenKind::string) return c.fail_type(v, "variant identifier");
    which = find_name(schema.names, c.str(v));
    if (which == N) return c.quiet() ? false : c.fail(v, unknown_variant_text(c.str(v), schema.names));
    return true;
  }

  // The array form, its opening bracket read.
  static bool decode_sequence(Cursor& c, U& out) {
    if (c.peek().kind == TokenKind::end_array) {
      const Token& end = c.next();
      return c.quiet() ? false
                       : c.fail(end, invalid_length_text(0, concat({"internally tagged enum ", schema.name})));
    }
    std::size_t which = N;
    if (!decode_tag(c, which)) return false;
    return decode_sequence_as(c, out, which, std::make_index_sequence<N>{});
  }
  template <std::size_t... I>
  static bool decode_sequence_as(Cursor& c, U& out, std::size_t which, std::index_sequence<I...>) {
    bool ok = false;
    (void)((which == I && (ok = decode_sequence_one<I>(c, out), true)) || ...);
    return ok;
  }
  template <std::size_t I>
  static bool decode_sequence_one(Cursor& c, U& out) {
    using V = std::variant_alternative_t<I, Variant>;
    const std::string shown = concat({"variant ", schema.name, "::", RecordCodec<V>::schema.name});
    return RecordCodec<V>::decode_sequence(c, as_variant(out).template emplace<I>(), shown);
  }
};

template <class U>
struct UntaggedCodec {
  static constexpr auto schema = json_schema(Type<U>{});
  using Variant = variant_of<U>;
  static constexpr std::size_t N = std::variant_size_v<Variant>;

  // The first alternative that decodes is taken; when none does, the error says so
  // without their reasons. A syntax error inside the value is still reported as such.
  static bool decode(Cursor& c, U& out) {
    const std::size_t start = c.mark();
    if (!c.skip_value()) return false;
    const std::size_t after = c.mark();
    c.begin_quiet();
    const bool ok = try_alternatives(c, out, start, std::make_index_sequence<N>{});
    c.end_quiet();
    if (ok) return true;
    c.reset(after);
    if (c.quiet()) return false;
    return c.fail(c.tape().tokens[after - 1],
                  concat({"data did not match any variant of untagged enum ", schema.name}));
  }

  static void encode(Writer& w, const U& v) {
    std::visit([&](const auto& alt) { Codec<std::remove_cvref_t<decltype(alt)>>::encode(w, alt); }, as_variant(v));
  }
  static Value to_value(const U& v) {
    return std::visit([](const auto& alt) { return Codec<std::remove_cvref_t<decltype(alt)>>::to_value(alt); },
                      as_variant(v));
  }

 private:
  template <std::size_t... I>
  static bool try_alternatives(Cursor& c, U& out, std::size_t start, std::index_sequence<I...>) {
    return ((c.reset(start),
             Codec<std::variant_alternative_t<I, Variant>>::decode(c, as_variant(out).template emplace<I>())) ||
            ...);
  }
};

}  // namespace detail

template <detail::RecordType T>
struct Codec<T> : detail::RecordCodec<T> {};
template <detail::EnumType T>
struct Codec<T> : detail::EnumCodec<T> {};
template <detail::TaggedType T>
struct Codec<T> : detail::TaggedCodec<T> {};
template <detail::UntaggedType T>
struct Codec<T> : detail::UntaggedCodec<T> {};

// Decodes the one value of a tape; only the end of input may follow it.
template <class T>
Expected<T, std::string> decode_tape(const Tape& tape) {
  Cursor c(tape);
  T out{};
  if (!Codec<T>::decode(c, out) || !c.finish()) return fail(c.take_error());
  return out;
}

// From JSON text, in one pass; errors end with the line and column.
template <class T>
Expected<T, std::string> decode_text(std::string_view text) {
  return decode_tape<T>(tokenize(text));
}

// From a parsed value (members visited in key order); errors carry no position.
template <class T>
Expected<T, std::string> decode_value(const Value& value) {
  return decode_tape<T>(tape_from_value(value));
}

// A command argument: the member `key` of the call's argument object. A missing member
// fails unless T is optional; every failure reads "invalid args `key` for command
// `name`: " and the decode error.
template <class T>
Expected<T, std::string> decode_arg(std::string_view command, std::string_view key, const Value& args) {
  const Value* member = args.get(key);
  if (member == nullptr) {
    if constexpr (detail::is_optional<T>) {
      return T{};
    } else {
      return fail(detail::arg_error_text(command, key, detail::missing_arg_text(command, key)));
    }
  }
  auto decoded = decode_value<T>(*member);
  if (!decoded) return fail(detail::arg_error_text(command, key, decoded.error()));
  return decoded;
}

template <class T>
Expected<std::string, std::string> encode(const T& v, Style style = Style::compact) {
  Writer w(style);
  Codec<T>::encode(w, v);
  return std::move(w).finish();
}

// The value tree of a record: objects then hold their members sorted by key.
template <class T>
Value to_value(const T& v) {
  return Codec<T>::to_value(v);
}

}  // namespace quelto::base::json
