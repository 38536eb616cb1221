/*
 * Builds token tapes from generic values and lets a Cursor walk them. tape_from_value flattens a
 * Value depth first: strings are copied into the tape's arena, each opening token records the
 * index of its matching end token, and an end_of_input token is appended last. Cursor methods
 * consume tokens by index and skip whole containers through those links. They record a failure as
 * text, adding a line and column only when the tape carries its source text. read_value rebuilds a
 * Value from the tokens, and describe_found, with the two formatting helpers, produces the wording
 * of type errors.
 */
#include "base/json/tape.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/json/value.h"

namespace quelto::base::json {

namespace {

// A float as error texts show it: the shortest digits that read back, in plain decimal,
// with at least one digit after the point ("1.0", "1000.0", "0.00000015").
std::string display_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  // With no precision given, scientific to_chars yields the shortest digits that read back
  // exactly, e.g. 1000.0 as "1e+03" and 1.5e-7 as "1.5e-07"; the steps below rewrite that mantissa
  // and exponent in plain decimal.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e))
    if (ch != '.') digits += ch;
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars accepts a leading minus but not a plus, so "+03" must lose its sign to parse as 3.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  // Digits "15" with exponent -7 become "0.", six zeros, then "15", giving "0.00000015".
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (digits.size() <= static_cast<std::size_t>(exp) + 1) {
    // All digits sit before the point: "1e+03" has one digit and exponent 3, so three zeros are
    // padded and ".0" added, giving "1000.0".
    out += digits;
    out.append(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
    out += ".0";
  } else {
    // The point falls inside the digits: "1.5e+00" splits after exp + 1 = 1 digit into "1.5".
    out += digits.substr(0, static_cast<std::size_t>(exp) + 1);
    out += '.';
    out += digits.substr(static_cast<std::size_t>(exp) + 1);
  }
  return out;
}

// A string as error texts quote it: quotes, backslashes and control characters escaped.
void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(ch)));
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Returns a reference into tokens, which the next push may reallocate, so callers use it at once
// and never keep it.
Token& push(Tape& tape, TokenKind kind) {
  Token& t = tape.tokens.emplace_back();
  t.kind = kind;
  return t;
}

void push_text(Tape& tape, TokenKind kind, std::string_view s) {
  Token& t = push(tape, kind);
  // The text is recorded as an arena offset and length rather than a pointer, so later appends
  // that grow the arena leave earlier tokens valid.
  t.v.s = {static_cast<std::uint32_t>(tape.arena.size()), static_cast<std::uint32_t>(s.size())};
  tape.arena.append(s);
}

void flatten(Tape& tape, const Value& v) {
  switch (v.kind()) {
    case Kind::null: push(tape, TokenKind::null); break;
    case Kind::boolean: push(tape, TokenKind::boolean).flag = *v.as_bool(); break;
    case Kind::unsigned_integer: push(tape, TokenKind::unsigned_integer).v.u = *v.if_u64(); break;
    case Kind::signed_integer: push(tape, TokenKind::signed_integer).v.i = *v.if_i64(); break;
    case Kind::floating: push(tape, TokenKind::floating).v.f = *v.if_f64(); break;
    case Kind::string: push_text(tape, TokenKind::string, *v.as_string()); break;
    case Kind::array: {
      // The opening token is kept by index because nested pushes may move the vector. Once the
      // elements are in, tokens.size() is the index the end token is about to take: [1] gives
      // begin_array at 0 with close 2, the number at 1 and end_array at 2.
      const std::size_t begin = tape.tokens.size();
      push(tape, TokenKind::begin_array);
      for (const Value& e : *v.as_array()) flatten(tape, e);
      tape.tokens[begin].v.close = static_cast<std::uint32_t>(tape.tokens.size());
      push(tape, TokenKind::end_array);
      break;
    }
    case Kind::object: {
      const std::size_t begin = tape.tokens.size();
      push(tape, TokenKind::begin_object);
      // Members come out in the object's sorted key order, each as a key token followed by its
      // value's tokens.
      for (const auto& [key, member] : *v.as_object()) {
        push_text(tape, TokenKind::key, key);
        flatten(tape, member);
      }
      tape.tokens[begin].v.close = static_cast<std::uint32_t>(tape.tokens.size());
      push(tape, TokenKind::end_object);
      break;
    }
  }
}

}  // namespace

// Sums the part sizes first so the result is allocated once.
std::string detail::concat(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (auto p : parts) size += p.size();
  std::string out;
  out.reserve(size);
  for (auto p : parts) out += p;
  return out;
}

Tape tape_from_value(const Value& value) {
  Tape tape;
  flatten(tape, value);
  // The terminator lets Cursor::finish succeed; text stays empty and has_positions false, so
  // errors from this tape carry no position.
  push(tape, TokenKind::end_of_input);
  return tape;
}

std::string position_suffix(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view read = text.substr(0, offset);
  const auto line = 1 + std::count(read.begin(), read.end(), '\n');
  const auto last_newline = read.rfind('\n');
  const std::size_t column = last_newline == std::string_view::npos ? offset : offset - last_newline - 1;
  return detail::concat({" at line ", std::to_string(line), " column ", std::to_string(column)});
}

