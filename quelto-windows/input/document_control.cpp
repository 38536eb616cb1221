/*
 * Implements the three document checks against a winport::World, keeping no state between calls.
 * find_foreground_document_window goes from the foreground window to its owning process and image
 * name, then to its class, popup and title, and fails at the first check that does not pass.
 * check_document_input_idle runs that lookup again, compares the result with the confirmed
 * context, then probes held keys. check_document_shortcut_allowed reads no system state and only
 * filters the chord.
 */
#include "quelto-windows/input/document_control.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "base/ascii.h"
#include "base/unicode.h"
#include "quelto-model/send_input_error.h"
#include "winport/input.h"
#include "winport/process_handle.h"
#include "winport/window_query.h"
#include "winport/window_text.h"
#include "winport/world.h"

namespace quelto::windows {

using quelto::model::DocumentContext;
using quelto::model::KeyChord;
using quelto::model::KeyCode;

namespace {

// UTF-16 read from the system, unpaired surrogates as U+FFFD.
std::string document_text(const std::u16string& units) { return base::utf16_to_utf8(units); }

// The file name after the last '\' or '/'.
std::string_view image_file_name(std::string_view path) {
  // Both separators are searched, so either path style works; with neither, the whole path is the
  // name, e.g. "C:\Office\WINWORD.EXE" gives "WINWORD.EXE".
  const std::size_t cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// Any of these keys anywhere in the chord refuses it, whatever else it holds.
constexpr std::array kDocumentRefusedKeys = {KeyCode::left_windows, KeyCode::right_windows, KeyCode::apps,
                                             KeyCode::volume_mute,  KeyCode::volume_down,   KeyCode::volume_up,
                                             KeyCode::media_prev,   KeyCode::media_next,    KeyCode::media_play_pause};
// Alt alone passes; only an Alt key together with one of the next set is refused, so Alt+Tab and
// Alt+F4 fail.
constexpr std::array kDocumentAltKeys = {KeyCode::alt, KeyCode::left_alt, KeyCode::right_alt};
constexpr std::array kDocumentAltRefused = {KeyCode::tab, KeyCode::escape, KeyCode::delete_, KeyCode::f4};

// Probed in this order; the first one held ends the probe.
constexpr std::array<int, 8> kDocumentIdleKeys = {winport::kVkLButton, winport::kVkRButton, winport::kVkMButton,
                                                  winport::kVkShift,   winport::kVkControl, winport::kVkMenu,
                                                  winport::kVkLWin,    winport::kVkRWin};

template <std::size_t N>
bool holds_any(const std::vector<KeyCode>& keys, const std::array<KeyCode, N>& set) {
  return std::any_of(keys.begin(), keys.end(),
                     [&](KeyCode k) { return std::find(set.begin(), set.end(), k) != set.end(); });
}

}  // namespace

base::Expected<DocumentContext, std::string> find_foreground_document_window(winport::World& w) {
  const winport::WindowHandle hwnd = w.foreground();
  if (hwnd == 0) return base::fail(std::string(kNoForegroundDocument));

  auto owner = winport::get_window_thread_process_id(hwnd, w);
  if (!owner) return base::fail(std::string(kDocumentWindowUncheckable));
  auto process = winport::open_process(winport::kProcessQueryLimitedInformation, false, owner->process_id, w);
  if (!process) return base::fail(std::string(kDocumentWindowUncheckable));
  // The handle is needed only for the image name, so it is closed before that result is examined.
  auto image = process->query_full_process_image_name(winport::kProcessNameWin32, kDocumentTextCapacity);
  (void)process->close();  // a failed close changes nothing for the check
  if (!image) return base::fail(std::string(kDocumentProgramUnknown));

  // Lower-casing makes the program-name match case-insensitive, so "WINWORD.EXE" and "winword.exe"
  // both pass.
  const std::string name = base::ascii_to_lower(image_file_name(document_text(*image)));
  if (name != "winword.exe" && name != "wps.exe") return base::fail(std::string(kNotADocumentProgram));

  auto class_name = winport::get_class_name(hwnd, kDocumentTextCapacity, w);
  // An unreadable class becomes empty text, which is never "#32770", so only the popup test can
  // refuse in that case.
  const std::string class_text = class_name ? document_text(*class_name) : std::string();
  // "#32770" is the standard dialog class, and GetLastActivePopup returns another window while an
  // owned popup is active; either one means a dialog is in front.
  if (class_text == "#32770" || winport::get_last_active_popup(hwnd, w) != hwnd) {
    return base::fail(std::string(kDocumentDialogInFront));
  }

  auto title = winport::get_window_text(hwnd, kDocumentTextCapacity, w);
  const std::string title_text = title ? document_text(*title) : std::string();
  // A title of only whitespace counts as blank, so an accepted context always has a visible title.
  if (base::unicode_trim(title_text).empty()) return base::fail(std::string(kDocumentTitleBlank));

  return DocumentContext{hwnd, owner->process_id, title_text, name, class_text};
}

base::Expected<KeyChord, std::string> check_document_shortcut_allowed(std::vector<KeyCode> keys) {
  auto chord = quelto::model::validate_key_chord(std::move(keys));
  // The chord rules run first, so a malformed chord reports their error and never reaches the
  // document rules.
  if (!chord) return base::fail(quelto::model::format_send_input_error(chord.error()));
  if (holds_any(chord->keys, kDocumentRefusedKeys)) return base::fail(std::string(kDocumentSystemKey));
  if (holds_any(chord->keys, kDocumentAltKeys) && holds_any(chord->keys, kDocumentAltRefused)) {
    return base::fail(std::string(kDocumentSwitchOrClose));
  }
  return std::move(*chord);
}

base::Expected<void, std::string> check_document_input_idle(const DocumentContext& confirmed, winport::World& w) {
  auto now = find_foreground_document_window(w);
  if (!now) return base::fail(std::move(now).error());
  // Any difference from the confirmed context fails, even when the fresh lookup itself succeeds.
  if (*now != confirmed) return base::fail(std::string(kDocumentWindowChanged));
  for (int vk : kDocumentIdleKeys) {
    // The high bit of the async state is set while the key is down; the first held key in the
    // probe order ends the loop.
    if ((static_cast<std::uint16_t>(winport::get_async_key_state(vk, w)) & 0x8000) != 0) {
      return base::fail(std::string(kDocumentInputHeld));
    }
  }
  return {};
}

}  // namespace quelto::windows
