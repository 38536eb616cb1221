/*
 * Tells whether WeType is using the microphone from two sources. One is a Core Audio walk of the
 * active capture endpoints, looking for an active session owned by a WeType process. The other is
 * the current user's microphone consent-store entries whose names contain "wetype".
 * read_wetype_microphone_consent combines them into a WetypeMicObservation: a live capture session
 * wins, and an unreadable probe leaves the state unknown. wait_wetype_voice_prefix polls the probe
 * until it turns active, becomes unreadable or a second passes, and start_wetype_check runs a
 * reaction check on a detached thread, using the function installed through
 * set_wetype_reaction_check when there is one.
 */
#include "quelto-windows/input/wetype_revive.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "base/ascii.h"
#include "base/log.h"
#include "base/thread.h"
#include "base/unicode.h"
#include "quelto-windows/ble/wetype_check.h"
#include "quelto-windows/link/link_log.h"
#include "winport/audio.h"
#include "winport/process_handle.h"
#include "winport/runtime.h"
#include "winport/win32_errors.h"

namespace quelto::windows {

namespace {

using namespace std::chrono_literals;

// Total time the voice prefix wait keeps polling; with a 20 ms pause between probes, that is at
// most about 50 probes.
constexpr base::Clock::Duration kPrefixWait = 1s;
constexpr base::Clock::Duration kPrefixPoll = 20ms;
// QueryFullProcessImageNameW's buffer for a session's process, in UTF-16 units.
constexpr std::uint32_t kSessionImageCapacity = 32768;
// RegEnumKeyExW's buffer for a consent-store entry's name, in UTF-16 units.
constexpr std::size_t kSubkeyNameCapacity = 260;

// Leaves the multithreaded apartment the probe entered, after the objects declared below it
// are released.
class MultithreadedScope {
 public:
  MultithreadedScope() = default;
  MultithreadedScope(const MultithreadedScope&) = delete;
  MultithreadedScope& operator=(const MultithreadedScope&) = delete;
  // Pairs only with a successful co_initialize_ex, because the probe returns before constructing
  // the scope when entering the apartment fails.
  ~MultithreadedScope() { winport::co_uninitialize(); }
};

// The lower-cased file name of a process image path: the text after its last '\'.
std::string image_file_name(std::u16string_view path) {
  // ASCII-only lower-casing and only '\' as separator: "C:\Apps\WeType_x64.exe" becomes
  // "wetype_x64.exe".
  std::string text = base::ascii_to_lower(base::utf16_to_utf8(path));
  const std::size_t slash = text.rfind('\\');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

// Any other reported state counts as unreadable and makes the walk uncertain.
bool is_defined_state(winport::AudioSessionState state) {
  return state == winport::AudioSessionState::inactive || state == winport::AudioSessionState::active ||
         state == winport::AudioSessionState::expired;
}

// Whether a WeType process holds an active session among the sessions of one endpoint;
// `uncertain` is set when something on the way cannot be read.
bool endpoint_has_wetype_session(const winport::MMDevice& device, winport::World& world, bool& uncertain) {
  auto manager = device.activate_session_manager();
  // A failure in the endpoint's manager, enumerator, count, a session, its state, its control or
  // its process id abandons the rest of this endpoint's sessions and marks the result uncertain.
  if (!manager) return uncertain = true, false;
  auto sessions = manager->get_session_enumerator();
  if (!sessions) return uncertain = true, false;
  auto count = sessions->get_count();
  if (!count) return uncertain = true, false;
  for (std::int32_t i = 0; i < *count; ++i) {
    auto session = sessions->get_session(i);
    if (!session) return uncertain = true, false;
    auto state = session->get_state();
    if (!state || !is_defined_state(*state)) return uncertain = true, false;
    // Only active sessions can show WeType capturing.
    if (*state != winport::AudioSessionState::active) continue;
    auto control2 = session->query_session_control2();
    if (!control2) return uncertain = true, false;
    auto pid = control2->get_process_id();
    if (!pid) return uncertain = true, false;
    // Process id 0 names no process to open, so the session is skipped without adding doubt.
    if (*pid == 0) continue;
    auto process = winport::open_process(winport::kProcessQueryLimitedInformation, false, *pid, world);
    // A process that cannot be opened or named only adds uncertainty, and the walk moves on, since
    // a later session may still belong to WeType.
    if (!process) {
      uncertain = true;
      continue;
    }
    auto image = process->query_full_process_image_name(winport::kProcessNameWin32, kSessionImageCapacity);
    if (!image) {
      uncertain = true;
      continue;
    }
    // A match returns at once, whatever uncertainty was recorded earlier.
    if (is_wetype_process_name(image_file_name(*image))) return true;
  }
  return false;
}

std::string_view probe_word(WetypeCaptureProbe probe) {
  switch (probe) {
    case WetypeCaptureProbe::inactive: return "inactive";
    case WetypeCaptureProbe::active: return "active";
    case WetypeCaptureProbe::unknown: return "unknown";
  }
  return "unknown";
}

// What the consent store says of WeType's entries.
struct ConsentHistory {
  bool known = false;
  bool active = false;
  std::uint64_t last_used_start = 0;
  std::uint64_t entry_count = 0;
};

ConsentHistory read_consent_history(winport::Registry& registry) {
  ConsentHistory history;
  auto key = registry.open_key(winport::RegistryRoot::current_user, kMicrophoneNonPackagedKey, winport::kKeyRead);
  // Without the consent-store key, the history stays unknown.
  if (!key) return history;
  bool incomplete = false;
  bool in_use = false;
  std::uint32_t end = winport::kErrorSuccess;
  // Enumeration runs until enum_key fails; the error code then tells whether the list ended or
  // broke.
  for (std::uint32_t index = 0;; ++index) {
    auto name = registry.enum_key(*key, index, kSubkeyNameCapacity);
    if (!name) {
      end = name.error();
      break;
    }
    // Case-insensitive substring test on the subkey name.
    if (base::ascii_to_lower(*name).find("wetype") == std::string::npos) continue;
    auto entry = registry.open_key(winport::RegistryRoot::current_user,
                                   std::string(kMicrophoneNonPackagedKey) + "\\" + *name, winport::kKeyRead);
    if (!entry) {
      incomplete = true;
      continue;
    }
    const auto start = read_registry_qword(registry, *entry, "LastUsedTimeStart");
    const auto stop = read_registry_qword(registry, *entry, "LastUsedTimeStop");
    entry->close();
    // An entry missing either time, or holding a value that is not an 8-byte qword, makes the
    // history incomplete instead of being silently skipped.
    if (!start || !stop) {
      incomplete = true;
      continue;
    }
    ++history.entry_count;
    history.last_used_start = std::max(history.last_used_start, *start);
    // A start with no stop means that entry's latest use has not ended.
    if (*stop == 0 && *start != 0) in_use = true;
  }
  key->close();
  // Known only when the list ended normally, at least one WeType entry was read and none failed:
  // two entries read and a third unopenable leaves known false, even though entry_count is 2.
  history.known = end == winport::kErrorNoMoreItems && history.entry_count > 0 && !incomplete;
  history.active = history.known && in_use;
  return history;
}

// A reaction check that replaces the link's own (tests); null: run_wetype_check. Trivially destructible,
// so a check thread that outlives main() still finds the slot.
constinit std::mutex g_check_mutex;
constinit WetypeReactionCheck* g_check = nullptr;

// The function is copied under the mutex and run outside it, so a long check never blocks
// set_wetype_reaction_check and a replacement cannot destroy the copy that is running.
void run_installed_check(WetypeCheckArgs args) {
  WetypeReactionCheck check;
  {
    std::lock_guard lock(g_check_mutex);
    if (g_check != nullptr) check = *g_check;
  }
  if (!check) {
    run_wetype_check(std::move(args));
    return;
  }
  check(std::move(args));
}

}  // namespace

std::string_view voice_prefix_result_word(VoicePrefixResult result) {
  switch (result) {
    case VoicePrefixResult::ready: return "ready";
    case VoicePrefixResult::timeout: return "timeout";
    case VoicePrefixResult::unavailable: return "unavailable";
  }
  return "unavailable";
}

// Each of these falls back to the process-wide object when its pointer is null.
winport::World& WetypeEnv::world_ref() const { return world != nullptr ? *world : winport::world(); }
winport::Registry& WetypeEnv::registry_ref() const { return registry != nullptr ? *registry : winport::registry(); }
base::Clock& WetypeEnv::clock_ref() const { return clock != nullptr ? *clock : base::default_clock(); }

bool is_wetype_process_name(std::string_view name) {
  // Expects an already lower-cased name; "wetype_.exe", with nothing between prefix and suffix,
  // also matches.
  if (name == "wetype.exe") return true;
  constexpr std::string_view kPrefix = "wetype_";
  constexpr std::string_view kSuffix = ".exe";
  return name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) && name.ends_with(kSuffix);
}

WetypeCaptureProbe probe_wetype_capture_session(const WetypeEnv& env) {
  winport::World& world = env.world_ref();
  if (!winport::co_initialize_ex(winport::kCoInitMultithreaded, world)) return WetypeCaptureProbe::unknown;
  MultithreadedScope apartment;
  auto enumerator = winport::MMDeviceEnumerator::create(world);
  if (!enumerator) return WetypeCaptureProbe::unknown;
  auto endpoints = enumerator->enum_audio_endpoints(winport::DataFlow::capture, winport::device_state::active);
  if (!endpoints) return WetypeCaptureProbe::unknown;
  auto count = endpoints->get_count();
  if (!count) return WetypeCaptureProbe::unknown;
  bool uncertain = false;
  // An endpoint that cannot be fetched adds uncertainty, and the walk goes on to the others.
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto device = endpoints->item(i);
    if (!device) {
      uncertain = true;
      continue;
    }
    if (endpoint_has_wetype_session(*device, world, uncertain)) return WetypeCaptureProbe::active;
  }
  // Inactive only when every endpoint and session was read; any gap makes the answer unknown.
  return uncertain ? WetypeCaptureProbe::unknown : WetypeCaptureProbe::inactive;
}

