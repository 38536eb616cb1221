#include "base/json/writer.h"

#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace quelto::base::json {

namespace {

constexpr std::string_view kInvalidStringText = "string contains invalid UTF-8 characters";
constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";

// ---- floats ----

// Room for the longest laid-out form: "-0.0000" plus 17 digits, or the scientific
// "-d.dddddddddddddddde-308".
constexpr std::size_t kFloatBufSize = 40;

// Lays out the shortest digits of `sci` (std::to_chars scientific output such as
// "-1.2345e-07") in the fixed form; `lo`..`hi` is the range of first-digit exponents
// written in plain notation. Returns the end of the text in `out`.
char* lay_out_float(char* out, std::string_view sci, int lo, int hi) {
  const char* p = sci.data();
  const char* end = p + sci.size();
  if (*p == '-') {
    *out++ = '-';
    ++p;
  }
  std::array<char, 20> digits{};
  int n = 0;
  while (p != end && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);

  if (exp >= lo && exp <= hi) {
    if (exp < 0) {
      *out++ = '0';
      *out++ = '.';
      for (int i = -1; i > exp; --i) *out++ = '0';
      std::memcpy(out, digits.data(), n);
      return out + n;
    }
    const int int_digits = exp + 1;
    for (int i = 0; i < int_digits; ++i) *out++ = i < n ? digits[i] : '0';
    *out++ = '.';
    if (n > int_digits) {
      std::memcpy(out, digits.data() + int_digits, n - int_digits);
      return out + (n - int_digits);
    }
    *out++ = '0';
    return out;
  }

  *out++ = digits[0];
  if (n > 1) {
    *out++ = '.';
    std::memcpy(out, digits.data() + 1, n - 1);
    out += n - 1;
  }
  *out++ = 'e';
  *out++ = exp < 0 ? '-' : '+';
  return std::to_chars(out, out + 4, exp < 0 ? -exp : exp).ptr;
}

template <class F>
std::size_t format_float_to(char* out, F f, int lo, int hi) {
  if (!std::isfinite(f)) {
    std::memcpy(out, "null", 4);
    return 4;
  }
  // Shortest round-trip digits of the value at its own width.
  char sci[32];
  auto r = std::to_chars(sci, sci + sizeof sci, f, std::chars_format::scientific);
  assert(r.ec == std::errc());
  return static_cast<std::size_t>(lay_out_float(out, std::string_view(sci, r.ptr - sci), lo, hi) - out);
}

std::size_t format_f64_to(char* out, double d) { return format_float_to(out, d, -5, 15); }
std::size_t format_f32_to(char* out, float f) { return format_float_to(out, f, -6, 12); }

// ---- strings ----

// 0: copied as is; 1: ASCII that needs an escape; 2: start of a multi-byte sequence (or
// a stray byte) that has to be validated.
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

// True when any of the eight bytes is a control character, a quote, a backslash or
// non-ASCII (exact as a whole, though not per byte).
inline bool needs_attention(std::uint64_t x) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  const std::uint64_t below_space = (x - ones * 0x20) & ~x & highs;
  return (below_space | has_zero(x ^ (ones * '"')) | has_zero(x ^ (ones * '\\')) | (x & highs)) != 0;
}

// Length of the well-formed UTF-8 sequence at `p` (2 to 4), or 0 when it is ill-formed;
// then `bad` is the length of its maximal ill-formed part (the bytes one replacement
// character stands for).
inline std::size_t utf8_sequence(const unsigned char* p, std::size_t avail, std::size_t& bad) {
  const unsigned char c = p[0];
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i < len; ++i) {
    if (i >= avail) break;
    const unsigned char b = p[i];
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
  }
  if (i == len) return len;
  bad = i;
  return 0;
}

constexpr char kHex[] = "0123456789abcdef";

inline void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\"", 2); return;
    case '\\': out.append("\\\\", 2); return;
    case '\b': out.append("\\b", 2); return;
    case '\t': out.append("\\t", 2); return;
    case '\n': out.append("\\n", 2); return;
    case '\f': out.append("\\f", 2); return;
    case '\r': out.append("\\r", 2); return;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, 6);
    }
  }
}

// Appends the string literal in one pass: runs of bytes that need nothing are copied
// whole. With `strict`, ill-formed UTF-8 stops it with false (what was appended is then
// of no use); otherwise each ill-formed part becomes U+FFFD.
bool append_literal(std::string& out, std::string_view text, bool strict) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < n) {
    while (i + 8 <= n) {
      std::uint64_t block;
      std::memcpy(&block, p + i, 8);
      if (needs_attention(block)) break;
      i += 8;
    }
    while (i < n && kByteClass[p[i]] == 0) ++i;
    if (i >= n) break;
    if (kByteClass[p[i]] == 1) {
      out.append(text.data() + run, i - run);
      append_escape(out, p[i]);
      run = ++i;
      continue;
    }
    std::size_t bad = 0;
    if (std::size_t len = utf8_sequence(p + i, n - i, bad)) {
      i += len;  // stays in the run
      continue;
    }
    if (strict) return false;
    out.append(text.data() + run, i - run);
    out.append("\xEF\xBF\xBD", 3);
    i += bad;
    run = i;
  }
  out.append(text.data() + run, n - run);
  out.push_back('"');
  return true;
}

}  // namespace

