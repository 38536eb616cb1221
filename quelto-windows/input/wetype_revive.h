#pragma once
// WeType readiness: holding WeType's dictation hotkey only produces text when WeType really
// starts listening, and WeType sometimes stops reacting to its hotkey. The voice start finds
// out in two independent ways whether it reacted: the capture probe (does a WeType process
// hold an active audio session on an active capture endpoint now) and the microphone
// consent store (what Windows recorded of WeType's microphone use). It waits for the probe
// after pressing the chord, and arms the delayed reaction check, which revives WeType with
// the input-method cycle when it did not react.
//
// None of this fails for the caller: every outcome is a value.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "quelto-windows/ble/connection_session.h"
#include "quelto-windows/ble/worker_message.h"
#include "quelto-windows/input/ime.h"
#include "quelto-windows/input/wetype_observation.h"
#include "winport/registry.h"
#include "winport/world.h"

namespace quelto::windows {

enum class WetypeCaptureProbe : std::uint8_t { inactive = 0, active = 1, unknown = 2 };
enum class VoicePrefixResult : std::uint8_t { ready = 0, timeout = 1, unavailable = 2 };

// "ready", "timeout", "unavailable".
std::string_view voice_prefix_result_word(VoicePrefixResult result);

// The consent store's key of desktop programs' microphone use (under HKEY_CURRENT_USER).
inline constexpr std::string_view kMicrophoneNonPackagedKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone\\NonPackaged";

// Where the checks look and how time passes for them; null members: the process-wide
// world, registry and clock.
struct WetypeEnv {
  winport::World* world = nullptr;
  winport::Registry* registry = nullptr;
  base::Clock* clock = nullptr;

  winport::World& world_ref() const;
  winport::Registry& registry_ref() const;
  base::Clock& clock_ref() const;
  ImeEnv ime() const { return ImeEnv{world, clock}; }
};

// Whether a process's image file name (ASCII-lower-cased) is WeType's: exactly
// "wetype.exe", or "wetype_" ... ".exe".
bool is_wetype_process_name(std::string_view lower_file_name);

// Whether a WeType process holds an active session on an active capture endpoint. Enters
// (and leaves) a multithreaded apartment on the calling thread; a thread that has a
// single-threaded one gets unknown.
WetypeCaptureProbe probe_wetype_capture_session(const WetypeEnv& env = {});

// After the dictation chord went down: probes every 20 ms until WeType captures or one
// second has passed (the wait ends at the first probe after the mark), then logs the
// "voice_prefix consumer=wetype" line.
VoicePrefixResult wait_wetype_voice_prefix(const WetypeEnv& env = {});

// The capture probe and the consent store's history of WeType's microphone use together;
// logs the "wetype_observation" line.
WetypeMicObservation read_wetype_microphone_consent(const WetypeEnv& env = {});

// RegQueryValueExW into an 8-byte buffer: the value when it is a REG_QWORD of exactly 8
// bytes; nothing when it is missing, of another type or size, or cannot be read.
std::optional<std::uint64_t> read_registry_qword(winport::Registry& registry, const winport::RegistryKey& key,
                                                 std::string_view name);

// What the reaction check of one armed attempt works with.
struct WetypeCheckArgs {
  WorkerSender worker;                                      // for the ChordRetry it may send
  std::shared_ptr<ConnectionSession> session;               // the voice session's state
  std::uint32_t attempt = 0;
  std::uint64_t epoch = 0;                                  // the voice session's
  std::shared_ptr<std::atomic<std::uint64_t>> current_epoch;  // the epoch of the current session
  WetypeMicObservation baseline;
  WetypeEnv env;
};

// The body of "quelto-wetype-check" is the link's run_wetype_check (ble/wetype_check.h);
// tests may put another in its place (null restores it).
using WetypeReactionCheck = std::function<void(WetypeCheckArgs)>;
void set_wetype_reaction_check(WetypeReactionCheck check);

// Logs the "wetype_check armed" line and starts the detached thread "quelto-wetype-check"
// running the reaction check; returns at once. A thread that cannot be started means no
// check, silently.
void start_wetype_check(WorkerSender worker, std::shared_ptr<ConnectionSession> session, std::uint32_t attempt,
                        std::uint64_t epoch, std::shared_ptr<std::atomic<std::uint64_t>> current_epoch,
                        WetypeMicObservation baseline, const WetypeEnv& env = {});

}  // namespace quelto::windows
