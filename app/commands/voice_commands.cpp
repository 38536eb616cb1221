/*
 * Registers the voice commands: the voice-hold hotkey, the T1 voice switch and four local-voice
 * commands. The hotkey and T1 handlers reach the platform and settings store through VoiceDeps,
 * which turns a missing dependency into an error text. The local-voice handlers capture nothing
 * and wrap voice module calls in local_voice_result. Setting the hotkey logs a requested line and
 * then a completed line with the elapsed time. It hands the write-then-apply step to
 * save_and_apply_voice_hold_hotkey, which one process-wide mutex serialises.
 */
#include "app/commands/voice_commands.h"

#include <mutex>
#include <utility>

#include "app/settings/side_files.h"
#include "app/voice/local_voice.h"
#include "base/json/record.h"

namespace quelto::app::commands {

namespace model = quelto::model;

namespace {

// Handlers share one const copy of this wrapper. It gives error-returning lookups, a clock
// fallback, and a log that does nothing when no sink is set.
struct VoiceDeps {
  VoiceCommandDeps d;

  base::Expected<std::shared_ptr<PlatformBackend>, std::string> platform() const {
    return require_ready(d.platform);
  }
  base::Expected<settings::SettingsStore, std::string> store() const {
    return require_ready(d.settings_store);
  }
  base::Clock& clock() const { return d.clock != nullptr ? *d.clock : base::default_clock(); }
  void log(std::string line) const {
    if (d.log) d.log(std::move(line));
  }
};

std::mutex& hotkey_save_lock() {
  static std::mutex* m = new std::mutex;  // never destroyed: a save may outlive exit
  return *m;
}

// Describes a chord only by whether it is present and how many keys it has, never by the keys
// themselves. For example, a two-key chord gives "enabled=true key_count=2", and none gives
// "enabled=false key_count=0".
std::string chord_fields(const std::optional<model::KeyChord>& chord) {
  return std::string("enabled=") + (chord ? "true" : "false") +
         " key_count=" + std::to_string(chord ? chord->keys.size() : 0);
}

// Turns a local voice result into a JSON body, or into a failure carrying its error.
BodyResult local_voice_result(const voice::VoiceResult<voice::LocalVoiceStatus>& status) {
  if (!status) return base::fail(status.error());
  return json_result(*status);
}

}  // namespace

base::Expected<void, std::string> save_and_apply_voice_hold_hotkey(PlatformBackend& platform,
                                                                   const settings::SettingsStore& store,
                                                                   const std::optional<model::KeyChord>& chord) {
  // The lock is held across both the write and the hand-over. Two concurrent saves therefore
  // cannot leave the file holding one chord while the platform holds the other.
  std::lock_guard serialised(hotkey_save_lock());
  auto saved = settings::save_voice_hold_hotkey(store, chord);
  // Returning here, before the platform is touched, is what leaves its current chord in force
  // after a failed save.
  if (!saved) return base::fail(std::move(saved).error());
  platform.set_voice_hold_hotkey_value(std::move(*saved));
  return {};
}

void register_voice_commands(CommandRegistry& registry, VoiceCommandDeps deps) {
  auto shared = std::make_shared<const VoiceDeps>(VoiceDeps{std::move(deps)});

  registry.add_call("get_voice_hold_hotkey", [shared](const CommandCall&) -> BodyResult {
    auto platform = shared->platform();
    if (!platform) return base::fail(std::move(platform).error());
    const auto chord = (*platform)->voice_hold_hotkey();
    shared->log("shortcut_settings feature=voice_hold action=load phase=completed terminal_result=passed " +
                chord_fields(chord));
    return json_result(chord);
  });

  registry.add_typed<std::optional<model::KeyChord>>(
      "set_voice_hold_hotkey", [shared](const CommandCall&, std::optional<model::KeyChord> chord) -> BodyResult {
        base::Clock& clock = shared->clock();
        const auto start = clock.now();
        const std::string fields = chord_fields(chord);
        shared->log("shortcut_settings feature=voice_hold action=save phase=requested " + fields);
        // Both lookups run before either is checked. When both are missing, the platform's error
        // is the one returned.
        base::Expected<void, std::string> outcome;
        auto platform = shared->platform();
        auto store = shared->store();
        if (!platform) {
          outcome = base::fail(std::move(platform).error());
        } else if (!store) {
          outcome = base::fail(std::move(store).error());
        } else {
          outcome = save_and_apply_voice_hold_hotkey(**platform, *store, chord);
        }
        // The elapsed time covers the lookups and the save, and it is added to whichever completed
        // line is logged.
        const std::string elapsed = " elapsed_ms=" + std::to_string(base::ms_since(clock, start));
        if (!outcome) {
          // The error fields on this line are fixed text; the actual error goes only to the
          // caller.
          shared->log("shortcut_settings feature=voice_hold action=save phase=completed terminal_result=failed " +
                      fields +
                      " error_domain=settings error_code=save_failed reason=validation_or_persistence_failed "
                      "retryable=true" +
                      elapsed);
          return base::fail(std::move(outcome).error());
        }
        shared->log("shortcut_settings feature=voice_hold action=save phase=completed terminal_result=passed " +
                    fields + elapsed);
        return null_result();
      });

  registry.add_typed<bool>("set_t1_voice", [shared](const CommandCall&, bool start) -> BodyResult {
    auto platform = shared->platform();
    if (!platform) return base::fail(std::move(platform).error());
    auto switched = (*platform)->set_t1_voice_active(start);
    // A failed switch reports its error's display text.
    if (!switched) return base::fail(switched.error().display_text());
    return null_result();
  });

  // These four handlers depend on nothing registered here; each result or error passes straight
  // through local_voice_result.
  registry.add_call("get_local_voice_status",
                    [](const CommandCall&) -> BodyResult { return local_voice_result(voice::read_local_voice_status()); });
  registry.add_call("refresh_local_microphones", [](const CommandCall&) -> BodyResult {
    return local_voice_result(voice::local_voice_control(voice::RefreshRequest{}));
  });
  registry.add_call("stop_local_voice", [](const CommandCall&) -> BodyResult {
    return local_voice_result(voice::local_voice_control(voice::StopRequest{}));
  });
  registry.add_typed<voice::LocalVoiceConfig>("configure_local_voice",
                                              [](const CommandCall&, voice::LocalVoiceConfig config) -> BodyResult {
                                                return local_voice_result(voice::local_voice_control(
                                                    voice::ConfigureRequest{std::move(config)}));
                                              });
}

}  // namespace quelto::app::commands
