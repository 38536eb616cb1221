#pragma once
// Environment variables set or unset for a test's span; each is put back as it was when the
// guard first touched it.

#include <map>
#include <optional>
#include <string>

namespace quelto::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, const std::string& value) { set(name, value); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

  void set(const std::string& name, const std::string& value);
  // A null value unsets the variable (for tables of cases where some are unset).
  void set(const std::string& name, const char* value);
  void unset(const std::string& name);

 private:
  void save(const std::string& name);

  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace quelto::testing
