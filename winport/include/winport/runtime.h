#pragma once
// Per-thread initialisation of the Windows Runtime and COM (RoInitialize, CoInitializeEx).
// A thread joins the multithreaded apartment or enters a single-threaded one of its own;
// once it has one, asking for the other kind fails with RPC_E_CHANGED_MODE until every
// successful initialisation has been undone. Calls of the other families work on a thread
// that never initialised, as they do in Windows' implicit multithreaded apartment;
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
inline constexpr std::uint32_t kCoInitApartmentThreaded = 0x2;

// CoInitializeEx(nullptr, flags): COINIT_MULTITHREADED or COINIT_APARTMENTTHREADED. S_OK
// when this call gave the thread its apartment, S_FALSE when the thread already had one of
// that kind; RPC_E_CHANGED_MODE when it has the other kind.
WinResult<HResult> co_initialize_ex(std::uint32_t flags, World& w = world());
void co_uninitialize();

// The calling thread's apartment, as its outstanding initialisations made it.
enum class Apartment { none, multithreaded, single_threaded };
Apartment apartment_of_this_thread();

// CO_E_NOTINITIALIZED: a COM object that needs an apartment, asked for on a thread without.
inline constexpr HResult kCoENotInitialized = hresult(0x800401F0);
// RPC_E_WRONG_THREAD: an object of a single-threaded apartment called from another thread.
inline constexpr HResult kRpcEWrongThread = hresult(0x8001010E);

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
