#include "quelto-windows/input/ime.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <utility>

#include "base/channel.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/thread.h"
#include "quelto-windows/link/link_log.h"
#include "winport/ime.h"
#include "winport/process_handle.h"
#include "winport/runtime.h"
#include "winport/window_query.h"

namespace quelto::windows {

namespace {

using namespace std::chrono_literals;

// How long a caller waits for a TSF worker, and how long a switch is given to settle.
constexpr base::Clock::Duration kWorkerWait = 500ms;
constexpr base::Clock::Duration kSwitchSettle = 50ms;
// QueryFullProcessImageNameW's buffer for the foreground check, in UTF-16 units.
constexpr std::uint32_t kForegroundImageCapacity = 512;

std::atomic<winport::WindowHandle> g_capture_window{0};

// "HRESULT(0x80010106)": an HRESULT alone, as the error texts write it.
std::string hresult_text(winport::HResult hr) { return "HRESULT(" + winport::hresult_hex(hr) + ")"; }

bool is_wetype_profile(const winport::TfInputProcessorProfile& p) {
  return p.clsid == WETYPE_CLSID && p.guid_profile == WETYPE_PROFILE_GUID;
}

// Leaves the apartment when the worker's step ends, after the TSF objects declared below
// it are released.
class ApartmentScope {
 public:
  ApartmentScope() = default;
  ApartmentScope(const ApartmentScope&) = delete;
  ApartmentScope& operator=(const ApartmentScope&) = delete;
  ~ApartmentScope() { winport::co_uninitialize(); }
};

base::Expected<void, std::string> enter_single_threaded_apartment(winport::World& world) {
  auto com = winport::co_initialize_ex(winport::kCoInitApartmentThreaded, world);
  if (!com) return base::fail("CoInitializeEx(STA) 失败：" + hresult_text(com.error().hresult));
  return {};
}

base::Expected<winport::TfInputProcessorProfileMgr, std::string> create_profile_manager(winport::World& world) {
  auto mgr = winport::TfInputProcessorProfileMgr::create(world);
  if (!mgr) return base::fail("创建 TSF 配置管理器失败：" + mgr.error().text());
  return std::move(*mgr);
}

winport::WinResult<void> activate_for_session(const winport::TfInputProcessorProfileMgr& mgr, const winport::Guid& clsid,
                                              const winport::Guid& profile) {
  return mgr.activate_profile(winport::kTfProfileTypeInputProcessor, winport::kLangIdChinesePrc, clsid, profile, 0,
                              winport::kTfIppmfForSession);
}

// The process id of the foreground window's thread's process; 0 when it cannot be read.
winport::ProcessId window_process_id(winport::World& world, winport::WindowHandle window) {
  auto owner = winport::get_window_thread_process_id(window, world);
  return owner ? owner->process_id : 0;
}

// Whether the foreground application can be seen: a foreground window whose process can be
// opened for limited queries and whose image path can be read.
bool foreground_observed(winport::World& world) {
  const winport::WindowHandle foreground = world.foreground();
  if (foreground == 0) return false;
  auto process = winport::open_process(winport::kProcessQueryLimitedInformation, false,
                                       window_process_id(world, foreground), world);
  if (!process) return false;
  return process->query_full_process_image_name(winport::kProcessNameWin32, kForegroundImageCapacity).has_value();
}

// Runs `step` on a detached thread named `name` and waits at most 500 ms for its result.
// nullopt: the wait ran out or the worker ended without a result. A worker that answers
// late finds the channel closed and its result is dropped.
template <class T, class Step>
base::Expected<std::optional<T>, base::Error> run_worker(std::string name, base::Clock& clock, Step step) {
  auto [sender, receiver] = base::channel<T>(clock, 1);
  auto thread = base::spawn_named(std::move(name), [sender = std::move(sender), step = std::move(step)]() mutable {
    (void)sender.send(step());
  });
  if (!thread) return base::fail(std::move(thread).error());
  thread->detach();
  auto received = receiver.recv_until(clock.now() + kWorkerWait);
  if (!received) return std::optional<T>();
  return std::optional<T>(std::move(*received));
}

}  // namespace

std::string_view ime_activation_outcome_word(ImeActivationOutcome outcome) {
  switch (outcome) {
    case ImeActivationOutcome::already_active: return "already_active";
    case ImeActivationOutcome::switched: return "switched";
    case ImeActivationOutcome::skipped_self_foreground: return "skipped_self_foreground";
  }
  return "switched";
}

winport::World& ImeEnv::world_ref() const { return world != nullptr ? *world : winport::world(); }
base::Clock& ImeEnv::clock_ref() const { return clock != nullptr ? *clock : base::default_clock(); }

void set_ime_capture_window(winport::WindowHandle handle) { g_capture_window.store(handle); }

winport::WindowHandle ime_capture_window() { return g_capture_window.load(); }

base::Expected<bool, std::string> switch_to_wetype_profile(const ImeEnv& env) {
  winport::World& world = env.world_ref();
  if (auto entered = enter_single_threaded_apartment(world); !entered) return base::fail(std::move(entered).error());
  ApartmentScope apartment;
  auto mgr = create_profile_manager(world);
  if (!mgr) return base::fail(std::move(mgr).error());

  // A failed query is no error: the activation is tried all the same.
  auto active = mgr->get_active_profile(winport::kGuidTfcatTipKeyboard);
  const bool ok = active.has_value();
  const bool active_is_wetype = ok && is_wetype_profile(*active);
  const bool active_profile_present = ok && active->clsid != winport::Guid{};
  link_log_line(std::string("ime_query ok=") + base::bool_text(ok) + " active_is_wetype=" +
                base::bool_text(active_is_wetype) + " active_profile_present=" + base::bool_text(active_profile_present));
  if (active_is_wetype) return false;

  if (auto activated = activate_for_session(*mgr, WETYPE_CLSID, WETYPE_PROFILE_GUID); !activated) {
    return base::fail("激活微信输入法会话失败：" + activated.error().text());
  }
  env.clock_ref().sleep_for(kSwitchSettle);
  return true;
}

base::Expected<std::string, std::string> cycle_through_temporary_profile(const ImeEnv& env) {
  winport::World& world = env.world_ref();
  if (auto entered = enter_single_threaded_apartment(world); !entered) return base::fail(std::move(entered).error());
  ApartmentScope apartment;
  auto mgr = create_profile_manager(world);
  if (!mgr) return base::fail(std::move(mgr).error());
  auto list = mgr->enum_profiles(winport::kLangIdChinesePrc);
  if (!list) return base::fail("枚举输入法配置失败：" + list.error().text());

  // The first enabled Chinese text service that is not WeType, in enumeration order. A
  // failed fetch ends the search like an empty batch.
  constexpr std::uint32_t kBatch = 16;
  std::optional<winport::TfInputProcessorProfile> temporary;
  while (!temporary) {
    auto batch = list->next(kBatch);
    if (!batch) break;
    for (const winport::TfInputProcessorProfile& p : *batch) {
      if (p.profile_type == winport::kTfProfileTypeInputProcessor && p.clsid != WETYPE_CLSID &&
          (p.flags & winport::kTfIppFlagEnabled) != 0) {
        temporary = p;
        break;
      }
    }
    if (batch->size() < kBatch) break;
  }
  if (!temporary) return base::fail(std::string("无可用作切换的其他输入法配置"));

  if (auto switched = activate_for_session(*mgr, temporary->clsid, temporary->guid_profile); !switched) {
    return base::fail("切换到临时输入法失败：" + switched.error().text());
  }
  env.clock_ref().sleep_for(kSwitchSettle);
  if (auto back = activate_for_session(*mgr, WETYPE_CLSID, WETYPE_PROFILE_GUID); !back) {
    return base::fail("切回微信输入法失败：" + back.error().text());
  }
  const auto& b = temporary->clsid.bytes;
  const std::uint32_t data1 = static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
                              static_cast<std::uint32_t>(b[2]) << 8 | static_cast<std::uint32_t>(b[3]);
  return "switched via clsid=" + base::format_hex(data1, 8, base::HexCase::upper) + " and back to WeType";
}

base::Expected<ImeActivationOutcome, std::string> activate_wechat_ime(const ImeEnv& env) {
  winport::World& world = env.world_ref();
  base::Clock& clock = env.clock_ref();
  const base::Clock::Instant start = clock.now();

  // The program's own windows take no dictation, except the capture window, where the user
  // types to the assistant.
  const winport::WindowHandle foreground = world.foreground();
  const winport::WindowHandle capture = ime_capture_window();
  if (foreground != 0 && (capture == 0 || foreground != capture)) {
    const winport::ProcessId pid = window_process_id(world, foreground);
    if (pid != 0 && pid == winport::current_process_id()) {
      link_log_line(
          "ime_activation outcome=skipped_self_foreground elapsed_ms=0 foreground_observed=true error_domain=none "
          "error_code=foreground_is_self retryable=false");
      return ImeActivationOutcome::skipped_self_foreground;
    }
  }

  using WorkerResult = base::Expected<bool, std::string>;
  auto worker = run_worker<WorkerResult>("quelto-ime-activate", clock, [env] { return switch_to_wetype_profile(env); });
  if (!worker) return base::fail("创建激活线程失败：" + base::os_error_message(worker.error()));

  base::Expected<ImeActivationOutcome, std::string> result = base::fail(std::string("激活微信输入法超时（500ms）"));
  if (*worker) {
    if (**worker) {
      result = ***worker ? ImeActivationOutcome::switched : ImeActivationOutcome::already_active;
    } else {
      result = base::fail((*worker)->error());
    }
  }

  const std::int64_t elapsed_ms = base::ms_since(clock, start);
  const bool observed = foreground_observed(world);
  std::string line = "ime_activation outcome=";
  line += result ? ime_activation_outcome_word(*result) : std::string_view("failed");
  line += " elapsed_ms=" + std::to_string(elapsed_ms);
  line += std::string(" foreground_observed=") + base::bool_text(observed);
  line += result ? " error_domain=none error_code=none retryable=false"
                 : " error_domain=tsf error_code=activation_failed retryable=true";
  link_log_line(std::move(line));
  return result;
}

base::Expected<std::string, std::string> start_ime_cycle(const ImeEnv& env) {
  using WorkerResult = base::Expected<std::string, std::string>;
  auto worker =
      run_worker<WorkerResult>("quelto-ime-cycle", env.clock_ref(), [env] { return cycle_through_temporary_profile(env); });
  if (!worker) return base::fail("创建切换线程失败：" + base::os_error_message(worker.error()));
  if (!*worker) return base::fail(std::string("切换输入法配置超时（500ms）"));
  return std::move(**worker);
}

}  // namespace quelto::windows
