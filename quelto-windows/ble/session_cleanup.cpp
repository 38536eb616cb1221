/*
 * Gives a GattSession's Windows resources back in two stages: local_release, which runs only while
 * cleanup_retrying is still false, and then the closing of service and device, each tried only
 * while its closed flag is false. The flags on the session carry progress between calls, so after
 * a failed close the next call repeats only that close. cleanup_completed makes every later call
 * return at once.
 */
#include "quelto-windows/ble/session_cleanup.h"

#include <string>
#include <utility>
#include <vector>

#include "quelto-windows/ble/gatt_subscriptions.h"
#include "quelto-windows/link/link_log.h"
#include "base/log.h"

namespace quelto::windows {
namespace {


// Runs once per session: what is undone here is never retried, and its failures only
// count into the local_release line.
void local_release(GattSession& session) {
  // Set before anything can fail, so no later call runs this release again, even when some of its
  // steps failed.
  session.cleanup_retrying = true;
  if (session.battery_stop) {
    (void)session.battery_stop->send(BatteryStop{});
    session.battery_stop.reset();
  }
  std::uint32_t failures = 0;
  auto count = [&failures](bool ok) {
    if (!ok) ++failures;
  };
  count(session.audio.remove_value_changed(session.audio_token).has_value());
  count(session.control.remove_value_changed(session.control_token).has_value());
  count(session.device.remove_connection_status_changed(session.status_token).has_value());
  count(unsubscribe_notifications(session.audio).has_value());
  count(unsubscribe_notifications(session.control).has_value());
  if (session.connection_request) {
    auto request = std::move(*session.connection_request);
    // The request is moved out and the optional cleared before close, so the session no longer
    // holds it whatever close returns.
    session.connection_request.reset();
    count(request.close().has_value());
  }
  link_log_line(std::string("ble_session_cleanup phase=local_release terminal_result=") +
                (failures == 0 ? "passed" : "partial") + " failures=" + std::to_string(failures));
}

}  // namespace

GattResult<void> session_cleanup(GattSession& session) {
  if (session.cleanup_completed) return {};
  // Read before local_release sets the flag, so the log lines tell whether this call is a retry.
  const bool retrying = session.cleanup_retrying;
  link_log_line(std::string("ble_session_cleanup phase=requested retrying=") + base::bool_text(retrying) +
                " service_closed=" + base::bool_text(session.service_closed) + " device_closed=" + base::bool_text(session.device_closed));
  if (!retrying) local_release(session);

  std::vector<std::string> failures;
  if (!session.service_closed) {
    auto closed = session.service.close();
    if (closed) {
      session.service_closed = true;
    } else {
      failures.push_back("关闭 GATT service：" + closed.error().text());
    }
  }
  if (!session.device_closed) {
    auto closed = session.device.close();
    if (closed) {
      session.device_closed = true;
    } else {
      failures.push_back("关闭蓝牙设备：" + closed.error().text());
    }
  }
  // True only when both flags hold. For example, a service that closed and a device whose close
  // failed leave it false, and the next call retries only the device.
  session.cleanup_completed = session.service_closed && session.device_closed;

  if (failures.empty()) {
    link_log_line(std::string("ble_session_cleanup phase=completed terminal_result=passed retrying=") + base::bool_text(retrying));
    return {};
  }
  // Two failures give "a；b"; a single failure gives its text alone.
  std::string joined;
  for (const auto& text : failures) {
    if (!joined.empty()) joined += "；";
    joined += text;
  }
  link_log_line(std::string("ble_session_cleanup phase=completed terminal_result=failed retrying=") + base::bool_text(retrying) +
                " service_closed=" + base::bool_text(session.service_closed) + " device_closed=" + base::bool_text(session.device_closed) +
                " retryable=true");
  return base::fail(model::PlatformError::ble_cleanup_failed(std::move(joined)));
}

}  // namespace quelto::windows
