#pragma once
// What a program this one starts gets of its signals. The application holds the session-end
// signals back in every thread (session_end.h) and a signal mask survives exec, so a child
// started as-is would never end on a SIGTERM; an ignored SIGPIPE would survive it too. Every
// start therefore hands the child the empty mask and the default dispositions of these.

#include <signal.h>
#include <spawn.h>

namespace quelto::winport {

// The signals the application takes as the session's end.
inline constexpr int kSessionEndSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// posix_spawn attributes that give the program the empty mask and the default dispositions;
// they live as long as the object.
class ChildSignalDefaults {
 public:
  ChildSignalDefaults();
  ~ChildSignalDefaults();
  ChildSignalDefaults(const ChildSignalDefaults&) = delete;
  ChildSignalDefaults& operator=(const ChildSignalDefaults&) = delete;

  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// The same in a forked child before it execs (async-signal-safe): the dispositions first,
// so that a signal let through by the new mask never reaches the parent's handler.
void restore_default_signals_in_child();

}  // namespace quelto::winport
