// Power notifications, the power-throttling opt-out and the per-thread runtime
// initialisation of the port over the simulated world.

#include "winport/sim/sim_core.h"
#include "winport/power.h"
#include "winport/runtime.h"
#include "winport/sim/sim_world.h"
#include "winport/win32_errors.h"

namespace quelto::winport {

namespace {

// An injected failure of the Win32 kind passes its code through. Any other kind is reported as
// invalid parameter.
std::uint32_t win32_failure(const SimFailure& f) {
  return f.kind == FailureKind::win32 ? static_cast<std::uint32_t>(f.code) : kErrorInvalidParameter;
}

// Successful RoInitialize / CoInitializeEx calls not yet undone on this thread, and the
// apartment they gave it.
thread_local int t_initialisations = 0;
// Both are thread_local, so each thread counts its own initialisations. The apartment stays set
// until ro_uninitialize brings that count back to zero.
thread_local Apartment t_apartment = Apartment::none;

// RoInitialize and CoInitializeEx both land here. The first success on a thread returns S_OK and
// fixes the apartment. A later call for the same apartment returns S_FALSE but still adds to the
// count, so each call needs its own uninitialize. A call for another apartment while the count is
// above zero fails with RPC_E_CHANGED_MODE and leaves the count alone. For example,
// CoInitializeEx(multithreaded) then RoInitialize gives S_OK, then S_FALSE, and a count of 2.
WinResult<HResult> enter_apartment(detail::SimCore& core, Apartment kind) {
  if (t_initialisations > 0 && t_apartment != kind) return base::fail(core.error(kRpcEChangedMode));
  t_apartment = kind;
  return t_initialisations++ == 0 ? kSOk : kSFalse;
}

}  // namespace

// The fault hook runs before the argument checks, so an injected failure wins over a bad flag or
// an empty callback. Only callback-style registration is accepted. Handles come from a counter
// read and bumped under the core lock, so two registrations never share one. The callback is kept
// behind a shared_ptr.
base::Expected<PowerNotificationHandle, std::uint32_t> power_register_suspend_resume_notification(
    std::uint32_t flags, PowerBroadcastCallback callback, World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("PowerRegisterSuspendResumeNotification", -1)) return base::fail(win32_failure(*f));
  if (flags != kDeviceNotifyCallback || !callback) return base::fail(kErrorInvalidParameter);
  std::lock_guard g(core->m);
  const PowerNotificationHandle handle = core->next_power_handle++;
  core->power_registrations.emplace(handle,
                                    detail::PowerRegistration{std::make_shared<PowerBroadcastCallback>(std::move(callback))});
  return handle;
}

// An unknown or already removed handle gives ERROR_INVALID_HANDLE. On any thread but the event
// thread, the call then waits until no delivery to this handle is in flight.
std::uint32_t power_unregister_suspend_resume_notification(PowerNotificationHandle handle, World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("PowerUnregisterSuspendResumeNotification", -1)) return win32_failure(*f);
  // This is declared before the lock, so the callback object is destroyed only after the lock has
  // been released.
  std::shared_ptr<PowerBroadcastCallback> dead;
  std::unique_lock lock(core->m);
  auto it = core->power_registrations.find(handle);
  if (it == core->power_registrations.end()) return kErrorInvalidHandle;
  dead = std::move(it->second.callback);
  core->power_registrations.erase(it);
  // A callback in flight finishes before the registration is gone, unless this is it.
  if (!core->on_event_thread()) {
    // The predicate also ends the wait once the core has shut down, so a stopped world never
    // leaves the caller blocked here.
    core->power_cv.wait(lock, [&] { return !core->power_in_flight.contains(handle) || core->shut_down; });
  }
  lock.unlock();
  return 0;
}

// After the fault hook and the version check, the whole state is stored under the core lock. None
// of its other fields are checked.
base::Expected<void, std::uint32_t> set_process_power_throttling(const ProcessPowerThrottlingState& state, World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("SetProcessInformation", -1)) return base::fail(win32_failure(*f));
  if (state.version != kProcessPowerThrottlingCurrentVersion) return base::fail(kErrorInvalidParameter);
  std::lock_guard g(core->m);
  core->power_throttling = state;
  return {};
}

WinResult<HResult> ro_initialize_multithreaded(World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("RoInitialize", -1)) return base::fail(core->to_win_error(*f));
  // RoInitialize here always asks for the multithreaded apartment.
  return enter_apartment(*core, Apartment::multithreaded);
}

// An uninitialize with nothing to undo is ignored, so the count never goes below zero. The
// apartment is cleared only when the last call is undone. No world is involved and no fault hook
// runs.
void ro_uninitialize() {
  if (t_initialisations > 0 && --t_initialisations == 0) t_apartment = Apartment::none;
}

WinResult<HResult> co_initialize_ex(std::uint32_t flags, World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("CoInitializeEx", -1)) return base::fail(core->to_win_error(*f));
  // COINIT_DISABLE_OLE1DDE and COINIT_SPEED_OVER_MEMORY change nothing here.
  if ((flags & ~(kCoInitApartmentThreaded | 0x4u | 0x8u)) != 0) return base::fail(core->error(kEInvalidArg));
  // Without the apartment-threaded bit the thread joins the multithreaded apartment, the same one
  // RoInitialize gives. Mixing the two calls on such a thread therefore just nests.
  return enter_apartment(*core, (flags & kCoInitApartmentThreaded) != 0 ? Apartment::single_threaded
                                                                         : Apartment::multithreaded);
}

// One counter serves both kinds, so either uninitialize undoes one call of either kind.
void co_uninitialize() { ro_uninitialize(); }

// Reads only the calling thread's counter; another thread's state cannot be seen from here.
int runtime_initialisations_on_this_thread() { return t_initialisations; }

Apartment apartment_of_this_thread() { return t_apartment; }

}  // namespace quelto::winport
