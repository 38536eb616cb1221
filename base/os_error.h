#pragma once
// OS failures in the terms the program's logic is written in: the Windows error condition.
// errno values map onto the few conditions the behaviour depends on; every other errno is
// moved into the application-defined range (bit 29 set) so it can never be mistaken for a
// Windows code that some caller acts on. Code decides on these conditions, never on text.

#include <cstdint>
#include <string>

#include "base/result.h"

namespace quelto::base {

inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidData = 13;
inline constexpr std::uint32_t kErrorSharingViolation = 32;
inline constexpr std::uint32_t kErrorDiskFull = 112;
inline constexpr std::uint32_t kErrorAlreadyExists = 183;

// Marks a code as application-defined (Windows' "customer" bit).
inline constexpr std::uint32_t kApplicationErrorBit = 0x20000000;

// The Windows condition for an errno value.
std::uint32_t win32_error_from_errno(int err);

// The system's text for an errno value (strerror's).
std::string os_error_text(int err);

// {condition, text} for an errno value.
Error os_error_from_errno(int err);

// The form in which callers embed an OS failure in a message: "<text> (os error <code>)",
// e.g. "Permission denied (os error 5)".
std::string os_error_message(const Error& error);

// HRESULT_FROM_WIN32 as Windows defines it: a code that is zero or negative as a signed
// 32-bit value stays; any other becomes (code & 0xFFFF) | 0x80070000. Signed, as it prints.
std::int32_t hresult_from_win32(std::uint32_t code);

}  // namespace quelto::base
