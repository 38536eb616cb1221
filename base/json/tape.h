#pragma once
// The token tape: a JSON text (or a generic value) flattened into one array of tokens,
// with every string in one arena. Record decoders pull from it through a Cursor. A tape
// always ends with `end_of_input` or with an `error` token: on a syntax error the tokens
// read before it are kept, so a decoder reports an earlier fault first and the syntax
// error only when it gets there, as a one-pass decoder would.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quelto::base::json {

class Value;

enum class TokenKind : std::uint8_t {
  null,
  boolean,
  unsigned_integer,
  signed_integer,
  floating,
  string,
  key,
  begin_object,
  end_object,
  begin_array,
  end_array,
  end_of_input,
  error,
};

struct Token {
  TokenKind kind = TokenKind::null;
  bool flag = false;       // the value of a boolean
  std::uint32_t end = 0;   // byte offset where reading stopped after this token
  struct Text {
    std::uint32_t pos;     // in the tape's arena
    std::uint32_t len;
  };
  union {
    std::uint64_t u;
    std::int64_t i;
    double f;
    Text s;                 // string, key, error message
    std::uint32_t close;    // begin_*: index of the matching end token, 0 until it is read
  } v{};
};

struct Tape {
  std::vector<Token> tokens;
  std::string arena;
  // The text the tokens were read from (positions refer to it); empty for a tape made
  // from a value, whose errors carry no position.
  std::string_view text;
  bool has_positions = false;

  std::string_view str(const Token& t) const { return {arena.data() + t.v.s.pos, t.v.s.len}; }
};

// Flattens a value into a tape; objects come out in their stored (key byte) order.
Tape tape_from_value(const Value& value);

// " at line L column C" for a byte offset of `text` (both from 1; the column counts the
// bytes of the line read so far).
std::string position_suffix(std::string_view text, std::size_t offset);

// Reading position on a tape, with the first error met. Decoders return false after
// calling one of the fail functions; the error text then says what went wrong and, on
// the text route, where.
class Cursor {
 public:
  explicit Cursor(const Tape& tape) : tape_(&tape) {}

  const Token& peek() const { return tape_->tokens[index_]; }
  const Token& next() { return tape_->tokens[index_++]; }
  std::size_t mark() const { return index_; }
  void reset(std::size_t mark) { index_ = mark; }
  std::string_view str(const Token& t) const { return tape_->str(t); }
  const Tape& tape() const { return *tape_; }

  // Moves past one value. Fails only where the value runs into the tape's error.
  bool skip_value();
  // After the root value: only the end of input may follow.
  bool finish();

  // Fails with `message` at the reading position after `at`.
  bool fail(const Token& at, std::string_view message);
  // Fails with the text of an error token, or "invalid type: <found>, expected
  // <expected>" for any other token.
  bool fail_type(const Token& found, std::string_view expected);
  bool fail_invalid_value(const Token& found, std::string_view expected);

  // While quiet (trying alternatives), failures build no text.
  void begin_quiet() { ++quiet_; }
  void end_quiet() { --quiet_; }
  bool quiet() const { return quiet_ > 0; }

  const std::string& error() const { return error_; }
  std::string take_error() { return std::move(error_); }

 private:
  const Tape* tape_;
  std::size_t index_ = 0;
  int quiet_ = 0;
  std::string error_;
};

// Reads one value into a generic value (a repeated key keeps its last value).
bool read_value(Cursor& c, Value& out);

namespace detail {
// Joins the parts into one string (error texts).
std::string concat(std::initializer_list<std::string_view> parts);
}  // namespace detail

// What a token is, as type errors name it: null, boolean `true`, integer `5`,
// floating point `1.5`, string "abc", sequence, map.
std::string describe_found(const Cursor& c, const Token& t);

}  // namespace quelto::base::json
