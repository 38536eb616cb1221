/*
 * Builds the user-facing text and the stable log code of a PlatformError from its kind and carried
 * text, plus a helper that turns a nonzero GATT write status into an error. display_text joins a
 * fixed English prefix to the carried text for the text-carrying kinds. error_code maps several
 * kinds to fixed codes and sorts Windows API failures by searching their text. The GATT helper
 * builds its error through the gatt_operation_failed factory, so its log code is
 * gatt_status_failed.
 */
#include "quelto-model/platform_error.h"

#include <string>

#include "base/ascii.h"
#include "base/unicode.h"

namespace quelto::model {

// The message kind returns the carried text alone, so a default-constructed error displays as an
// empty string. Example: atvv_protocol with text "x" gives "ATVV protocol failed: x". Kinds
// without a payload ignore text_.
std::string PlatformError::display_text() const {
  switch (kind_) {
    case PlatformErrorKind::message:
      return text_;
    case PlatformErrorKind::platform_unavailable:
      return "Windows platform APIs are unavailable on this host";
    case PlatformErrorKind::windows_api:
      return "Windows API failed: " + text_;
    case PlatformErrorKind::ble_worker_unavailable:
      return "BLE worker is unavailable";
    case PlatformErrorKind::ble_timeout:
      return "BLE operation timed out";
    case PlatformErrorKind::gatt_service_missing:
      return "Xiaomi voice remote GATT service is missing";
    case PlatformErrorKind::gatt_characteristic_missing:
      return "Xiaomi voice remote GATT characteristic " + text_ + " is missing";
    case PlatformErrorKind::gatt_operation_failed:
      return "Xiaomi voice remote GATT operation failed: " + text_;
    case PlatformErrorKind::atvv_protocol:
      return "ATVV protocol failed: " + text_;
    case PlatformErrorKind::wasapi_worker_unavailable:
      return "WASAPI audio worker is unavailable";
    case PlatformErrorKind::wasapi_timeout:
      return "WASAPI operation timed out";
    case PlatformErrorKind::no_output_endpoint:
      return "select an output endpoint before starting voice";
    case PlatformErrorKind::wasapi_busy:
      return "WASAPI output is busy with an active voice session";
    case PlatformErrorKind::wasapi_foreign_session:
      return "WASAPI audio belongs to another voice session";
    case PlatformErrorKind::wasapi_interrupted:
      return "WASAPI voice session was interrupted";
    case PlatformErrorKind::pcm_queue_full:
      return "WASAPI PCM queue exceeded its bounded capacity";
    case PlatformErrorKind::wasapi_failed:
      return "WASAPI failed: " + text_;
    case PlatformErrorKind::ble_cleanup_failed:
      return "BLE cleanup failed: " + text_;
    case PlatformErrorKind::raw_input_failed:
      return "Raw Input failed: " + text_;
    case PlatformErrorKind::send_input_failed:
      return "SendInput failed: " + text_;
  }
  // Reached only when kind_ holds a number outside the enumerators; the carried text is then
  // returned as is.
  return text_;
}

namespace {

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The checks run in order, so a text holding both a memory phrase and "aborted" is classed as
// resource exhausted. The localized phrases must match exactly, while the English ones are matched
// after lower-casing, so "ABORTED" also gives winrt_operation_aborted. Any other text is
// windows_api_failed.
std::string_view windows_error_code(std::string_view text) {
  if (contains(text, "内存资源不足")) return "windows_resource_exhausted";
  // The memory phrase of an English Windows, matched in any case.
  if (contains(base::ascii_to_lower(text), "not enough memory resources")) return "windows_resource_exhausted";
  if (contains(text, "已中止操作")) return "winrt_operation_aborted";
  // This is a substring test, so any longer word containing "aborted" matches as well.
  if (contains(base::unicode_to_lower(text), "aborted")) return "winrt_operation_aborted";
  return "windows_api_failed";
}

}  // namespace

// Only windows_api looks at the text; every other kind has a fixed code.
std::string_view PlatformError::error_code() const {
  switch (kind_) {
    case PlatformErrorKind::windows_api:
      return windows_error_code(text_);
    case PlatformErrorKind::ble_timeout:
      return "operation_timed_out";
    case PlatformErrorKind::gatt_service_missing:
      return "service_missing";
    case PlatformErrorKind::gatt_characteristic_missing:
      return "characteristic_missing";
    case PlatformErrorKind::gatt_operation_failed:
      return "gatt_status_failed";
    case PlatformErrorKind::atvv_protocol:
      return "protocol_failed";
    case PlatformErrorKind::ble_cleanup_failed:
      return "cleanup_failed";
    // message, platform_unavailable, ble_worker_unavailable, every wasapi kind,
    // no_output_endpoint, pcm_queue_full, raw_input_failed and send_input_failed all share this
    // code.
    default:
      return "platform_failed";
  }
}

// Forwards to error_code, so both always agree.
std::string_view classify_platform_error(const PlatformError& error) { return error.error_code(); }

std::optional<PlatformError> gatt_write_status_error(std::int32_t status) {
  // Status 0 means success and yields no error. Any other value, negative included, becomes an
  // error whose text is the fixed message followed by the decimal status, e.g. 3 ends in " 3".
  if (status == 0) return std::nullopt;
  return PlatformError::gatt_operation_failed("写入 ATVV 控制命令返回状态 " + std::to_string(status));
}

}  // namespace quelto::model
