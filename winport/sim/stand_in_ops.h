#pragma once
// The control ops of the stand-ins that live beside the world (registry, PowerShell,
// file dialogs), registered on the process-wide world when it starts.

#include "winport/dialogs.h"
#include "winport/powershell.h"
#include "winport/registry.h"

namespace quelto::winport {

class SimWorld;

// The control ops of `host` on `world`:
//   powershell.runs {"clear"?}: {"runs": [{"program","arguments","commandLine","noWindow",
//     "started", and for a piped child "input","inputClosed","terminated","openHandles"}]},
//     oldest first; "clear": true empties the record after reading it
//   powershell.configure {"unableToStart"?: bool, "errorCode"?, "exitCode"?, "stdout"?,
//     "stderr"?, "runMs"?, "hang"?, "noOutputPipe"?, "writeError"?, "readError"?,
//     "exitCodeError"?}: what the following starts do
void register_powershell_control_ops(SimWorld& world, PowerShellHost& host);

// The control ops of `registry` on `world`:
//   registry.read {"key","value"}: {"exists", and when it exists "type" ("REG_SZ" ...),
//     "data" (lower-case hex) and "text" (the data as UTF-16 text, trailing NULs removed)}
//   registry.write {"key","value","type", "text" (written as UTF-16 with a NUL) | "hex"}
//   registry.delete {"key","value"}
//   registry.fail {"call","code","times"?,"key"?}: the next `times` (else every) calls of
//     "call" ("open_key", "create_key", "enum_key", "query_value_info", "query_value",
//     "set_value", "delete_value") fail with "code", only those on "key" (a full path)
//     when given; "code" 0 clears it
void register_registry_control_ops(SimWorld& world, Registry& registry);

// The process-wide host, on the process-wide world. Installed by start_world(),
// so "dialog.answer" is there from the start.
void install_file_dialog_host(SimWorld& world);

// The registry's and PowerShell's ops on the process-wide stand-ins; the world's consent
// store is the process-wide registry.
void register_stand_in_control_ops(SimWorld& world);

}  // namespace quelto::winport
