#pragma once
// Runs an action when the scope ends, on every way out (a return, an exception), unless it
// was released first: for a flag or a hand-made lock that must not stay set when the code
// that holds it throws.

#include <type_traits>
#include <utility>

namespace quelto::base {

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F fn) noexcept(std::is_nothrow_move_constructible_v<F>) : fn_(std::move(fn)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) fn_();
  }

  // The action will not run: whatever it released is now someone else's.
  void release() noexcept { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

}  // namespace quelto::base