VoicePrefixResult wait_wetype_voice_prefix(const WetypeEnv& env) {
  base::Clock& clock = env.clock_ref();
  const base::Clock::Instant start = clock.now();
  // The first probe runs before any time check, so even a slow probe gives one reading.
  WetypeCaptureProbe probe = probe_wetype_capture_session(env);
  std::optional<VoicePrefixResult> result;
  // Only inactive keeps polling: active ends as ready and unknown as unavailable, and inactive on
  // every poll until 1 s has passed ends as timeout.
  while (probe == WetypeCaptureProbe::inactive) {
    if (clock.now() - start >= kPrefixWait) {
      result = VoicePrefixResult::timeout;
      break;
    }
    clock.sleep_for(kPrefixPoll);
    probe = probe_wetype_capture_session(env);
  }
  if (!result) result = probe == WetypeCaptureProbe::active ? VoicePrefixResult::ready : VoicePrefixResult::unavailable;
  link_log_line("voice_prefix consumer=wetype result=" + std::string(voice_prefix_result_word(*result)) +
                " elapsed_ms=" + std::to_string(base::ms_since(clock, start)) + " packets=queued");
  return *result;
}

std::optional<std::uint64_t> read_registry_qword(winport::Registry& registry, const winport::RegistryKey& key,
                                                 std::string_view name) {
  auto value = registry.query_value(key, name, 8);
  if (!value || value->type != winport::RegistryType::qword || value->data.size() != 8) return std::nullopt;
  std::uint64_t out = 0;
  // Little-endian decode, byte 7 most significant: bytes 10 20 00 00 00 00 00 00 give 0x2010.
  for (std::size_t i = 8; i-- > 0;) out = out << 8 | value->data[i];
  return out;
}

