#pragma once
// Hexadecimal digits as the port and its text forms use them: parsing accepts either letter
// case, formatting writes a fixed case chosen by the caller.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quelto::base {

enum class HexCase : std::uint8_t { lower, upper };

// 0..15 for 0-9, a-f and A-F; -1 for any other character.
int hex_digit_value(char c);

// Whether `c` is one of 0-9, a-f and A-F.
bool is_hex_digit(char c);

// The digit of `value` (0..15) in the given case.
char hex_digit(unsigned value, HexCase letter_case = HexCase::lower);

// The bytes of an even number of hex digits, two per byte, high half first; nullopt on an
// odd count or any other character. Empty text gives no bytes.
std::optional<std::vector<std::uint8_t>> parse_hex_bytes(std::string_view text);

// One or more hex digits (no prefix, no sign) as an unsigned value; nullopt when the text
// is empty, holds another character or its value does not fit 32 bits. Leading zeros are
// allowed beyond eight digits.
std::optional<std::uint32_t> parse_hex_u32(std::string_view digits);

// A code written as "0x" or "0X" and then hex digits, as parse_hex_u32 reads them (the form
// HRESULTs are written in, "0x80004005").
std::optional<std::uint32_t> parse_hex_code(std::string_view text);

// Two digits per byte, high half first; no prefix, no separator.
std::string format_hex_bytes(std::span<const std::uint8_t> bytes, HexCase letter_case = HexCase::lower);

// The low `digits` hex digits of `value`, most significant first, zero-filled.
std::string format_hex(std::uint64_t value, std::size_t digits, HexCase letter_case = HexCase::lower);

}  // namespace quelto::base
