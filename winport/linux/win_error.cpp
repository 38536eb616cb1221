/*
 * Maps HRESULTs to the message texts of an English or a Simplified Chinese Windows and formats
 * them. win_error looks a code up in kSystemTexts through system_message and packs the code and
 * its text into a WinError, whose text() appends the code in hex. The language names round-trip
 * through message_language_name and parse_message_language.
 */
#include "winport/win_error.h"

#include <array>
#include <cstdio>

namespace quelto::winport {

namespace {

struct SystemText {
  HResult hr;
  std::string_view english;
  std::string_view chinese;
};

// The wordings of an English and a Simplified Chinese Windows. The Chinese texts of
// 0x80004004 and 0x80070008 are the ones the program's error classification looks for.
constexpr std::array kSystemTexts = {
    SystemText{kEAbort, "Operation aborted", "已中止操作"},
    SystemText{kEFail, "Unspecified error", "未指定的错误"},
    SystemText{kEAccessDenied, "Access is denied.", "拒绝访问。"},
    SystemText{kENotEnoughMemory, "Not enough memory resources are available to process this command.",
               "内存资源不足，无法处理此命令。"},
    SystemText{kEInvalidArg, "The parameter is incorrect.", "参数错误。"},
    SystemText{kEDeviceNotConnected, "The device is not connected.", "设备未连接。"},
    SystemText{kEElementNotFound, "Element not found.", "找不到元素。"},
    SystemText{kEDeviceNotAvailable, "The device is not ready for use.", "设备未就绪。"},
    SystemText{kEClassNotRegistered, "Class not registered", "没有注册类"},
    SystemText{kRoEClosed, "The object has been closed.", "对象已关闭。"},
    SystemText{hresult(0x80070002), "The system cannot find the file specified.", "系统找不到指定的文件。"},
    SystemText{hresult(0x800704C7), "The operation was canceled by the user.", "操作已被用户取消。"},
    SystemText{hresult(0x800401F0), "CoInitialize has not been called.", "尚未调用 CoInitialize。"},
    SystemText{hresult(0x8001010E), "The application called an interface that was marshalled for a different thread.",
               "应用程序调用一个已为另一线程整理的接口。"},
    SystemText{kRpcEChangedMode, "Cannot change thread mode after it is set.", "无法在设置线程模式后对其加以更改。"},
};

}  // namespace

std::string hresult_hex(HResult hr) {
  char buf[16];
  // The double cast prints a negative HResult as its unsigned bit pattern, eight hex digits with
  // no sign. "0x", eight digits and the terminator fit the 16-byte buffer.
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(static_cast<std::uint32_t>(hr)));
  return buf;
}

std::string WinError::text() const {
  // A code with no known text shows only the hex. Otherwise hresult(0x80070002) in English gives
  // "The system cannot find the file specified. (0x80070002)".
  if (message.empty()) return hresult_hex(hresult);
  return message + " (" + hresult_hex(hresult) + ")";
}

std::optional<std::string_view> system_message(HResult hr, MessageLanguage language) {
  // A linear search in which the first entry with an equal code wins; codes not in the table give
  // nullopt.
  for (const SystemText& t : kSystemTexts) {
    if (t.hr == hr) return language == MessageLanguage::chinese ? t.chinese : t.english;
  }
  return std::nullopt;
}

WinError win_error(HResult hr, MessageLanguage language) {
  // An unknown code gets an empty message, so text() shows the hex code alone.
  return WinError{hr, std::string(system_message(hr, language).value_or(""))};
}

std::string_view message_language_name(MessageLanguage language) {
  return language == MessageLanguage::chinese ? "zh" : "en";
}

std::optional<MessageLanguage> parse_message_language(std::string_view text) {
  // Only these exact, case-sensitive spellings are accepted; "EN" or "zh-TW" give nullopt.
  if (text == "en" || text == "en-US") return MessageLanguage::english;
  if (text == "zh" || text == "zh-CN") return MessageLanguage::chinese;
  return std::nullopt;
}

}  // namespace quelto::winport
