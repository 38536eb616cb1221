#pragma once
// A callback that one side installs for another: the first value stays for the life of the
// process. Set once, never freed, read without a lock (trivially destructible, so a late
// worker or hook still finds it at exit).

#include <atomic>
#include <utility>

namespace quelto::windows {

template <class F>
class WriteOnce {
 public:
  // Stores `f` when nothing is stored yet; false (`f` dropped) otherwise.
  bool set(F f) {
    auto* fresh = new F(std::move(f));
    F* expected = nullptr;
    if (cell_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
    delete fresh;  // released unused
    return false;
  }
  // The stored value, or null when none is stored or it is empty.
  const F* get() const {
    const F* f = cell_.load(std::memory_order_acquire);
    return f != nullptr && *f ? f : nullptr;
  }
  // Tests only: nothing may read the cell meanwhile.
  void reset() { delete cell_.exchange(nullptr); }

 private:
  std::atomic<F*> cell_{nullptr};
};

}  // namespace quelto::windows
