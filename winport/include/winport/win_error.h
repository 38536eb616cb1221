#pragma once
// The failure of a Windows Runtime or COM call as the port reports it: the HRESULT and the
// system's text for it (what FormatMessage gives, without its line break). Printed the way
// the program embeds a Windows failure in its own texts: the text, a blank and the code in
// parentheses, "The device is not connected. (0x8007048F)", or the code alone when Windows
// has no text for it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quelto::winport {

using HResult = std::int32_t;

constexpr HResult hresult(std::uint32_t bits) { return static_cast<HResult>(bits); }

inline constexpr HResult kSOk = 0;
inline constexpr HResult kSFalse = 1;
inline constexpr HResult kEAbort = hresult(0x80004004);
inline constexpr HResult kEFail = hresult(0x80004005);
inline constexpr HResult kEAccessDenied = hresult(0x80070005);
inline constexpr HResult kENotEnoughMemory = hresult(0x80070008);  // ERROR_NOT_ENOUGH_MEMORY
inline constexpr HResult kEInvalidArg = hresult(0x80070057);
inline constexpr HResult kEDeviceNotConnected = hresult(0x8007048F);  // ERROR_DEVICE_NOT_CONNECTED
inline constexpr HResult kEElementNotFound = hresult(0x80070490);     // ERROR_NOT_FOUND
inline constexpr HResult kEDeviceNotAvailable = hresult(0x800710DF);  // ERROR_DEVICE_NOT_AVAILABLE
inline constexpr HResult kEClassNotRegistered = hresult(0x80040154);  // REGDB_E_CLASSNOTREG
inline constexpr HResult kRoEClosed = hresult(0x80000013);
inline constexpr HResult kRpcEChangedMode = hresult(0x80010106);

// The display language of the simulated Windows: which wording FormatMessage gives.
enum class MessageLanguage { english, chinese };

struct WinError {
  HResult hresult = kEFail;
  std::string message;  // empty when Windows has no text for the code

  // message + " (0x" + eight upper-case hex digits + ")", or "0x" + the digits alone.
  std::string text() const;

  friend bool operator==(const WinError&, const WinError&) = default;
};

template <class T>
using WinResult = base::Expected<T, WinError>;

// "0x8007048F": eight upper-case hexadecimal digits.
std::string hresult_hex(HResult hr);

// The system's text for `hr` in `language`, for the codes the simulation produces (among
// them E_ABORT, 0x80070008 and 0x8007048F); nullopt for any other code.
std::optional<std::string_view> system_message(HResult hr, MessageLanguage language);

// `hr` with the system's text in `language` (empty when there is none).
WinError win_error(HResult hr, MessageLanguage language = MessageLanguage::english);

// "en" / "zh"; parse accepts those and "en-US", "zh-CN".
std::string_view message_language_name(MessageLanguage language);
std::optional<MessageLanguage> parse_message_language(std::string_view text);

}  // namespace quelto::winport
