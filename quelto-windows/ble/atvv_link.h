#pragma once
// The host's writes on the ATVV voice link: the capability request (the last stage of a
// connect), MIC_OPEN, MIC_CLOSE and MIC_EXTEND, in the byte forms of the voice core,
// adapted to the protocol version the remote reported. All of them run on the worker
// thread that owns the session.

#include <cstdint>
#include <span>

#include "base/clock.h"
#include "quelto-windows/ble/gatt_session.h"

namespace quelto::windows {

// The capabilities_request stage: GET_CAPS (0A 01 00 00 03 03) through the stage shape.
GattResult<void> request_capabilities(GattSession& session, base::Clock& clock, bool reconnecting,
                                      std::uint32_t attempt);

// MIC_OPEN for the remote's `version` and the selected `codec` (1 or 2). Writes nothing
// and succeeds while `mic_open` is set; sets it on success, leaves it clear on failure.
GattResult<void> send_mic_open(GattSession& session, std::uint16_t version, std::uint8_t codec);

// MIC_CLOSE for `stream_id` (0 when none is known), written whether or not `mic_open` is
// set; clears it on success, leaves it as it was on failure.
GattResult<void> send_mic_close(GattSession& session, std::uint16_t version, std::uint8_t stream_id);

// MIC_EXTEND for `stream_id`. True when written; false (nothing written) when the remote's
// version has no MIC_EXTEND (below 0x0100).
GattResult<bool> send_mic_extend(GattSession& session, std::uint16_t version, std::uint8_t stream_id);

// One encoded command to the transmit characteristic: traced as "T", written without
// response when the characteristic offers it, else with response. A GATT status other
// than success gives "写入 ATVV 控制命令返回状态 <n>".
GattResult<void> write_atvv_command(const GattSession& session, std::span<const std::uint8_t> bytes);

}  // namespace quelto::windows