bool Cursor::skip_value() {
  const Token& t = next();
  switch (t.kind) {
    case TokenKind::begin_object:
    case TokenKind::begin_array:
      // A close of 0 means the end token was never read. An end token can't sit at index 0 because
      // its opening token precedes it, so 0 is free as the marker. Otherwise, jumping past the end
      // token skips the whole container in one step.
      if (t.v.close != 0) {
        index_ = t.v.close + 1;
        return true;
      }
      // Never closed: the text broke off inside it, at the tape's final error.
      index_ = tape_->tokens.size() - 1;
      return fail_type(next(), "");
    case TokenKind::error: return fail(t, str(t));
    // Any other token, scalar or not, is consumed as one step.
    default: return true;
  }
}

bool Cursor::finish() {
  const Token& t = next();
  if (t.kind == TokenKind::end_of_input) return true;
  // A syntax error right after the root value reports its own text rather than "trailing
  // characters".
  if (t.kind == TokenKind::error) return fail(t, str(t));
  return fail(t, "trailing characters");
}

bool Cursor::fail(const Token& at, std::string_view message) {
  // While quiet, it returns false and leaves error_ untouched; otherwise the message replaces any
  // earlier text, and the position is taken at at.end, the offset just after that token.
  if (quiet_ > 0) return false;
  error_.assign(message);
  if (tape_->has_positions) error_ += position_suffix(tape_->text, at.end);
  return false;
}

bool Cursor::fail_type(const Token& found, std::string_view expected) {
  // An error token reports its own syntax message instead of a type mismatch; the quiet check
  // comes before describe_found so no text is built while alternatives are tried.
  if (found.kind == TokenKind::error) return fail(found, str(found));
  if (quiet_ > 0) return false;
  return fail(found, detail::concat({"invalid type: ", describe_found(*this, found), ", expected ", expected}));
}

bool Cursor::fail_invalid_value(const Token& found, std::string_view expected) {
  if (found.kind == TokenKind::error) return fail(found, str(found));
  if (quiet_ > 0) return false;
  return fail(found, detail::concat({"invalid value: ", describe_found(*this, found), ", expected ", expected}));
}

std::string describe_found(const Cursor& c, const Token& t) {
  switch (t.kind) {
    case TokenKind::null: return "null";
    case TokenKind::boolean: return t.flag ? "boolean `true`" : "boolean `false`";
    case TokenKind::unsigned_integer: return detail::concat({"integer `", std::to_string(t.v.u), "`"});
    case TokenKind::signed_integer: return detail::concat({"integer `", std::to_string(t.v.i), "`"});
    // display_float keeps the point on whole numbers, so 1.0 shows as `1.0`, not `1`.
    case TokenKind::floating: return detail::concat({"floating point `", display_float(t.v.f), "`"});
    case TokenKind::string: {
      std::string out = "string ";
      append_quoted(out, c.str(t));
      return out;
    }
    case TokenKind::begin_array: return "sequence";
    case TokenKind::begin_object: return "map";
    // Keys, end tokens, end_of_input and error tokens all read as "value".
    default: return "value";
  }
}

bool read_value(Cursor& c, Value& out) {
  // The reference points into the tape, which the cursor never modifies, so it stays valid across
  // the recursive reads below.
  const Token& t = c.next();
  switch (t.kind) {
    case TokenKind::null: out = Value(); return true;
    case TokenKind::boolean: out = Value(t.flag); return true;
    case TokenKind::unsigned_integer: out = Value(t.v.u); return true;
    // The factory is used because the integer constructor would store a non-negative int64 as
    // unsigned; this keeps the token's signed kind.
    case TokenKind::signed_integer: out = Value::signed_integer(t.v.i); return true;
    case TokenKind::floating: out = Value(t.v.f); return true;
    case TokenKind::string: out = Value(c.str(t)); return true;
    case TokenKind::begin_array: {
      Array items;
      // Elements are read until the matching end_array, which is then consumed; an error token met
      // here fails in the nested call, which ends the loop.
      while (c.peek().kind != TokenKind::end_array) {
        if (!read_value(c, items.emplace_back())) return false;
      }
      c.next();
      out = Value(std::move(items));
      return true;
    }
    case TokenKind::begin_object: {
      std::vector<Object::Member> members;
      for (;;) {
        const Token& k = c.next();
        if (k.kind == TokenKind::end_object) break;
        // Inside an object only a key or end_object may come next; anything else, an error token
        // included, fails here.
        if (k.kind != TokenKind::key) return c.fail_type(k, "a key");
        auto& m = members.emplace_back(std::string(c.str(k)), Value());
        if (!read_value(c, m.second)) return false;
      }
      // Members are gathered in document order and from_members sorts them, so {"b":1,"a":2,"b":3}
      // becomes a:2, b:3.
      out = Value(Object::from_members(std::move(members)));
      return true;
    }
    // An end token, key or end_of_input where a value belongs fails as "a value"; an error token
    // reports its own text through fail_type.
    default: return c.fail_type(t, "a value");
  }
}

}  // namespace quelto::base::json