WetypeMicObservation read_wetype_microphone_consent(const WetypeEnv& env) {
  const WetypeCaptureProbe capture = probe_wetype_capture_session(env);
  const ConsentHistory history = read_consent_history(env.registry_ref());
  link_log_line("wetype_observation capture=" + std::string(probe_word(capture)) +
                " history_active=" + base::bool_text(history.active));

  WetypeMicObservation out;
  switch (capture) {
    case WetypeCaptureProbe::unknown:
      break;
    // A live session means active even when the history is unknown, in which case both numbers
    // stay 0.
    case WetypeCaptureProbe::active:
      out.state = MicUseState::active;
      if (history.known) {
        out.last_used_start = history.last_used_start;
        out.entry_count = history.entry_count;
      }
      break;
    case WetypeCaptureProbe::inactive:
      // Without a known history an inactive probe cannot be confirmed, so the state stays unknown.
      if (history.known) {
        out.state = history.active ? MicUseState::active : MicUseState::inactive;
        out.last_used_start = history.last_used_start;
        out.entry_count = history.entry_count;
      }
      break;
  }
  return out;
}

void set_wetype_reaction_check(WetypeReactionCheck check) {
  // An empty function installs null, which brings back run_wetype_check.
  std::unique_ptr<WetypeReactionCheck> installed = check ? std::make_unique<WetypeReactionCheck>(std::move(check)) : nullptr;
  std::unique_ptr<WetypeReactionCheck> replaced;
  {
    // Check threads copy the function under the lock, so the one replaced can go.
    std::lock_guard lock(g_check_mutex);
    // The previous function moves into `replaced` and is deleted when this function returns, after
    // the mutex has been released.
    replaced.reset(g_check);
    g_check = installed.release();
  }
}

void start_wetype_check(WorkerSender worker, std::shared_ptr<ConnectionSession> session, std::uint32_t attempt,
                        std::uint64_t epoch, std::shared_ptr<std::atomic<std::uint64_t>> current_epoch,
                        WetypeMicObservation baseline, const WetypeEnv& env) {
  link_log_line("wetype_check armed attempt=" + std::to_string(attempt) + " epoch=" + std::to_string(epoch) +
                " baseline_available=" + base::bool_text(baseline.state != MicUseState::unknown));
  WetypeCheckArgs args{std::move(worker), std::move(session), attempt, epoch, std::move(current_epoch), baseline, env};
  auto thread = base::spawn_named("quelto-wetype-check",
                                  [args = std::move(args)]() mutable { run_installed_check(std::move(args)); });
  // Detached, so the caller never waits for the check; when the thread cannot be spawned, no check
  // runs.
  if (thread) thread->detach();
}

}  // namespace quelto::windows
