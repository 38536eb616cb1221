#pragma once
// The error of the fixed runtime transaction and its checks: an I/O-style error, a kind and
// a message that is its display text. Refusals carry a fixed Chinese message and mostly the
// kind invalid data; operating-system failures pass through with their own condition and
// "<text> (os error N)". The kind is read off the error's condition code.

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace quelto::app::components {

using RuntimeError = base::Error;
template <class T>
using RuntimeResult = base::Result<T>;

enum class RuntimeErrorKind { invalid_data, would_block, permission_denied, not_found, already_exists, other };

// WSAEWOULDBLOCK: the condition of a refusal that defers (another maintenance, a busy
// interpreter).
inline constexpr std::uint32_t kErrorWouldBlock = 10035;

// The condition code for `kind` (other: 0).
std::uint32_t runtime_error_code(RuntimeErrorKind kind);
RuntimeErrorKind runtime_error_kind(const RuntimeError& error);

// A refusal of the given kind with the program's own message.
RuntimeError runtime_error(RuntimeErrorKind kind, std::string_view message);
// A refusal of kind invalid data, the usual one.
RuntimeError invalid_data(std::string_view message);
base::Unexpected<RuntimeError> fail_invalid_data(std::string_view message);
// An OS failure (errno `err`) as it passes through: its condition, "<text> (os error N)".
RuntimeError runtime_os_error(int err);
// A Win32 failure code (from winport) as it passes through, in the same form.
RuntimeError runtime_win32_error(std::uint32_t code);

}  // namespace quelto::app::components
