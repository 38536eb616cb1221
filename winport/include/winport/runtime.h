#pragma once
// Per-thread initialisation of the Windows Runtime and COM (RoInitialize, CoInitializeEx).
// Only the multithreaded apartment exists here. Calls of the other families work on a
// thread that never initialised, as they do in Windows' implicit multithreaded apartment;
// initialising is counted per thread so that every success is paired with one
// uninitialise, as on Windows.

#include <cstdint>

#include "winport/win_error.h"

namespace quelto::winport {

class World;
World& world();

// RoInitialize(RO_INIT_MULTITHREADED): S_OK when this call initialised the thread,
// S_FALSE when it already was; a failure carries the HRESULT and the system's text.
WinResult<HResult> ro_initialize_multithreaded(World& w = world());
// RoUninitialize: undoes one successful RoInitialize of this thread (nothing when none is
// outstanding).
void ro_uninitialize();

inline constexpr std::uint32_t kCoInitMultithreaded = 0x0;

// CoInitializeEx(nullptr, flags). Only the multithreaded apartment is there: any other
// apartment flag fails with RPC_E_CHANGED_MODE on a thread already in it, else with
// E_INVALIDARG.
WinResult<HResult> co_initialize_ex(std::uint32_t flags, World& w = world());
void co_uninitialize();

// Undoes one successful RoInitialize of this thread on every path out of a scope: call
// initialised() once RoInitialize succeeded.
class RuntimeScope {
 public:
  RuntimeScope() = default;
  RuntimeScope(const RuntimeScope&) = delete;
  RuntimeScope& operator=(const RuntimeScope&) = delete;
  ~RuntimeScope() {
    if (initialised_) ro_uninitialize();
  }
  void initialised() { initialised_ = true; }

 private:
  bool initialised_ = false;
};

// How many successful initialisations (of either kind) this thread has outstanding.
int runtime_initialisations_on_this_thread();

}  // namespace quelto::winport
