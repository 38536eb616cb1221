#pragma once
// Name tests on device and endpoint friendly names. Every test compares the normalised name
// exactly (or by substring), so a name differing only in case or surrounding blanks matches.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quelto-model/link_state.h"

namespace quelto::windows {

// Trims Unicode white space at both ends, then applies full Unicode lower-casing.
std::string normalize_model_name(std::string_view name);

// True for the advertised names of the supported voice remotes (ten names, compared after
// normalisation): the RC001 and RC003 names in Chinese and English, "arn9", "g10",
// "t1-remote", "bt keyboard", and the two names that do not tell the model, "mi rc" and
// "小米蓝牙语音遥控器".
bool is_supported_remote_name(std::string_view name);

// The model a supported name stands for; unknown for "mi rc", "小米蓝牙语音遥控器" and
// every unsupported name.
model::RemoteModel remote_model_from_name(std::string_view name);

// The public-build filter of the remote scan: an rc001 row, or an unknown-model row whose
// name may still be an RC001 ("mi rc", "小米蓝牙语音遥控器").
bool is_rc001_candidate(const model::PairedRemoteCandidate& candidate);

// What pairing and connecting answer for a device that is not a supported remote.
inline constexpr std::string_view kUnsupportedRemoteMessage = "请选择扫描结果中的受支持遥控器";

// The model of a Device Information model number, trimmed and upper-cased: exactly "G10",
// "RC001" or "RC003", else rc003 for any text containing "ARN9"; nullopt: not recognised.
std::optional<model::RemoteModel> remote_model_from_model_number(std::string_view model_number);

// True when the normalised endpoint name contains "cable input" or "vb-audio virtual cable":
// the render side of a virtual audio cable. Marks endpoints as virtual-cable candidates.
bool is_virtual_cable_name(std::string_view name);

// The longest text a fixed wide-character buffer is read to (MAX_PATH-sized shell buffers
// with room to spare).
inline constexpr std::size_t kWideBufferMaxUnits = 1040;

// The text of a fixed buffer of UTF-16 units: up to the first NUL unit, at most
// kWideBufferMaxUnits units, unpaired surrogates replaced by U+FFFD.
std::string wide_buffer_to_string(std::span<const char16_t> buffer);

}  // namespace quelto::windows
