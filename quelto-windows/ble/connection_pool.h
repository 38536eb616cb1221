#pragma once
// The connection pool: the platform's BLE sessions. It owns the primary worker, started with
// the pool and kept as long as it lives, and in multi-remote mode up to four pooled remotes,
// each with its own worker, one of them selected. It decides which session serves a
// connect, turns sessions into snapshots, answers whether a remote of a model is connected,
// wakes every session and ends them all at exit.
//
// This edition runs in single-remote mode only: the user's switch refuses to turn
// multi-remote mode on. The multi-remote rules apply whenever the mode flag is set, which
// only set_pool_multi_mode_for_tests does.
//
// One mutex serialises every pool decision. No worker is asked anything, and no worker
// handle is released (a release joins the thread), while it is held: requests and reply
// waits come after the decision, so the pool may change in between. Lock order: the pool,
// then a session's record, then the phase registry.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "quelto-model/link_state.h"
#include "quelto-windows/ble/ble_worker.h"
#include "quelto-windows/ble/ble_worker_thread.h"
#include "quelto-windows/platform/components.h"
#include "quelto-windows/platform/windows_platform.h"

namespace quelto::windows {

// How long a connect, restore or disconnect waits for the worker's reply.
inline constexpr std::chrono::seconds kPoolRequestReplyTimeout{30};
inline constexpr std::size_t kMaxPooledRemotes = 4;

inline constexpr std::string_view kMultiRemoteInternalOnlyText = "多连接测试仅供内部版本使用";
inline constexpr std::string_view kMultiRemoteLimitText = "多连接测试最多同时连接四只遥控器";
inline constexpr std::string_view kReleaseVoiceKeyFirstText = "请先松开语音键再切换多连接";
inline constexpr std::string_view kDisconnectOthersFirstText = "请先断开其他遥控器，再关闭多连接测试";

// The snapshot of one session: the record's fields, the battery level only in the phases
// that show one, and whether the handle holds a power registration (read while the record's
// mutex is held).
model::ConnectionSnapshot connection_session_snapshot(const BleWorkerHandle& handle);

// The pool snapshot as compact JSON text, written member by member in the records' order;
// "null" when a text in it is not valid UTF-8.
std::string pool_snapshot_json_text(const model::MultiRemoteSnapshot& snapshot);

class BleConnectionPool final : public ConnectionPool {
 public:
  // Starts one worker with the pool's shared handles; called for the primary session at
  // construction and for every further pooled remote.
  using WorkerStarter = std::function<std::shared_ptr<BleWorkerHandle>()>;

  // Starts the primary worker. `clock` times the reply waits and the shutdown deadline.
  BleConnectionPool(WorkerStarter start_worker, base::Clock& clock);
  BleConnectionPool(const BleConnectionPool&) = delete;
  BleConnectionPool& operator=(const BleConnectionPool&) = delete;
  // Releases the primary worker's handle first, then the pooled ones.
  ~BleConnectionPool() override;

  // --- ConnectionPool ---
  model::ConnectionSnapshot active_connection() const override;
  model::MultiRemoteSnapshot pool_snapshot() const override;
  std::string pool_snapshot_json() const override;
  bool multi_remote_enabled() const override;
  PlatformResult<model::ConnectionSnapshot> connect(std::string device_id) override;
  PlatformResult<model::ConnectionSnapshot> restore_saved(std::string device_id) override;
  PlatformResult<model::ConnectionSnapshot> disconnect_all() override;
  PlatformResult<model::ConnectionSnapshot> disconnect_device(std::string device_id) override;
  PlatformResult<void> set_multi_connection(bool enabled) override;
  bool model_connected(model::RemoteModel model) const override;
  PlatformResult<void> set_t1_voice_active(bool active) override;
  void wake_all() override;
  PlatformResult<void> shutdown(std::chrono::nanoseconds budget) override;
  void release_at_exit() override;

  // --- The pool's own operations ---
  // Single-remote mode: the primary session serves every id. Multi-remote mode: an id that
  // is pooled already is selected and its snapshot returned at once; a new one is pooled
  // (on the primary session when that serves none, else on a new worker) and selected
  // before its request is sent, and stays pooled when the request fails.
  PlatformResult<model::ConnectionSnapshot> pool_connect(std::string device_id, bool restore);
  // The session of the selected remote when it is still pooled, else the primary one.
  std::shared_ptr<BleWorkerHandle> active_session() const;
  // The primary session first, then every other pooled one in pool order.
  std::vector<std::shared_ptr<BleWorkerHandle>> sessions() const;
  std::optional<std::string> primary_device() const;
  std::optional<std::string> selected_device() const;

  // Switches the pool's mode without the user switch's checks: enabling pools the primary
  // session's remote and selects it; disabling is refused while remotes are pooled. Hands
  // the mode to the process-wide multi-remote switch. Tests only: nothing in this edition
  // may turn multi-remote mode on.
  PlatformResult<void> set_pool_multi_mode_for_tests(bool enabled);

 private:
  using SessionMap = std::map<std::string, std::shared_ptr<BleWorkerHandle>, std::less<>>;

  PlatformResult<void> set_pool_multi_mode(bool enabled);
  std::shared_ptr<BleWorkerHandle> active_session_locked() const;
  std::vector<std::shared_ptr<BleWorkerHandle>> sessions_locked() const;

  PlatformResult<model::ConnectionSnapshot> session_connect(BleWorkerHandle& handle, std::string device_id);
  PlatformResult<model::ConnectionSnapshot> session_restore(BleWorkerHandle& handle, std::string device_id);
  PlatformResult<model::ConnectionSnapshot> session_disconnect(BleWorkerHandle& handle);

  const WorkerStarter start_worker_;
  base::Clock& clock_;
  std::shared_ptr<BleWorkerHandle> primary_;

  mutable std::mutex state_;
  std::optional<std::string> primary_device_;
  std::optional<std::string> selected_device_;
  SessionMap sessions_;
  bool multi_remote_enabled_ = false;
};

// The pool as the platform creates it: every worker gets the platform's audio worker,
// voice usage counters, voice-hold chord cell and the SendInput backend's chord injection
// (when the backend offers one); `env` says where the workers run.
std::shared_ptr<BleConnectionPool> create_connection_pool(const PoolStart& start, BleWorkerEnv env = {});

}  // namespace quelto::windows
