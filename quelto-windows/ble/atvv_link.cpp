/*
 * Encodes ATVV control commands through the voice core and writes them to the session's transmit
 * characteristic. Every command goes through write_atvv_command. The open, close and extend
 * helpers build the command for the remote's version and, after a successful write, open and close
 * update session.mic_open. request_capabilities runs the GET_CAPS write as a stage of the connect.
 */
#include "quelto-windows/ble/atvv_link.h"

#include <vector>

#include "quelto-core/atvv_protocol.h"
#include "quelto-windows/ble/ble_connect.h"
#include "quelto-windows/platform/windows_errors.h"

namespace quelto::windows {
namespace {

using core::AtvvCommand;
using core::AtvvCommandKind;

// GET_CAPS, MIC_OPEN and MIC_CLOSE encode for every version.
std::vector<std::uint8_t> encode_always(const AtvvCommand& command) { return *core::atvv_control_encode(command); }

}  // namespace

GattResult<void> write_atvv_command(const GattSession& session, std::span<const std::uint8_t> bytes) {
  gatt_packet_log("T", bytes);
  // The buffer handed to Windows is a copy of the command, as a DataWriter detaches it.
  const std::vector<std::uint8_t> buffer(bytes.begin(), bytes.end());
  // The properties are read on every write, so the write mode follows what the characteristic
  // offers at that moment.
  auto properties = session.transmit.characteristic_properties();
  if (!properties) return base::fail(platform_error_from_windows(properties.error()));
  auto status = (*properties & winport::gatt_property::write_without_response) != 0
                    ? session.transmit.write_value_with_option(buffer, winport::GattWriteOption::write_without_response)
                    : session.transmit.write_value(buffer);
  if (!status) return base::fail(platform_error_from_windows(status.error()));
  // The write can complete at the transport level and still carry a GATT status other than
  // success, which becomes an error here.
  if (auto error = model::gatt_write_status_error(static_cast<std::int32_t>(*status))) return base::fail(*error);
  return {};
}

GattResult<void> request_capabilities(GattSession& session, base::Clock& clock, bool reconnecting,
                                      std::uint32_t attempt) {
  return run_connect_stage(clock, ConnectStage::capabilities_request, reconnecting, attempt, [&] {
    const auto bytes = encode_always(AtvvCommand{AtvvCommandKind::get_caps, 0, 0});
    return write_atvv_command(session, bytes);
  });
}

GattResult<void> send_mic_open(GattSession& session, std::uint16_t version, std::uint8_t codec) {
  // An already open mic makes a repeated open a successful no-op, with nothing sent.
  if (session.mic_open) return {};
  const auto bytes = encode_always(AtvvCommand{AtvvCommandKind::mic_open, codec, version});
  auto written = write_atvv_command(session, bytes);
  if (!written) return written;
  session.mic_open = true;
  return {};
}

GattResult<void> send_mic_close(GattSession& session, std::uint16_t version, std::uint8_t stream_id) {
  const auto bytes = encode_always(AtvvCommand{AtvvCommandKind::mic_close, stream_id, version});
  auto written = write_atvv_command(session, bytes);
  if (!written) return written;
  // mic_open is cleared only after the write succeeds, so a failed close leaves the session
  // believing the mic is open.
  session.mic_open = false;
  return {};
}

GattResult<bool> send_mic_extend(GattSession& session, std::uint16_t version, std::uint8_t stream_id) {
  auto bytes = core::atvv_control_encode(AtvvCommand{AtvvCommandKind::mic_extend, stream_id, version});
  // For this command the encoder's refusal is the version check, reported as false rather than as
  // an error.
  if (!bytes) return false;
  auto written = write_atvv_command(session, *bytes);
  if (!written) return base::fail(std::move(written).error());
  return true;
}

}  // namespace quelto::windows
