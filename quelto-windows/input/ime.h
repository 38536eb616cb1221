#pragma once
// Input-method switching: WeType's dictation hotkey reaches WeType only while WeType is the
// active input method of the foreground application, so a voice press makes it the active
// keyboard profile through TSF just before it holds the hotkey. The input-method cycle
// (another Chinese text service for a moment, then WeType again) is how the reaction check
// wakes a WeType that stopped reacting to its hotkey.
//
// TSF work never runs on the caller's thread: each operation starts a short-lived thread
// with its own single-threaded apartment and waits at most 500 ms for it; a worker that
// takes longer finishes on its own and its result is dropped.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "winport/guid.h"
#include "winport/world.h"

namespace quelto::windows {

// WeType's text service and its Chinese (PRC) language profile. A profile is WeType's when
// both match; its language is not compared.
inline constexpr winport::Guid WETYPE_CLSID =
    winport::Guid::from_fields(0x86598FB9, 0x66A2, 0x463E, 0xB9C2AEB906D477ADull);
inline constexpr winport::Guid WETYPE_PROFILE_GUID =
    winport::Guid::from_fields(0x607FDF85, 0xFCC8, 0x4DBD, 0xA36541296F980C9Cull);

enum class ImeActivationOutcome : std::uint8_t {
  already_active = 0,           // WeType was the active keyboard profile
  switched = 1,                 // WeType's profile was activated for the session
  skipped_self_foreground = 2,  // the foreground window is this program's (not the capture window)
};

// "already_active", "switched", "skipped_self_foreground".
std::string_view ime_activation_outcome_word(ImeActivationOutcome outcome);

// Where the operations act and how time passes for them; null members: the process-wide
// world and clock.
struct ImeEnv {
  winport::World* world = nullptr;
  base::Clock* clock = nullptr;

  winport::World& world_ref() const;
  base::Clock& clock_ref() const;
};

// Makes WeType the active keyboard profile of the session unless the foreground window is
// this program's own. Blocks for at most about 500 ms. Writes one "ime_activation" line
// on every path except a worker thread that cannot be started.
base::Expected<ImeActivationOutcome, std::string> activate_wechat_ime(const ImeEnv& env = {});

// Switches to another enabled Chinese text service and back to WeType. Blocks for at most
// about 500 ms; logs nothing (the success or error text is for the caller's log).
base::Expected<std::string, std::string> start_ime_cycle(const ImeEnv& env = {});

// The capture window, in which the user types to the assistant: activation treats it as a
// foreign window. Set once by the shell when it creates the window; callable from any
// thread.
void set_ime_capture_window(winport::WindowHandle handle);
winport::WindowHandle ime_capture_window();

// The workers' steps, each on its own thread ("quelto-ime-activate", "quelto-ime-cycle"),
// exposed for tests. switch_to_wetype_profile answers true when it switched, false when
// WeType was already active.
base::Expected<bool, std::string> switch_to_wetype_profile(const ImeEnv& env = {});
base::Expected<std::string, std::string> cycle_through_temporary_profile(const ImeEnv& env = {});

}  // namespace quelto::windows
