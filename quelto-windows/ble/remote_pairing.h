#pragma once
// Pairing a remote picked from the scan with Windows, before the voice connection is set up.
// The connect paths call run_remote_pairing first, then resolve_remote_model, then connect.
// Every step writes a "remote_pairing action=pair ..." (or action=verify_paired) line through
// link_log_line.

#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "quelto-model/platform_error.h"
#include "winport/world.h"

namespace quelto::windows {

// The refusal of a pairing asked for while another one is still waiting for Windows.
inline constexpr std::string_view kPairingInProgressMessage = "已有配对请求正在进行，请等待 Windows 确认结果。";

// Pairs `device_id` with Windows, or finds it paired already. One pairing at a time in the
// process: a second one fails at once (plain message kPairingInProgressMessage) without any
// Windows call or log line. Basic pairing first; when Windows answers
// RequiredHandlerNotRegistered (16) or Failed (19), a custom pairing offering ConfirmOnly,
// whose confirmation request is accepted only when it is of that kind. Fails with:
// - the protocol form carrying "请选择扫描结果中的受支持遥控器" for a name no supported remote has;
// - the plain message "Windows 蓝牙配对未完成（状态 N）..." for a final status other than
//   Paired (0), AlreadyPaired (3) or a Failed (19) after which Windows reports it paired;
// - the Windows-failure form for a failing Windows call (an unknown device id included).
// Blocks until Windows answers; `clock` measures the elapsed_ms of the log lines.
// Initialises the Windows Runtime for the calling thread for the duration of the call.
base::Expected<void, model::PlatformError> run_remote_pairing(std::string_view device_id,
                                                             winport::World& world = winport::world(),
                                                             base::Clock& clock = base::default_clock());

// Whether Windows reports `device_id` paired (opening the device by id). Never fails: a
// failing step or an unknown device reads as false and is logged as "unavailable".
bool verify_paired(std::string_view device_id, winport::World& world = winport::world());

}  // namespace quelto::windows
