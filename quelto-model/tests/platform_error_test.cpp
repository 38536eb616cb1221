/*
 * Checks PlatformError: each factory's display text and code, the code picked for a Windows API
 * failure from its message text, and the error built from a GATT write status. display_text adds a
 * prefix that depends on the kind of error, and error_code and classify_platform_error must agree
 * in every case.
 */
#include "quelto-model/platform_error.h"

#include <gtest/gtest.h>

namespace quelto::model {
namespace {

// One expected outcome: the error, its display text and its code.
struct DisplayCase {
  PlatformError error;
  std::string_view display;
  std::string_view code;
};

TEST(PlatformErrorTest, DisplayTextsAndCodes) {
  // A plain message is shown unchanged. Timeouts do not share a code: ble_timeout gives
  // operation_timed_out, while wasapi_timeout gives platform_failed.
  const DisplayCase cases[] = {
      {PlatformError::message("请先连接遥控器"), "请先连接遥控器", "platform_failed"},
      {PlatformError::platform_unavailable(), "Windows platform APIs are unavailable on this host", "platform_failed"},
      {PlatformError::windows_api("The device is not connected."), "Windows API failed: The device is not connected.",
       "windows_api_failed"},
      {PlatformError::ble_worker_unavailable(), "BLE worker is unavailable", "platform_failed"},
      {PlatformError::ble_timeout(), "BLE operation timed out", "operation_timed_out"},
      {PlatformError::gatt_service_missing(), "Xiaomi voice remote GATT service is missing", "service_missing"},
      {PlatformError::gatt_characteristic_missing("audio"), "Xiaomi voice remote GATT characteristic audio is missing",
       "characteristic_missing"},
      {PlatformError::gatt_operation_failed("x"), "Xiaomi voice remote GATT operation failed: x", "gatt_status_failed"},
      {PlatformError::atvv_protocol("多连接测试仅供内部版本使用"), "ATVV protocol failed: 多连接测试仅供内部版本使用",
       "protocol_failed"},
      {PlatformError::wasapi_worker_unavailable(), "WASAPI audio worker is unavailable", "platform_failed"},
      {PlatformError::wasapi_timeout(), "WASAPI operation timed out", "platform_failed"},
      {PlatformError::no_output_endpoint(), "select an output endpoint before starting voice", "platform_failed"},
      {PlatformError::wasapi_busy(), "WASAPI output is busy with an active voice session", "platform_failed"},
      {PlatformError::wasapi_foreign_session(), "WASAPI audio belongs to another voice session", "platform_failed"},
      {PlatformError::wasapi_interrupted(), "WASAPI voice session was interrupted", "platform_failed"},
      {PlatformError::pcm_queue_full(), "WASAPI PCM queue exceeded its bounded capacity", "platform_failed"},
      {PlatformError::wasapi_failed("x"), "WASAPI failed: x", "platform_failed"},
      {PlatformError::ble_cleanup_failed("x"), "BLE cleanup failed: x", "cleanup_failed"},
      {PlatformError::raw_input_failed("x"), "Raw Input failed: x", "platform_failed"},
      {PlatformError::send_input_failed("unsupported mouse action"), "SendInput failed: unsupported mouse action",
       "platform_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.display_text(), c.display);
    EXPECT_EQ(c.error.error_code(), c.code);
    // classify_platform_error must give the same code as error_code on the error itself.
    EXPECT_EQ(classify_platform_error(c.error), c.code);
  }
}

TEST(PlatformErrorTest, WindowsFailureIsClassifiedByItsText) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"内存资源不足，无法处理此命令。", "windows_resource_exhausted"},
      // Only A to Z are folded for the English memory phrase.
      {"Not Enough Memory Resources are available to process this command.", "windows_resource_exhausted"},
      {"操作已中止操作", "winrt_operation_aborted"},
      {"The operation was ABORTED.", "winrt_operation_aborted"},
      // The memory phrase wins over "aborted" when both are there.
      {"aborted: not enough memory resources", "windows_resource_exhausted"},
      {"Element not found.", "windows_api_failed"},
      {"", "windows_api_failed"},
  };
  for (const auto& [text, code] : cases) {
    SCOPED_TRACE(text);
    // The code is picked by searching the text. Each of the two kinds is recognised from a Chinese
    // or an English phrase, and case is ignored for the English ones, as ABORTED shows. Text with
    // neither phrase, the empty text included, falls back to windows_api_failed.
    EXPECT_EQ(PlatformError::windows_api(std::string(text)).error_code(), code);
  }
}

TEST(PlatformErrorTest, GattWriteStatus) {
  // Status 0 yields no error. Any other status becomes a GATT operation failure whose text ends
  // with the number, sign included.
  EXPECT_FALSE(gatt_write_status_error(0).has_value());
  auto e = gatt_write_status_error(3);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->display_text(), "Xiaomi voice remote GATT operation failed: 写入 ATVV 控制命令返回状态 3");
  // text() gives the inner message without the display prefix.
  EXPECT_EQ(gatt_write_status_error(-1)->text(), "写入 ATVV 控制命令返回状态 -1");
}

}  // namespace
}  // namespace quelto::model
