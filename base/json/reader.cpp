#include "base/json/reader.h"

#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

namespace quelto::base::json {

namespace {

// nlohmann's lexer reads through an iterator pair. Ours shares one reading position, so
// the handler knows how many bytes the lexer has taken, and notes when the lexer found
// the end of the input (after a number it has read one byte ahead unless it hit the end).
struct Source {
  const char* begin;
  const char* p;
  const char* end;
  bool hit_end = false;
};

class SourceIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  SourceIterator() = default;
  SourceIterator(Source* s, bool is_end) : s_(s), is_end_(is_end) {}

  char operator*() const { return *s_->p; }
  SourceIterator& operator++() {
    ++s_->p;
    return *this;
  }
  SourceIterator operator++(int) {
    SourceIterator old = *this;
    ++s_->p;
    return old;
  }
  friend bool operator==(const SourceIterator& a, const SourceIterator& b) {
    if (a.is_end_ == b.is_end_) return true;
    const bool at_end = a.s_->p == a.s_->end;
    if (at_end) a.s_->hit_end = true;
    return at_end;
  }

 private:
  Source* s_ = nullptr;
  bool is_end_ = false;
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Between "while parsing " and " - " in nlohmann's message: what the parser expected.
std::string_view parse_context(std::string_view what) {
  constexpr std::string_view marker = "while parsing ";
  auto at = what.find(marker);
  if (at == std::string_view::npos) return {};
  what.remove_prefix(at + marker.size());
  return what.substr(0, what.find(" - "));
}

// The lexer's own complaint, when the fault was inside a token.
std::string_view lexer_message(std::string_view what) {
  auto last_read = what.find("; last read: '");
  if (last_read == std::string_view::npos) return {};
  auto dash = what.rfind(" - ", last_read);
  if (dash == std::string_view::npos) return {};
  return what.substr(dash + 3, last_read - dash - 3);
}

std::string_view string_fault(std::string_view lexer) {
  if (contains(lexer, "control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
  if (contains(lexer, "after backslash") || contains(lexer, "must be followed by 4 hex digits")) {
    return "invalid escape";
  }
  if (contains(lexer, "U+D800..U+DBFF must be followed")) return "lone leading surrogate in hex escape";
  return "invalid unicode code point";
}

class TapeBuilder {
 public:
  TapeBuilder(Tape& tape, Source& src) : tape_(tape), src_(src) {}

  bool null() {
    push(TokenKind::null, offset());
    return true;
  }
  bool boolean(bool b) {
    Token& t = push(TokenKind::boolean, offset());
    t.flag = b;
    return true;
  }
  bool number_integer(std::int64_t i) {
    // Only "-0" reads as a signed integer that is not negative; it is kept as 0, like
    // every non-negative integer, so it reads back the same after writing.
    if (i == 0) return number_unsigned(0);
    push(TokenKind::signed_integer, number_end()).v.i = i;
    return true;
  }
  bool number_unsigned(std::uint64_t u) {
    push(TokenKind::unsigned_integer, number_end()).v.u = u;
    return true;
  }
  bool number_float(double f, const std::string&) {
    push(TokenKind::floating, number_end()).v.f = f;
    return true;
  }
  bool string(std::string& s) {
    push_text(TokenKind::string, offset(), s);
    return true;
  }
  bool binary(nlohmann::json::binary_t&) { return true; }  // JSON text has none
  bool start_object(std::size_t) { return open(TokenKind::begin_object); }
  bool key(std::string& s) {
    push_text(TokenKind::key, offset(), s);
    return true;
  }
  bool end_object() { return close(TokenKind::end_object); }
  bool start_array(std::size_t) { return open(TokenKind::begin_array); }
  bool end_array() { return close(TokenKind::end_array); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    const Fault fault = classify(ex);
    push_error(fault.message, fault.at);
    return false;
  }

  void push_error(std::string_view message, std::size_t at) {
    push_text(TokenKind::error, at, message);
  }

  // Only whitespace may follow the root value.
  void finish_root() {
    const std::size_t size = static_cast<std::size_t>(src_.end - src_.begin);
    for (std::size_t i = tape_.tokens.back().end; i < size; ++i) {
      if (!is_json_space(src_.begin[i])) {
        push_error("trailing characters", i + 1);
        return;
      }
    }
    push(TokenKind::end_of_input, size);
  }

 private:
  std::size_t offset() const { return static_cast<std::size_t>(src_.p - src_.begin); }
  // A number ends one byte before the reading position: the lexer has looked at the
  // byte after it, unless the text ended there.
  std::size_t number_end() const { return src_.hit_end ? offset() : offset() - 1; }

  Token& push(TokenKind kind, std::size_t end) {
    Token& t = tape_.tokens.emplace_back();
    t.kind = kind;
    t.end = static_cast<std::uint32_t>(end);
    return t;
  }
  void push_text(TokenKind kind, std::size_t end, std::string_view s) {
    Token& t = push(kind, end);
    t.v.s = {static_cast<std::uint32_t>(tape_.arena.size()), static_cast<std::uint32_t>(s.size())};
    tape_.arena.append(s);
  }
  bool open(TokenKind kind) {
    if (open_.size() == max_depth) {
      push_error("recursion limit exceeded", offset());
      return false;
    }
    open_.push_back(static_cast<std::uint32_t>(tape_.tokens.size()));
    push(kind, offset());
    return true;
  }
  bool close(TokenKind kind) {
    tape_.tokens[open_.back()].v.close = static_cast<std::uint32_t>(tape_.tokens.size());
    open_.pop_back();
    push(kind, offset());
    return true;
  }

  struct Fault {
    std::string_view message;
    std::size_t at;  // reading position to report
  };

  // nlohmann's messages say what the parser expected and, for a fault inside a token,
  // what the lexer disliked; we answer with our own shorter texts. A token the parser
  // did not want is reported at its first byte, a fault inside a token where the lexer
  // stopped.
  Fault classify(const nlohmann::detail::exception& ex) const {
    const std::size_t read = offset();
    if (ex.id == 406) return {"number out of range", read};
    const std::string_view what = ex.what();
    const std::string_view context = parse_context(what);
    const std::string_view lexer = lexer_message(what);
    const std::size_t size = static_cast<std::size_t>(src_.end - src_.begin);
    const std::size_t start = token_start(context);
    if (start >= size) {
      if (context == "array") return {"EOF while parsing a list", size};
      if (context == "value") return {"EOF while parsing a value", size};
      return {"EOF while parsing an object", size};
    }
    if (context == "array") return {"expected `,` or `]`", start + 1};
    if (context == "object") return {"expected `,` or `}`", start + 1};
    if (context == "object separator") return {"expected `:`", start + 1};
    if (lexer.starts_with("invalid string")) {
      return {src_.hit_end ? "EOF while parsing a string" : string_fault(lexer), read};
    }
    const char first = src_.begin[start];
    if (context == "object key") return {first == '}' ? "trailing comma" : "key must be a string", start + 1};
    if (!lexer.empty()) {
      if (src_.hit_end) return {"EOF while parsing a value", read};
      if (lexer.starts_with("invalid number")) return {"invalid number", read};
      if (lexer == "invalid literal" && (first == 't' || first == 'f' || first == 'n')) return {"expected ident", read};
      return {"expected value", start + 1};
    }
    if (first == ']' && after_array_element()) return {"trailing comma", start + 1};
    return {"expected value", start + 1};
  }

  // Where the token the parser stopped at begins: after the last token read and, where
  // the parser had taken a comma or colon since, after that.
  std::size_t token_start(std::string_view context) const {
    const std::size_t size = static_cast<std::size_t>(src_.end - src_.begin);
    const auto& tokens = tape_.tokens;
    std::size_t pos = tokens.empty() ? 0 : tokens.back().end;
    auto skip_space = [&] {
      while (pos < size && is_json_space(src_.begin[pos])) ++pos;
    };
    skip_space();
    const bool after_separator = (context == "value" || context == "object key") && !tokens.empty() &&
                                 tokens.back().kind != TokenKind::begin_object &&
                                 tokens.back().kind != TokenKind::begin_array;
    if (after_separator && pos < size && (src_.begin[pos] == ',' || src_.begin[pos] == ':')) {
      ++pos;
      skip_space();
    }
    return pos;
  }

  // Inside an array that already holds an element, so a comma was the last thing read.
  bool after_array_element() const {
    return !open_.empty() && tape_.tokens[open_.back()].kind == TokenKind::begin_array &&
           open_.back() + 1 != tape_.tokens.size();
  }

  Tape& tape_;
  Source& src_;
  std::vector<std::uint32_t> open_;
};

}  // namespace

Tape tokenize(std::string_view text) {
  Tape tape;
  tape.text = text;
  tape.has_positions = true;
  Source src{text.data(), text.data(), text.data() + text.size()};
  TapeBuilder builder(tape, src);
  // Offsets are 32-bit; no document of this program comes near that.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    builder.push_error("document too large", 0);
    return tape;
  }
  // nlohmann would skip a byte-order mark silently; this reader does not.
  if (!text.empty() && static_cast<unsigned char>(text[0]) == 0xEF) {
    builder.push_error("expected value", 1);
    return tape;
  }
  tape.tokens.reserve(text.size() / 6 + 4);
  tape.arena.reserve(text.size() / 2);
  const bool ok = nlohmann::json::sax_parse(SourceIterator(&src, false), SourceIterator(&src, true), &builder,
                                            nlohmann::json::input_format_t::json, /*strict=*/false);
  if (ok) builder.finish_root();
  return tape;
}

Expected<Value, std::string> parse(std::string_view text) {
  const Tape tape = tokenize(text);
  Cursor c(tape);
  Value out;
  if (!read_value(c, out) || !c.finish()) return fail(c.take_error());
  return out;
}

std::string_view strip_utf8_bom(std::string_view text) {
  if (text.size() >= 3 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

std::string_view strip_leading_feff(std::string_view text) {
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

}  // namespace quelto::base::json
