#include "base/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace quelto::base {
namespace {

TEST(OsError, MapsErrnoToTheWindowsCondition) {
  const struct {
    int err;
    std::uint32_t code;
  } cases[] = {
      {ENOENT, kErrorFileNotFound},       {ENOTDIR, kErrorPathNotFound},     {EACCES, kErrorAccessDenied},
      {EPERM, kErrorAccessDenied},        {EISDIR, kErrorAccessDenied},      {EBUSY, kErrorSharingViolation},
      {ETXTBSY, kErrorSharingViolation},  {EEXIST, kErrorAlreadyExists},     {ENOSPC, kErrorDiskFull},
      {EDQUOT, kErrorDiskFull},
      // Everything else lands in the application-defined range, away from Windows codes.
      {EINTR, 0x20000000u | EINTR},       {ELOOP, 0x20000000u | ELOOP},     {EIO, 0x20000000u | EIO},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(win32_error_from_errno(c.err), c.code) << "errno " << c.err;
    EXPECT_EQ(os_error_from_errno(c.err).code, c.code) << "errno " << c.err;
  }
  // errno 2 and 5 are not themselves the Windows codes 2 and 5 for the same condition.
  EXPECT_EQ(win32_error_from_errno(EIO), 0x20000005u);
}

TEST(OsError, CarriesTheSystemTextAndEmbedsTheCondition) {
  const Error e = os_error_from_errno(EACCES);
  EXPECT_EQ(e.message, std::strerror(EACCES));
  EXPECT_EQ(os_error_message(e), "Permission denied (os error 5)");
  EXPECT_EQ(os_error_message(os_error_from_errno(ELOOP)),
            std::string(std::strerror(ELOOP)) + " (os error " + std::to_string(0x20000000u | ELOOP) + ")");
}

TEST(OsError, HresultFromWin32) {
  const struct {
    std::uint32_t code;
    std::int32_t hresult;
  } cases[] = {
      {0, 0},
      {5, -2147024891},           // 0x80070005
      {32, -2147024864},          // 0x80070020
      {2, -2147024894},           // 0x80070002
      {0x20000004u, -2147024892},  // only the low 16 bits survive
      {0x80004005u, -2147467259},  // already an HRESULT (negative): unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(hresult_from_win32(c.code), c.hresult) << c.code;
}

}  // namespace
}  // namespace quelto::base
