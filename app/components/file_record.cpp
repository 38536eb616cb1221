#include "app/components/file_record.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/hex.h"

namespace quelto::app::components {

std::optional<std::string_view> recorded_file_sha256(std::string_view component, std::string_view relative,
                                                     std::span<const RecordedFile> records) {
  for (const RecordedFile& r : records) {
    if (r.component == component && r.relative == relative) return r.sha256;
  }
  return std::nullopt;
}

base::Expected<std::string, std::string> file_sha256(const std::filesystem::path& path) {
  if (sodium_init() < 0) return base::fail(std::string("libsodium could not be initialised"));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return base::fail(std::string(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return base::fail(std::string(std::strerror(error)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::fail(std::string("not a regular file"));
  }
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::array<unsigned char, 64 * 1024> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return base::fail(std::string(std::strerror(error)));
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(n));
  }
  ::close(fd);
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  return base::format_hex_bytes(digest);
}

base::Expected<bool, std::string> file_matches_record(std::string_view component, std::string_view relative,
                                                      const ComponentPaths& paths,
                                                      std::span<const RecordedFile> records) {
  std::optional<std::string_view> recorded = recorded_file_sha256(component, relative, records);
  if (!recorded) {
    return base::fail("no digest is recorded for " + std::string(component) + "/" + std::string(relative));
  }
  auto actual = file_sha256(resolve_component_file(component, relative, paths));
  return actual && *actual == *recorded;
}

}  // namespace quelto::app::components
