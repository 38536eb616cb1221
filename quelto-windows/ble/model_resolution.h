#pragma once
// Which voice remote a paired device is. The name usually tells; for the two names that do
// not, the model number is read from the remote's Device Information service over GATT.

#include <optional>
#include <string_view>

#include "base/result.h"
#include "quelto-model/link_state.h"
#include "quelto-model/platform_error.h"
#include "winport/ble.h"
#include "winport/world.h"

namespace quelto::windows {

// The model number of an open device, read from Windows' GATT cache (Device Information
// service, Model Number String characteristic, cached reads). Every failure, a status other
// than Success, a service or characteristic count other than one, text that is not UTF-8 or
// a number that names no model gives nullopt (not recognised). Closes the service it
// opened; the device stays open.
std::optional<model::RemoteModel> read_model_over_gatt(const winport::BluetoothLEDevice& device);

// The model of the device `device_id` (never unknown), for the connect paths after pairing.
// Initialises the Windows Runtime for the calling thread for the duration of the call and
// blocks on the Windows calls. Fails with:
// - a Windows-failure error ("Windows API failed: ...") when the runtime, the device
//   information or the device cannot be had (a device Windows does not know included);
// - the protocol form carrying "请选择扫描结果中的受支持遥控器" for an unsupported name;
// - the protocol form carrying "未能读取遥控器型号，原按键方案已保留；请唤醒遥控器后连接" when
//   the name does not tell the model and no model number could be read.
// The GATT read logs "remote_pairing action=resolve_model source=gatt model=<Rc001|...>"
// (through link_log_line); a name that tells the model logs nothing.
base::Expected<model::RemoteModel, model::PlatformError> resolve_remote_model(
    std::string_view device_id, winport::World& world = winport::world());

}  // namespace quelto::windows
