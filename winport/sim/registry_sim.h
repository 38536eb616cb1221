#pragma once
// The registry from outside the program: what tests and the control ops read, write and
// make fail. Key paths are full: "HKEY_CURRENT_USER\\Software\\..." ("HKCU\\..." also). None
// of these calls is affected by injected failures.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "winport/registry.h"

namespace quelto::winport {

class RegistrySim {
 public:
  explicit RegistrySim(Registry& registry) : registry_(registry) {}

  // The value, nullopt when it (or its key) does not exist; the error when the store
  // cannot be read or the path names no known root.
  base::Expected<std::optional<RegistryValue>, std::uint32_t> read(std::string_view key_path,
                                                                   std::string_view name) const {
    return registry_.read(key_path, name);
  }
  // Creates or replaces the value, creating its key.
  std::uint32_t write(std::string_view key_path, std::string_view name, RegistryValue value) {
    return registry_.write(key_path, name, std::move(value));
  }
  // Removes the value; success also when there was none.
  std::uint32_t erase(std::string_view key_path, std::string_view name) { return registry_.erase(key_path, name); }

  // Makes the next `times` calls of `op` fail with `code` (nullopt: every call until
  // cleared); with `key_path` (a full path), only the calls on that key. One failure per
  // call kind: a later one replaces it. An injected failure changes nothing.
  void inject_failure(RegistryOp op, std::uint32_t code, std::optional<int> times = std::nullopt,
                      std::string key_path = {}) {
    registry_.inject_failure(op, code, times, std::move(key_path));
  }
  void clear_failures() { registry_.clear_failures(); }

 private:
  Registry& registry_;
};

}  // namespace quelto::winport
