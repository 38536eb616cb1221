#pragma once
// A process-wide value written once: the first set stays, later ones are ignored, and
// readers see nothing until it is set. Safe against concurrent first use.

#include <mutex>
#include <optional>
#include <utility>

namespace quelto::app {

template <class T>
class SetOnce {
 public:
  // False (and `value` dropped) when a value was set before.
  bool set(T value) {
    std::lock_guard lock(m_);
    if (value_) return false;
    value_ = std::move(value);
    return true;
  }

  std::optional<T> get() const {
    std::lock_guard lock(m_);
    return value_;
  }

 private:
  mutable std::mutex m_;
  std::optional<T> value_;
};

}  // namespace quelto::app
