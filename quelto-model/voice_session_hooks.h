#pragma once
// The two hooks the remote link calls around every remote voice session. The application
// installs them at start-up; the link lives below the application, so the slots live here.
//
// Start hook: asked when a voice session begins; the link presses the dictation chord only
// when it answers true (and behaves as if it did while none is installed). End hook: told
// when the session ends; nothing happens while none is installed. Installing replaces the
// earlier hook. Hooks run on the link's session worker and must be callable from any thread.

#include <functional>
#include <memory>

namespace quelto::model {

using VoiceSessionStartHook = std::function<bool()>;
using VoiceSessionEndHook = std::function<void()>;

void register_connection_listener(std::shared_ptr<const VoiceSessionStartHook> hook);
void register_audio_listener(std::shared_ptr<const VoiceSessionEndHook> hook);

// The installed hooks (null when none), taken under the slot's lock and called outside it.
std::shared_ptr<const VoiceSessionStartHook> connection_listener();
std::shared_ptr<const VoiceSessionEndHook> audio_listener();

// What the link does at a session's start and end: runs the hook, or the default without one.
bool run_voice_session_start_hook();
void run_voice_session_end_hook();

}  // namespace quelto::model
