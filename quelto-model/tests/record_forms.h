#pragma once
// Helpers for the wire-form tables of the record tests: read a record by either route,
// write it compact or pretty, or through its value tree.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/writer.h"

namespace quelto::model::testing {

// The value route, as command arguments and parsed documents take it (errors carry no
// position).
template <class T>
base::Expected<T, std::string> from_value(std::string_view text) {
  auto v = base::json::parse(text);
  if (!v.has_value()) return base::fail("test input does not parse: " + v.error());
  return base::json::decode_value<T>(*v);
}

// Both routes; they must agree on whether the text is accepted (the text has no repeated
// keys) and on the record read. Returns the text route's result.
template <class T>
base::Expected<T, std::string> from_both(std::string_view text) {
  auto by_text = base::json::decode_text<T>(text);
  auto by_value = from_value<T>(text);
  EXPECT_EQ(by_text.has_value(), by_value.has_value())
      << text << "\n text: " << (by_text ? std::string("ok") : by_text.error())
      << "\n value: " << (by_value ? std::string("ok") : by_value.error());
  if (by_text.has_value() && by_value.has_value()) {
    EXPECT_TRUE(*by_text == *by_value) << text;
  }
  return by_text;
}

template <class T>
std::string compact(const T& v) {
  auto out = base::json::encode(v);
  EXPECT_TRUE(out.has_value());
  return out.has_value() ? *out : std::string();
}

template <class T>
std::string pretty(const T& v) {
  auto out = base::json::encode(v, base::json::Style::pretty);
  EXPECT_TRUE(out.has_value());
  return out.has_value() ? *out : std::string();
}

// Written through the value tree: every object's members sorted by name.
template <class T>
std::string tree(const T& v) {
  auto out = base::json::to_compact(base::json::to_value(v));
  EXPECT_TRUE(out.has_value());
  return out.has_value() ? *out : std::string();
}

// The error of a decode that must fail ("" when it succeeded, so the comparison shows it).
template <class T>
std::string error_of(const base::Expected<T, std::string>& r) {
  return r.has_value() ? std::string() : r.error();
}

}  // namespace quelto::model::testing