bool append_string_literal_strict(std::string& out, std::string_view utf8) {
  const std::size_t mark = out.size();
  if (append_literal(out, utf8, true)) return true;
  out.resize(mark);
  return false;
}

namespace {

// An ill-formed text still gets an (empty) literal so the document stays well-formed;
// finish() reports the first error and the document is dropped.
void append_checked(std::string& out, std::string& error, std::string_view text, std::string_view error_text) {
  if (append_string_literal_strict(out, text)) return;
  out.append("\"\"", 2);
  if (error.empty()) error = error_text;
}

}  // namespace

// ---- public helpers ----

std::string format_f64(double d) {
  char buf[kFloatBufSize];
  return std::string(buf, format_f64_to(buf, d));
}

std::string format_f32(float f) {
  char buf[kFloatBufSize];
  return std::string(buf, format_f32_to(buf, f));
}

void append_string_literal(std::string& out, std::string_view utf8) { append_literal(out, utf8, false); }

// ---- Writer ----

Writer::Writer(Style style) : style_(style) { out_.reserve(256); }

void Writer::before_value() {
  if (levels_.empty()) {
    assert(out_.empty() && "a document holds one value");
    return;
  }
  Level& top = levels_.back();
  if (top.is_object) {
    assert(after_key_ && "a member's value needs its key first");
    after_key_ = false;
    return;
  }
  if (top.has_members) out_.push_back(',');
  top.has_members = true;
  if (style_ == Style::pretty) {
    out_.push_back('\n');
    out_.append(2 * levels_.size(), ' ');
  }
}

void Writer::key(std::string_view name) {
  assert(!levels_.empty() && levels_.back().is_object && "a key belongs inside an object");
  assert(!after_key_ && "the previous key has no value");
  Level& top = levels_.back();
  if (top.has_members) out_.push_back(',');
  top.has_members = true;
  if (style_ == Style::pretty) {
    out_.push_back('\n');
    out_.append(2 * levels_.size(), ' ');
  }
  append_checked(out_, error_, name, kInvalidStringText);
  if (style_ == Style::pretty) {
    out_.append(": ", 2);
  } else {
    out_.push_back(':');
  }
  after_key_ = true;
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  levels_.push_back({true, false});
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  levels_.push_back({false, false});
}

void Writer::end_object() {
  assert(!levels_.empty() && levels_.back().is_object && "end_object without its begin_object");
  assert(!after_key_ && "the last key has no value");
  const bool had_members = levels_.back().has_members;
  levels_.pop_back();
  if (style_ == Style::pretty && had_members) {
    out_.push_back('\n');
    out_.append(2 * levels_.size(), ' ');
  }
  out_.push_back('}');
}

void Writer::end_array() {
  assert(!levels_.empty() && !levels_.back().is_object && "end_array without its begin_array");
  const bool had_members = levels_.back().has_members;
  levels_.pop_back();
  if (style_ == Style::pretty && had_members) {
    out_.push_back('\n');
    out_.append(2 * levels_.size(), ' ');
  }
  out_.push_back(']');
}

void Writer::null() {
  before_value();
  out_.append("null", 4);
}

void Writer::boolean(bool b) {
  before_value();
  if (b) {
    out_.append("true", 4);
  } else {
    out_.append("false", 5);
  }
}

void Writer::integer(std::int64_t i) {
  before_value();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, i).ptr);
}

void Writer::unsigned_integer(std::uint64_t u) {
  before_value();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, u).ptr);
}

void Writer::number_f64(double d) {
  before_value();
  char buf[kFloatBufSize];
  out_.append(buf, format_f64_to(buf, d));
}

void Writer::number_f32(float f) {
  before_value();
  char buf[kFloatBufSize];
  out_.append(buf, format_f32_to(buf, f));
}

void Writer::string(std::string_view utf8) {
  before_value();
  append_checked(out_, error_, utf8, kInvalidStringText);
}

void Writer::path(std::string_view path) {
  before_value();
  append_checked(out_, error_, path, kInvalidPathText);
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::null: null(); return;
    case Kind::boolean: boolean(*v.as_bool()); return;
    case Kind::unsigned_integer: unsigned_integer(*v.if_u64()); return;
    case Kind::signed_integer: integer(*v.if_i64()); return;
    case Kind::floating: number_f64(*v.if_f64()); return;
    case Kind::string: string(*v.as_string()); return;
    case Kind::array:
      begin_array();
      for (const Value& e : *v.as_array()) value(e);
      end_array();
      return;
    case Kind::object:
      begin_object();
      for (const auto& [name, member] : *v.as_object()) {
        key(name);
        value(member);
      }
      end_object();
      return;
  }
}

Expected<std::string, std::string> Writer::finish() && {
  assert(levels_.empty() && !after_key_ && !out_.empty() && "finish() of an unfinished document");
  if (!error_.empty()) return fail(std::move(error_));
  return std::move(out_);
}

Expected<std::string, std::string> to_compact(const Value& v) {
  Writer w(Style::compact);
  w.value(v);
  return std::move(w).finish();
}

Expected<std::string, std::string> to_pretty(const Value& v) {
  Writer w(Style::pretty);
  w.value(v);
  return std::move(w).finish();
}

}  // namespace quelto::base::json
