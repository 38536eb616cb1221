/*
 * Converts, checks and cleans text between UTF-8, UTF-16 and little-endian UTF-16 bytes, and
 * lowercases and trims UTF-8 with ICU. Lowercasing goes through UTF-16 and back with ICU, while
 * trimming walks UTF-8 code points with ICU's macros. decode_utf8 is the one decoder behind
 * validation, utf8_to_utf16 and to_valid_utf8. Each caller owns an index that decode_utf8 moves at
 * least one byte per call, so their loops always end. Ill-formed input mostly turns into U+FFFD
 * rather than an error.
 */
#include "base/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

namespace quelto::base {

namespace {

// UTF-8 to UTF-16, each ill-formed sequence replaced by U+FFFD.
std::vector<UChar> to_utf16(std::string_view utf8) {
  // Empty input and input over INT32_MAX / 2 bytes both give an empty result, which keeps every
  // size passed to ICU within int32_t.
  if (utf8.empty() || utf8.size() > INT32_MAX / 2) return {};
  // One unit per byte plus one is enough: an n-byte sequence yields at most n units (4 bytes give
  // 2), a bad one yields a single U+FFFD, and the extra slot holds ICU's terminator.
  std::vector<UChar> out(utf8.size() + 1);
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, utf8.data(),
                       static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::string to_utf8(const std::vector<UChar>& utf16) {
  if (utf16.empty()) return {};
  // Each UTF-16 unit gives at most three UTF-8 bytes.
  std::string out(utf16.size() * 3, '\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, utf16.data(),
                     static_cast<int32_t>(utf16.size()), 0xFFFD, nullptr, &status);
  // A failed conversion returns empty, the same as empty input, so callers cannot tell the two
  // apart.
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<std::size_t>(length));
  return out;
}

}  // namespace

std::string unicode_to_lower(std::string_view utf8) {
  const std::vector<UChar> source = to_utf16(utf8);
  // Also reached when to_utf16 failed, not only for empty input.
  if (source.empty()) return {};
  std::vector<UChar> lowered(source.size());
  // At most two passes. The first writes into a buffer the size of the source; on overflow ICU
  // reports the needed length and the second pass uses that. For example U+0130 (one unit) lowers
  // to i plus a combining dot (two units). An overflow on the second pass reaches U_FAILURE and
  // gives empty.
  for (int pass = 0; pass < 2; ++pass) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), source.data(),
                     static_cast<int32_t>(source.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && pass == 0) {
      // Full case mapping can lengthen the text; the first call told us by how much.
      lowered.assign(static_cast<std::size_t>(length), 0);
      continue;
    }
    if (U_FAILURE(status)) return {};
    lowered.resize(static_cast<std::size_t>(length));
    break;
  }
  return to_utf8(lowered);
}

std::string unicode_trim(std::string_view utf8) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto length = static_cast<int32_t>(std::min<std::size_t>(utf8.size(), INT32_MAX));

  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    // U8_NEXT gives a negative c for a malformed sequence, so trimming stops there and ill-formed
    // edge bytes are kept.
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c = 0;
    // U8_PREV never steps below begin, so the back scan cannot cross what the front scan kept.
    U8_PREV(bytes, begin, prev, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = prev;
  }
  return std::string(utf8.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}


// No range or surrogate check, so the caller must pass a scalar value. Example: U+00E9 gives 0xC3
// 0xA9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf16_to_utf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  auto append = [&out](char32_t cp) { append_utf8(out, cp); };
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    const bool high = u >= 0xD800 && u <= 0xDBFF;
    // A high surrogate followed by a low one joins: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
    // = 0x1F600.
    if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      append(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (static_cast<char32_t>(units[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append(0xFFFD);
    } else {
      append(u);
    }
  }
  return out;
}

// Needs i < utf8.size(). On success i moves past the whole sequence; on any failure it moves one
// byte, so decoding resumes at the next byte. Leads C0, C1 and F5 to FF are rejected outright.
std::optional<char32_t> decode_utf8(std::string_view utf8, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(utf8[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t extra = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    extra = 1;
    cp = c & 0x1F;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    extra = 2;
    cp = c & 0x0F;
    min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    extra = 3;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    ++i;
    return std::nullopt;
  }
  // Fails when fewer than `extra` bytes follow the lead: with size 5, i 3 and extra 2, only one
  // byte follows and 2 <= 2 rejects it.
  if (utf8.size() - i <= extra) {
    ++i;
    return std::nullopt;
  }
  for (std::size_t k = 1; k <= extra; ++k) {
    const unsigned char t = byte(i + k);
    if ((t & 0xC0) != 0x80) {
      ++i;
      return std::nullopt;
    }
    cp = (cp << 6) | (t & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), surrogates (ED A0 80 gives
  // 0xD800) and values above U+10FFFF.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return std::nullopt;
  }
  i += extra + 1;
  return cp;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (!decode_utf8(bytes, i)) return false;
  }
  return true;
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool is_valid_utf16(std::u16string_view units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

std::u16string utf8_to_utf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    // Each rejected byte becomes its own U+FFFD.
    const char32_t cp = decode_utf8(utf8, i).value_or(U'\uFFFD');
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::u16string utf16le_units(std::span<const std::uint8_t> bytes) {
  // An odd trailing byte is dropped.
  std::u16string units(bytes.size() / 2, u'\0');
  for (std::size_t k = 0; k < units.size(); ++k) {
    units[k] = static_cast<char16_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8));
  }
  return units;
}

std::vector<std::uint8_t> utf16le_bytes(std::u16string_view units) {
  std::vector<std::uint8_t> out;
  out.reserve(units.size() * 2);
  for (char16_t u : units) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t at = i;
    if (decode_utf8(bytes, i)) {
      out.append(bytes.substr(at, i - at));
    } else {
      // One replacement per rejected byte, so C3 followed by A gives U+FFFD then A.
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

}  // namespace quelto::base
