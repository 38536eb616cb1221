#pragma once
// The one JSON writer of the program. It fixes the bytes: the compact and pretty forms,
// the shortest round-trip float forms per width, and the string escapes. Records, value
// trees and hand-built documents all go through it into one growable buffer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "base/result.h"

namespace quelto::base::json {

enum class Style { compact, pretty };

class Writer {
 public:
  explicit Writer(Style style = Style::compact);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Inside an object: the name of the next member; its value follows.
  void key(std::string_view name);

  void null();
  void boolean(bool b);
  void integer(std::int64_t i);
  void unsigned_integer(std::uint64_t u);
  void number_f64(double d);  // NaN and infinities are written null
  void number_f32(float f);   // shortest form of the 32-bit value
  // A UTF-8 string; text that is not valid UTF-8 fails the whole document.
  void string(std::string_view utf8);
  // A file-system path: written as a string, failing the document when it is not valid
  // Unicode (error text "path contains invalid UTF-8 characters").
  void path(std::string_view path);
  void value(const Value& v);

  // The finished document, or the writer's error when anything written was invalid.
  Expected<std::string, std::string> finish() &&;

 private:
  void before_value();

  std::string out_;
  Style style_;
  struct Level {
    bool is_object;
    bool has_members;
  };
  std::vector<Level> levels_;
  bool after_key_ = false;
  std::string error_;
};

// Shortest decimal text of a finite float in the fixed plain/scientific layout; NaN and
// infinities give "null".
std::string format_f64(double d);
std::string format_f32(float f);
// Appends `utf8` as a JSON string literal (quotes included) with the fixed escapes. Each
// ill-formed part of the UTF-8 is written as U+FFFD.
void append_string_literal(std::string& out, std::string_view utf8);
// The same, but ill-formed UTF-8 appends nothing and gives false.
bool append_string_literal_strict(std::string& out, std::string_view utf8);

// A value tree as compact or pretty text (members in their stored, sorted order); fails
// only when a string of the tree is not valid UTF-8.
Expected<std::string, std::string> to_compact(const Value& v);
Expected<std::string, std::string> to_pretty(const Value& v);

}  // namespace quelto::base::json
