#pragma once
// PlatformError: the one error of the platform core. Each kind has a fixed display text;
// the text-carrying kinds put their text after a fixed English prefix (the text is often a
// Chinese message for the user, e.g. "ATVV protocol failed: 多连接测试仅供内部版本使用").
// Callers hand the display text to the front end or write it into a connection's lastError;
// the diagnostic log uses the stable error code.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelto::model {

// The number is the declaration order.
enum class PlatformErrorKind : std::uint8_t {
  message,                       // text: the text alone
  platform_unavailable,          //
  windows_api,                   // text
  ble_worker_unavailable,        //
  ble_timeout,                   //
  gatt_service_missing,          //
  gatt_characteristic_missing,   // a characteristic label
  gatt_operation_failed,         // text
  atvv_protocol,                 // text
  wasapi_worker_unavailable,     //
  wasapi_timeout,                //
  no_output_endpoint,            //
  wasapi_busy,                   //
  wasapi_foreign_session,        //
  wasapi_interrupted,            //
  pcm_queue_full,                //
  wasapi_failed,                 // text
  ble_cleanup_failed,            // text
  raw_input_failed,              // text
  send_input_failed,             // text
};

class PlatformError {
 public:
  // An empty message; there so an error can sit in Expected<void, PlatformError>.
  PlatformError() = default;

  // Kinds without a payload.
  static PlatformError platform_unavailable() { return PlatformError(PlatformErrorKind::platform_unavailable); }
  static PlatformError ble_worker_unavailable() { return PlatformError(PlatformErrorKind::ble_worker_unavailable); }
  static PlatformError ble_timeout() { return PlatformError(PlatformErrorKind::ble_timeout); }
  static PlatformError gatt_service_missing() { return PlatformError(PlatformErrorKind::gatt_service_missing); }
  static PlatformError wasapi_worker_unavailable() {
    return PlatformError(PlatformErrorKind::wasapi_worker_unavailable);
  }
  static PlatformError wasapi_timeout() { return PlatformError(PlatformErrorKind::wasapi_timeout); }
  static PlatformError no_output_endpoint() { return PlatformError(PlatformErrorKind::no_output_endpoint); }
  static PlatformError wasapi_busy() { return PlatformError(PlatformErrorKind::wasapi_busy); }
  static PlatformError wasapi_foreign_session() { return PlatformError(PlatformErrorKind::wasapi_foreign_session); }
  static PlatformError wasapi_interrupted() { return PlatformError(PlatformErrorKind::wasapi_interrupted); }
  static PlatformError pcm_queue_full() { return PlatformError(PlatformErrorKind::pcm_queue_full); }

  // Kinds that carry a text (or, for the missing characteristic, its label).
  static PlatformError message(std::string text) { return {PlatformErrorKind::message, std::move(text)}; }
  static PlatformError windows_api(std::string text) { return {PlatformErrorKind::windows_api, std::move(text)}; }
  static PlatformError gatt_characteristic_missing(std::string label) {
    return {PlatformErrorKind::gatt_characteristic_missing, std::move(label)};
  }
  static PlatformError gatt_operation_failed(std::string text) {
    return {PlatformErrorKind::gatt_operation_failed, std::move(text)};
  }
  static PlatformError atvv_protocol(std::string text) { return {PlatformErrorKind::atvv_protocol, std::move(text)}; }
  static PlatformError wasapi_failed(std::string text) { return {PlatformErrorKind::wasapi_failed, std::move(text)}; }
  static PlatformError ble_cleanup_failed(std::string text) {
    return {PlatformErrorKind::ble_cleanup_failed, std::move(text)};
  }
  static PlatformError raw_input_failed(std::string text) {
    return {PlatformErrorKind::raw_input_failed, std::move(text)};
  }
  static PlatformError send_input_failed(std::string text) {
    return {PlatformErrorKind::send_input_failed, std::move(text)};
  }

  PlatformErrorKind kind() const { return kind_; }
  // The carried text or label; empty for kinds without one.
  const std::string& text() const { return text_; }

  // The text shown to the user: the fixed text of the kind, or its prefix and the carried
  // text, inserted without quoting.
  std::string display_text() const;

  // The stable code written as error_code in log lines. A Windows failure is told apart by
  // its text: exhausted memory, an aborted operation, or any other.
  std::string_view error_code() const;

  friend bool operator==(const PlatformError&, const PlatformError&) = default;

 private:
  explicit PlatformError(PlatformErrorKind kind) : kind_(kind) {}
  PlatformError(PlatformErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  PlatformErrorKind kind_ = PlatformErrorKind::message;
  std::string text_;
};

// The error_code of `error` for log lines (the same as error.error_code()); callers pair it
// with their own error_domain and retryable values.
std::string_view classify_platform_error(const PlatformError& error);

// GATT write status after an ATVV command: none for 0 (success), otherwise the GATT-status
// form carrying "写入 ATVV 控制命令返回状态 <status>".
std::optional<PlatformError> gatt_write_status_error(std::int32_t status);

}  // namespace quelto::model
