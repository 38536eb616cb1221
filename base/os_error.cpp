/*
 * Turns errno values into the Windows conditions callers decide on, pairs them with the system's
 * text, and formats them for messages; hresult_from_win32 gives the signed HRESULT form in which
 * some failures print.
 */
#include "base/os_error.h"

#include <cerrno>
#include <cstring>

namespace quelto::base {

std::uint32_t win32_error_from_errno(int err) {
  switch (err) {
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
      return kErrorAccessDenied;
    case EBUSY:
    case ETXTBSY:
      return kErrorSharingViolation;
    case EEXIST:
      return kErrorAlreadyExists;
    case ENOSPC:
    case EDQUOT:
      return kErrorDiskFull;
    default:
      // Any other errno keeps its number under bit 29, so EXDEV becomes 0x20000012.
      return kApplicationErrorBit | static_cast<std::uint32_t>(err);
  }
}

std::string os_error_text(int err) {
  // strerror_r (GNU form) is safe from any thread; strerror is not.
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  return text != nullptr ? std::string(text) : std::string();
}

Error os_error_from_errno(int err) { return Error{win32_error_from_errno(err), os_error_text(err)}; }

std::string os_error_message(const Error& error) {
  return error.message + " (os error " + std::to_string(error.code) + ")";
}

std::int32_t hresult_from_win32(std::uint32_t code) {
  const auto as_signed = static_cast<std::int32_t>(code);
  if (as_signed <= 0) return as_signed;
  // Only the low 16 bits survive: 5 becomes 0x80070005, printed -2147024891, and 0x20000012
  // becomes 0x80070012, dropping bit 29.
  return static_cast<std::int32_t>((code & 0xFFFFu) | 0x80070000u);
}

}  // namespace quelto::base
