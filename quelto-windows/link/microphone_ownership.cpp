/*
 * Holds microphone ownership as one optional owner plus a set of waiting workers, all under one
 * mutex. claim moves a worker into ownership or into the waiter set, and release clears ownership.
 * forget clears waiting, so a refused worker stays refused until forget or release_and_forget runs
 * for it.
 */
#include "quelto-windows/link/microphone_ownership.h"

namespace quelto::windows {

bool MicrophoneOwnership::claim(OsThreadId worker) {
  std::lock_guard lock(mutex_);
  // This check comes before the owner test, so a waiting worker is still refused after the owner
  // has released.
  if (waiters_.contains(worker)) return false;
  if (!owner_) {
    owner_ = worker;
    return true;
  }
  if (*owner_ == worker) return true;
  waiters_.insert(worker);
  return false;
}

void MicrophoneOwnership::release(OsThreadId worker) {
  std::lock_guard lock(mutex_);
  if (owner_ == worker) owner_.reset();
}

void MicrophoneOwnership::forget(OsThreadId worker) {
  std::lock_guard lock(mutex_);
  waiters_.erase(worker);
}

void MicrophoneOwnership::release_and_forget(OsThreadId worker) {
  std::lock_guard lock(mutex_);
  if (owner_ == worker) owner_.reset();
  waiters_.erase(worker);
}

bool MicrophoneOwnership::owned_by_or_free(OsThreadId worker) const {
  std::lock_guard lock(mutex_);
  return !owner_ || *owner_ == worker;
}

std::optional<OsThreadId> MicrophoneOwnership::owner() const {
  std::lock_guard lock(mutex_);
  return owner_;
}

std::set<OsThreadId> MicrophoneOwnership::waiters() const {
  std::lock_guard lock(mutex_);
  return waiters_;
}

void MicrophoneOwnership::reset_for_tests() {
  std::lock_guard lock(mutex_);
  owner_.reset();
  waiters_.clear();
}

MicrophoneOwnership& microphone_ownership() {
  // Allocated on the heap and never deleted, so calls made during static destruction still find a
  // live instance.
  static MicrophoneOwnership* const instance = new MicrophoneOwnership;
  return *instance;
}

bool voice_owner_check() { return voice_owner_check(current_os_thread_id()); }

bool voice_owner_check(OsThreadId worker) { return microphone_ownership().owned_by_or_free(worker); }

}  // namespace quelto::windows
