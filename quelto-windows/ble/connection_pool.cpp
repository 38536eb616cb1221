/*
 * Implements the BLE connection pool: each connect, restore or disconnect first picks a worker
 * handle under the pool mutex state_, then, with the lock dropped, sends that worker a message
 * carrying a one-slot reply channel and waits up to kPoolRequestReplyTimeout. The pool's fields
 * primary_device_, selected_device_, sessions_ and multi_remote_enabled_ are read or changed only
 * under state_, while snapshots read each session's record under that record's own mutex. Handles
 * removed from the pool are released after state_ is dropped. Shutdown shares one time budget
 * across all sessions in sessions() order.
 */
#include "quelto-windows/ble/connection_pool.h"

#include <utility>

#include "base/json/codec.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "quelto-windows/link/link_log.h"
#include "quelto-windows/link/phase_registry.h"

namespace quelto::windows {
namespace {

using model::ConnectionSnapshot;
using model::PlatformError;

PlatformError protocol(std::string_view text) { return PlatformError::atvv_protocol(std::string(text)); }

// Sends a request carrying a reply sender and waits for the reply. A worker that is gone,
// or that drops the reply sender unanswered, is unavailable.
template <class Reply, class MakeMessage>
base::Expected<Reply, PlatformError> request(BleWorkerHandle& handle, base::Clock& clock, MakeMessage make_message) {
  // A one-slot channel: the worker gets the sender `reply` inside the message and answers through
  // it, while `answer` stays here for the wait.
  auto [reply, answer] = base::channel<Reply>(clock, 1);
  // The deadline is taken before sending, so the time spent handing the message to the worker
  // counts toward the 30 s wait.
  const auto deadline = clock.now() + kPoolRequestReplyTimeout;
  {
    WorkerSender sender = handle.sender();
    // A failed send returns at once as ble_worker_unavailable, with no wait for a reply.
    if (!sender.send(make_message(std::move(reply)))) return base::fail(PlatformError::ble_worker_unavailable());
  }
  auto got = answer.recv_until(deadline);
  // Only a timeout maps to ble_timeout; any other receive error, such as the worker dropping the
  // reply sender unanswered, maps to ble_worker_unavailable.
  if (!got) {
    if (got.error() == base::RecvError::timeout) return base::fail(PlatformError::ble_timeout());
    return base::fail(PlatformError::ble_worker_unavailable());
  }
  return std::move(*got);
}

// A record reply as the caller sees it: the power flag is the handle's, not the record's.
ConnectionSnapshot reply_snapshot(const BleWorkerHandle& handle, const ConnectionSessionRecord& record) {
  return connection_record_snapshot(record, handle.power_notifications_available());
}

}  // namespace

// Holds the session record's mutex only while building the snapshot; per the lock order, a caller
// may hold the pool mutex but must not already hold this record's mutex.
model::ConnectionSnapshot connection_session_snapshot(const BleWorkerHandle& handle) {
  std::lock_guard record_lock(handle.session()->mutex);
  return connection_record_snapshot(handle.session()->record, handle.power_notifications_available());
}

std::string pool_snapshot_json_text(const model::MultiRemoteSnapshot& snapshot) {
  base::json::Writer w;
  w.begin_object();
  w.key("enabled");
  w.boolean(snapshot.enabled);
  w.key("devices");
  w.begin_array();
  for (const auto& device : snapshot.devices) {
    w.begin_object();
    w.key("id");
    w.string(device.id);
    w.key("connection");
    base::json::Codec<model::ConnectionSnapshot>::encode(w, device.connection);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  auto text = std::move(w).finish();
  return text ? std::move(*text) : std::string("null");
}

// primary_ is built by calling start_worker_ after it has been moved in, which relies on
// start_worker_ being declared before primary_, as the header keeps it.
BleConnectionPool::BleConnectionPool(WorkerStarter start_worker, base::Clock& clock)
    : start_worker_(std::move(start_worker)), clock_(clock), primary_(start_worker_()) {}

BleConnectionPool::~BleConnectionPool() {
  // order is taken first so that every handle, primary first, is still held after the pool's own
  // references are dropped; each worker whose last handle is in order is then stopped in that
  // order.
  auto order = sessions_locked();
  primary_.reset();
  sessions_.clear();
  // Each worker stops when its last handle goes: the primary's first.
  for (auto& handle : order) handle.reset();
}

// --- Session requests ---

PlatformResult<ConnectionSnapshot> BleConnectionPool::session_connect(BleWorkerHandle& handle, std::string device_id) {
  // request calls this lambda once and device_id is moved into the message, so device_id must not
  // be used after this call.
  auto reply = request<SessionReply>(handle, clock_, [&](base::Sender<SessionReply> r) {
    return WorkerMessage(ConnectMessage{std::move(device_id), std::move(r)});
  });
  // Two layers of failure: the outer one is the transport (send, timeout, dropped reply), the
  // inner one is the worker's own connect result.
  if (!reply) return base::fail(std::move(reply.error()));
  if (!*reply) return base::fail(std::move(reply->error()));
  return reply_snapshot(handle, **reply);
}

PlatformResult<ConnectionSnapshot> BleConnectionPool::session_restore(BleWorkerHandle& handle, std::string device_id) {
  auto reply = request<ConnectionSessionRecord>(handle, clock_, [&](base::Sender<ConnectionSessionRecord> r) {
    return WorkerMessage(RestoreSavedMessage{std::move(device_id), std::move(r)});
  });
  // A restore reply is a bare record with no error of its own, so only transport failures can be
  // returned.
  if (!reply) return base::fail(std::move(reply.error()));
  return reply_snapshot(handle, *reply);
}

PlatformResult<ConnectionSnapshot> BleConnectionPool::session_disconnect(BleWorkerHandle& handle) {
  auto reply = request<SessionReply>(
      handle, clock_, [](base::Sender<SessionReply> r) { return WorkerMessage(DisconnectMessage{std::move(r)}); });
  if (!reply) return base::fail(std::move(reply.error()));
  if (!*reply) return base::fail(std::move(reply->error()));
  return reply_snapshot(handle, **reply);
}

// --- Which session ---

std::shared_ptr<BleWorkerHandle> BleConnectionPool::active_session_locked() const {
  if (selected_device_) {
    if (auto it = sessions_.find(*selected_device_); it != sessions_.end()) return it->second;
  }
  return primary_;
}

std::shared_ptr<BleWorkerHandle> BleConnectionPool::active_session() const {
  std::lock_guard lock(state_);
  return active_session_locked();
}

std::vector<std::shared_ptr<BleWorkerHandle>> BleConnectionPool::sessions_locked() const {
  // The primary comes first even in single-remote mode, when sessions_ is empty; once pooled it is
  // also in sessions_, and the pointer comparison keeps it from appearing twice, e.g. {"a":
  // primary_, "b": w2} gives [primary_, w2].
  std::vector<std::shared_ptr<BleWorkerHandle>> out{primary_};
  for (const auto& [id, handle] : sessions_) {
    if (handle != primary_) out.push_back(handle);
  }
  return out;
}

std::vector<std::shared_ptr<BleWorkerHandle>> BleConnectionPool::sessions() const {
  std::lock_guard lock(state_);
  return sessions_locked();
}

std::optional<std::string> BleConnectionPool::primary_device() const {
  std::lock_guard lock(state_);
  return primary_device_;
}

std::optional<std::string> BleConnectionPool::selected_device() const {
  std::lock_guard lock(state_);
  return selected_device_;
}

bool BleConnectionPool::multi_remote_enabled() const {
  std::lock_guard lock(state_);
  return multi_remote_enabled_;
}

// --- Snapshots ---

ConnectionSnapshot BleConnectionPool::active_connection() const {
  return connection_session_snapshot(*active_session());
}

model::MultiRemoteSnapshot BleConnectionPool::pool_snapshot() const {
  // Entries are copied out so each record mutex is taken only after state_ is released; in
  // single-remote mode sessions_ is empty and devices stays empty.
  std::vector<std::pair<std::string, std::shared_ptr<BleWorkerHandle>>> pooled;
  model::MultiRemoteSnapshot out;
  {
    std::lock_guard lock(state_);
    out.enabled = multi_remote_enabled_;
    pooled.assign(sessions_.begin(), sessions_.end());
  }
  for (const auto& [id, handle] : pooled) {
    out.devices.push_back(model::PooledRemote{.id = id, .connection = connection_session_snapshot(*handle)});
  }
  return out;
}

std::string BleConnectionPool::pool_snapshot_json() const { return pool_snapshot_json_text(pool_snapshot()); }

bool BleConnectionPool::model_connected(model::RemoteModel model) const {
  // Works on a list copied under the pool lock, so a session pooled or removed meanwhile may be
  // missed or still counted.
  for (const auto& handle : sessions()) {
    const auto s = connection_session_snapshot(*handle);
    if (s.remote_model == model && model::is_connected_phase(s.phase)) return true;
  }
  return false;
}

// --- Connect, restore, disconnect ---

PlatformResult<ConnectionSnapshot> BleConnectionPool::pool_connect(std::string device_id, bool restore) {
  std::shared_ptr<BleWorkerHandle> session;
  {
    std::unique_lock lock(state_);
    if (!multi_remote_enabled_) {
      // Remembered as the primary's device before the request is sent, even if the connect then
      // fails.
      primary_device_ = device_id;
      session = primary_;
    } else if (auto it = sessions_.find(device_id); it != sessions_.end()) {
      // Already pooled: only the selection changes and no request is sent, so the snapshot shows
      // whatever phase the session is in.
      selected_device_ = device_id;
      return connection_session_snapshot(*it->second);
    } else if (sessions_.size() >= kMaxPooledRemotes) {
      return base::fail(protocol(kMultiRemoteLimitText));
    } else {
      if (!primary_device_) {
        primary_device_ = device_id;
        session = primary_;
      } else {
        // Starting a worker does not wait for it to do anything.
        session = start_worker_();
      }
      sessions_.emplace(device_id, session);
      selected_device_ = device_id;
      // Unlocked before logging and sending; in the other branches the lock ends with the block.
      lock.unlock();
      link_log_line("multi_remote action=connect phase=requested");
    }
  }
  // The pool keeps its own copies of the id, so moving it into the request leaves them intact.
  return restore ? session_restore(*session, std::move(device_id)) : session_connect(*session, std::move(device_id));
}

PlatformResult<ConnectionSnapshot> BleConnectionPool::connect(std::string device_id) {
  return pool_connect(std::move(device_id), false);
}

PlatformResult<ConnectionSnapshot> BleConnectionPool::restore_saved(std::string device_id) {
  std::shared_ptr<BleWorkerHandle> session;
  {
    std::lock_guard lock(state_);
    if (!multi_remote_enabled_) {
      primary_device_ = device_id;
      session = primary_;
    }
  }
  // In multi-remote mode session stays null and the restore goes through pool_connect, which pools
  // and selects the id before sending.
  if (!session) return pool_connect(std::move(device_id), true);
  return session_restore(*session, std::move(device_id));
}

PlatformResult<ConnectionSnapshot> BleConnectionPool::disconnect_device(std::string device_id) {
  std::shared_ptr<BleWorkerHandle> session;
  {
    std::lock_guard lock(state_);
    auto it = sessions_.find(device_id);
    // Only pooled ids can be disconnected; in single-remote mode sessions_ is empty, so this
    // always fails there and disconnect_all is the way to end the primary.
    if (it == sessions_.end()) return base::fail(PlatformError::ble_worker_unavailable());
    session = it->second;
  }
  auto reply = session_disconnect(*session);
  // A failed disconnect leaves the entry pooled and selected.
  if (!reply) return reply;

  // The removed entry is released only after the lock is dropped: when it is the worker's
  // last handle, releasing it joins the thread.
  std::shared_ptr<BleWorkerHandle> removed;
  {
    std::lock_guard lock(state_);
    // Looked up again because the pool may have changed while the lock was dropped for the
    // request.
    if (auto it = sessions_.find(device_id); it != sessions_.end()) {
      removed = std::move(it->second);
      sessions_.erase(it);
    }
    if (selected_device_ == device_id) {
      // Selection moves to the lowest remaining id in map order, e.g. removing selected "b" from
      // {"a","b","c"} selects "a".
      selected_device_ = sessions_.empty() ? std::nullopt : std::optional<std::string>(sessions_.begin()->first);
    }
    // Cleared so the next new id in pool_connect is served by the primary session again.
    if (primary_device_ == device_id) primary_device_.reset();
    link_log_line("multi_remote action=disconnect phase=completed");
  }
  removed.reset();
  session.reset();
  return reply;
}

PlatformResult<ConnectionSnapshot> BleConnectionPool::disconnect_all() {
  {
    std::unique_lock lock(state_);
    // With multi-remote mode on, only the selected remote is disconnected and the others stay
    // pooled; with no selection it falls through to the primary.
    if (multi_remote_enabled_ && selected_device_) {
      std::string id = *selected_device_;
      lock.unlock();
      return disconnect_device(std::move(id));
    }
  }
  auto reply = session_disconnect(*primary_);
  {
    std::lock_guard lock(state_);
    // Cleared whether or not the disconnect succeeded.
    primary_device_.reset();
  }
  return reply;
}

// --- Mode ---

PlatformResult<void> BleConnectionPool::set_multi_connection(bool enabled) {
  // Enabling is refused in every case here; only disabling reaches the voice and pool checks.
  if (enabled) return base::fail(protocol(kMultiRemoteInternalOnlyText));
  auto voice_in_progress = [](const ConnectionSnapshot& s) { return model::is_voice_in_progress_phase(s.phase); };
  for (const auto& device : pool_snapshot().devices) {
    if (voice_in_progress(device.connection)) return base::fail(protocol(kReleaseVoiceKeyFirstText));
  }
  // The active session is checked too, since in single-remote mode the pool snapshot has no
  // devices and only active_connection reaches the primary.
  if (voice_in_progress(active_connection())) return base::fail(protocol(kReleaseVoiceKeyFirstText));
  return set_pool_multi_mode(false);
}

PlatformResult<void> BleConnectionPool::set_pool_multi_mode(bool enabled) {
  std::lock_guard lock(state_);
  // Only on the off-to-on change with a primary device: the primary handle is pooled under its id,
  // so sessions_ and primary_ share one handle.
  if (enabled && !multi_remote_enabled_ && primary_device_) {
    // The remote already connected becomes the first pooled one.
    sessions_.insert_or_assign(*primary_device_, primary_);
    selected_device_ = primary_device_;
  }
  // Checked after the enabling branch, so disabling with any remote pooled fails and leaves the
  // mode unchanged.
  if (!enabled && !sessions_.empty()) return base::fail(protocol(kDisconnectOthersFirstText));
  multi_remote_enabled_ = enabled;
  // Called while state_ is held, so it must not call back into a pool method that locks state_.
  set_multi_remote_switch(enabled);
  return {};
}

PlatformResult<void> BleConnectionPool::set_pool_multi_mode_for_tests(bool enabled) {
  return set_pool_multi_mode(enabled);
}

// --- Voice, wake, shutdown ---

PlatformResult<void> BleConnectionPool::set_t1_voice_active(bool active) {
  return request_t1_voice(*active_session(), active);
}

void BleConnectionPool::wake_all() {
  for (const auto& handle : sessions()) {
    // A failed send is ignored: that worker is simply not woken.
    WorkerSender sender = handle->sender();
    (void)sender.send(WakeReconnectMessage{});
  }
}

PlatformResult<void> BleConnectionPool::shutdown(std::chrono::nanoseconds budget) {
  const auto deadline = clock_.now() + budget;
  PlatformResult<void> result;
  // One deadline for all: each session gets what is left, e.g. a 3 s budget where the first takes
  // 2.5 s leaves 0.5 s for the second and zero once it has passed. Every session is still asked to
  // stop, and the last failure is the one returned.
  for (const auto& handle : sessions()) {
    const auto now = clock_.now();
    const auto left = now < deadline ? std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now)
                                     : std::chrono::nanoseconds::zero();
    if (auto stopped = ble_session_shutdown(*handle, left); !stopped) result = std::move(stopped);
  }
  return result;
}

void BleConnectionPool::release_at_exit() {
  for (const auto& handle : sessions()) handle->release_at_exit();
}

std::shared_ptr<BleConnectionPool> create_connection_pool(const PoolStart& start, BleWorkerEnv env) {
  // dynamic_pointer_cast gives null when the SendInput backend is not a ChordKeys, and the workers
  // then get no chord injection.
  BleWorkerHandles handles{.audio = start.audio,
                           .voice_usage = start.voice_usage,
                           .chord_keys = std::dynamic_pointer_cast<ChordKeys>(start.send_input),
                           .voice_hold_hotkey = start.voice_hold_hotkey};
  base::Clock& clock = env.clock_ref();
  // The starter owns handles and env, so every worker, including ones started long after, gets the
  // same set; clock is read from env before env moves into it.
  return std::make_shared<BleConnectionPool>(
      [handles = std::move(handles), env = std::move(env)] { return start_ble_worker(handles, env); }, clock);
}

}  // namespace quelto::windows
