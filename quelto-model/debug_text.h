#pragma once
// A small builder for the debug renderings of records: `Name { a: 1, b: "x", c: None }`.
// Texts are quoted with \" and \\ escaped; absent optionals print None, present ones
// Some(value); enumerations print their debug names.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelto::model {

class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name);

  // `value` written as it is (an enumeration's debug name, a nested rendering).
  DebugStruct& raw(std::string_view name, std::string_view value);
  DebugStruct& text(std::string_view name, std::string_view value);
  DebugStruct& text(std::string_view name, const std::optional<std::string>& value);
  DebugStruct& boolean(std::string_view name, bool value);
  DebugStruct& number(std::string_view name, std::uint64_t value);
  template <std::unsigned_integral U>
  DebugStruct& number(std::string_view name, const std::optional<U>& value) {
    return raw(name, value ? "Some(" + std::to_string(*value) + ")" : std::string("None"));
  }

  std::string finish() &&;

 private:
  void begin_field(std::string_view name);

  std::string out_;
  bool has_fields_ = false;
};

std::string debug_quoted(std::string_view s);

}  // namespace quelto::model
