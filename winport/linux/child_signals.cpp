/*
 * Sets up the signals a started program begins with, in two ways: posix_spawn attributes that
 * clear the mask and reset the session-end signals and SIGPIPE to their default actions, and the
 * same reset done directly in a forked child.
 */
#include "winport/linux/child_signals.h"

namespace quelto::winport {
namespace {

void defaulted_signals(sigset_t& set) {
  sigemptyset(&set);
  for (int s : kSessionEndSignals) sigaddset(&set, s);
  sigaddset(&set, SIGPIPE);
}

}  // namespace

ChildSignalDefaults::ChildSignalDefaults() {
  posix_spawnattr_init(&attr_);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  defaulted_signals(defaults);
  posix_spawnattr_setsigmask(&attr_, &none);
  posix_spawnattr_setsigdefault(&attr_, &defaults);
  // Without these flags, posix_spawn ignores the mask and default set stored above.
  posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

ChildSignalDefaults::~ChildSignalDefaults() { posix_spawnattr_destroy(&attr_); }

void restore_default_signals_in_child() {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  for (int s : kSessionEndSignals) ::sigaction(s, &fallback, nullptr);
  ::sigaction(SIGPIPE, &fallback, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace quelto::winport
