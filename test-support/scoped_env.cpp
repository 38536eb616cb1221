/*
 * Each variable's value is recorded the first time set or unset touches it, and the destructor
 * restores those originals, setting the variable or unsetting it as recorded.
 */
#include "test-support/scoped_env.h"

#include <cstdlib>

namespace quelto::testing {

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  save(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::set(const std::string& name, const char* value) {
  if (value == nullptr) return unset(name);
  set(name, std::string(value));
}

void ScopedEnv::unset(const std::string& name) {
  save(name);
  ::unsetenv(name.c_str());
}

void ScopedEnv::save(const std::string& name) {
  // Only the first touch is kept, so after set("A","1") and then set("A","2") the destructor still
  // restores A as it was before both.
  if (saved_.contains(name)) return;
  const char* value = std::getenv(name.c_str());
  saved_[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace quelto::testing
