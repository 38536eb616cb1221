#pragma once
// Giving a GattSession's Windows resources back: a local release that runs once and never
// fails the clean-up (battery reader, registrations, subscriptions, connection request),
// then the closing of service and device, repeated on every call until both have closed.
// The session's flags keep the progress, so a retry repeats only what failed.

#include "quelto-windows/ble/gatt_session.h"

namespace quelto::windows {

// Succeeds at once (no line) once both are closed. Fails with the cleanup form ("BLE
// cleanup failed: " + the close failures joined by "；") while a close fails; the caller
// decides about retries. Runs on the worker thread that owns the session.
GattResult<void> session_cleanup(GattSession& session);

}  // namespace quelto::windows
