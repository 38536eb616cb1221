#pragma once
// The T1 and Q5 key listener: one thread, "quelto-t1-input", with a message-only window
// registered for raw consumer-control and keyboard input. It turns the connected remote's
// reports into button edges for the button-event listeners, turns a T1's search key (its
// voice key) into a voice toggle for the link worker, and stamps the message time of the
// reports from which Windows derives virtual keys, so the key gate can tell those keys from
// the same keys typed on a keyboard. A Q5 is served the same way, except that its search
// key only stamps and its edges stay with the Q5 takeover while one runs.
//
// Also the process-wide values these remotes' key road shares (listener, consumer-mapping
// worker, Q5 takeover): each has one writer side, any thread may read.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/thread.h"
#include "quelto-model/remote_button.h"
#include "quelto-windows/ble/worker_message.h"
#include "winport/world.h"

namespace quelto::windows {

inline constexpr std::string_view kT1ListenerNotReadyText = "T1 按键监听未就绪";
inline constexpr std::string_view kT1WindowClassUnavailableText = "T1 window class unavailable";
inline constexpr std::string_view kT1WindowClassName = "QueltoT1Input";

// Virtual keys of this key road.
inline constexpr std::uint16_t kVkBrowserBack = 0xA6;
inline constexpr std::uint16_t kVkBrowserSearch = 0xAA;
inline constexpr std::uint16_t kVkBrowserHome = 0xAC;
inline constexpr std::uint16_t kVkVolumeMute = 0xAD;
inline constexpr std::uint16_t kVkVolumeDown = 0xAE;
inline constexpr std::uint16_t kVkVolumeUp = 0xAF;

// How long a key-gate filter waits for the listener's stamp of the same key.
inline constexpr std::uint64_t kT1AttributionWaitMs = 60;

struct T1KeyState {
  // A listener is ready (from its ready point to its stop).
  std::atomic<bool> listener_active{false};
  // The running listener serves a Q5.
  std::atomic<bool> q5_listener_mode{false};
  // Message time + 1 of the last search-key report; 0 = none.
  std::atomic<std::uint64_t> search_key_stamp{0};
  // Bumped at every listener start and stop.
  std::atomic<std::uint64_t> search_generation{0};
  // Per virtual key: message time + 1 of the last consumer report Windows turns into it.
  std::array<std::atomic<std::uint64_t>, 256> consumer_key_stamps{};
  // Search-key decisions, never reset.
  std::atomic<std::uint64_t> suppressed_total{0};
  std::atomic<std::uint64_t> passed_total{0};
  std::atomic<std::uint64_t> injected_total{0};
  // The consumer-mapping worker runs; its generation (bumped at every start and stop).
  std::atomic<bool> consumer_mapping_active{false};
  std::atomic<std::uint64_t> consumer_mapping_generation{0};
  // A Q5 takeover is being started or runs.
  std::atomic<bool> q5_takeover_running{false};
};

// The one instance, never destroyed.
T1KeyState& t1_key_state();
// Everything back to its start. Tests only; no listener or worker may run.
void reset_t1_key_state_for_tests();

// One button edge.
struct ButtonEdge {
  bool pressed = false;
  model::RemoteButton button = model::RemoteButton::back;

  friend bool operator==(const ButtonEdge&, const ButtonEdge&) = default;
};
using ButtonEdges = std::vector<ButtonEdge>;

// The button of a consumer usage (none for the search key, all-released and the rest).
std::optional<model::RemoteButton> t1_consumer_usage_button(std::uint16_t usage);
// The virtual key Windows derives from a consumer usage that the listener stamps for the
// consumer-key filter (not the search key); none for the others.
std::optional<std::uint16_t> t1_consumer_usage_virtual_key(std::uint16_t usage);
// The button of a keyboard-collection virtual key.
std::optional<model::RemoteButton> t1_keyboard_button(std::uint16_t virtual_key);

// The buttons a listener holds: keyboard keys, and the one consumer button.
struct T1HeldButtons {
  std::set<model::RemoteButton> keys;
  std::optional<model::RemoteButton> consumer;
};
// The edges of one consumer report: a new button releases the held one first; a usage
// without a button releases it.
ButtonEdges consumer_usage_edges(T1HeldButtons& held, std::uint16_t usage);
// The edges of one keyboard packet: a make of a held key (auto-repeat) and a break of a key
// not held give none.
ButtonEdges t1_key_edges(T1HeldButtons& held, std::uint16_t virtual_key, bool make);
// Releases of every held key (ascending), then of the consumer button; empties `held`.
ButtonEdges release_all_t1_buttons(T1HeldButtons& held);

// Logs each edge ("remote_feedback button=.. pressed=.. source=native|q5_helper") and calls
// every button-event listener with it, outside the list's lock.
void notify_button_edges(const ButtonEdges& edges);

struct T1ListenerOptions {
  winport::World* world = nullptr;  // null: the process-wide world
  base::Clock* clock = nullptr;     // its ready wait; null: the process-wide clock
};

// What a stop and the listener thread share: the stop request, and the listener's window,
// to which the stop posts WM_CLOSE so the thread's message wait ends at once.
struct T1ListenerControl {
  std::atomic<bool> stop{false};
  std::atomic<winport::WindowHandle> window{0};
  winport::World* world = nullptr;

  void request_stop();
};

// The running listener. Dropping it stops the thread and joins it.
class T1InputListener {
 public:
  T1InputListener(std::shared_ptr<T1ListenerControl> control, base::JoinHandle thread);
  T1InputListener(T1InputListener&&) noexcept = default;
  T1InputListener& operator=(T1InputListener&&) noexcept;
  T1InputListener(const T1InputListener&) = delete;
  T1InputListener& operator=(const T1InputListener&) = delete;
  ~T1InputListener();

 private:
  void stop_and_join();

  std::shared_ptr<T1ListenerControl> control_;
  base::JoinHandle thread_;
};

// Starts the listener for the remote at `address` (48-bit) on link `link_id`, waiting up to
// 5 s for it to be ready; kT1ListenerNotReadyText when it is not (the thread stopped and
// joined first), or the system's text when the thread cannot be created.
base::Expected<T1InputListener, std::string> start_t1_input_listener(std::uint64_t address, std::uint64_t link_id,
                                                                     WorkerSender voice_requests, bool q5_mode,
                                                                     T1ListenerOptions options = {});

// The key gate's second filter: true swallows the key event. Only VK_BROWSER_SEARCH of a
// T1 is ever swallowed, exactly when the listener stamped a report at the same message
// time; a release follows its press's decision.
bool t1_search_key_filter(std::uint32_t virtual_key, bool pressed, bool injected, std::uint32_t time);

}  // namespace quelto::windows
