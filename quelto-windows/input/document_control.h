#pragma once
// Document control: the checks before a button-map request sends an editing shortcut to a
// word-processor document. The foreground window must be a Word (winword.exe) or WPS
// (wps.exe) document with no dialog in front, still the window the requester confirmed,
// while the user holds no mouse button or modifier; the chord can never switch or close
// applications, press the Windows key or send media keys. Stateless; each check reads the
// system afresh, so the state may change between a check and the injection after it.

#include <string>
#include <vector>

#include "base/result.h"
#include "quelto-model/document_context.h"
#include "quelto-model/key_code.h"

namespace quelto::winport {
class World;
World& world();
}  // namespace quelto::winport

namespace quelto::windows {

inline constexpr const char* kNoForegroundDocument = "没有前台文档窗口";
inline constexpr const char* kDocumentWindowUncheckable = "无法检查文档窗口";
inline constexpr const char* kDocumentProgramUnknown = "无法确认文档程序";
inline constexpr const char* kNotADocumentProgram = "请先切到 Word 或 WPS 文字的文档编辑区；不会操作其他程序";
inline constexpr const char* kDocumentDialogInFront = "文档有弹出对话框，请先处理后再操作";
inline constexpr const char* kDocumentTitleBlank = "无法确认文档窗口标题";
inline constexpr const char* kDocumentWindowChanged = "文档窗口已切换，未发送按键；请重新确认当前文档";
inline constexpr const char* kDocumentInputHeld = "检测到鼠标按键或修饰键仍按下，暂停文档操作，不抢占输入";
inline constexpr const char* kDocumentSystemKey = "文档控制不发送 Windows、系统菜单或媒体快捷键";
inline constexpr const char* kDocumentSwitchOrClose = "请不要通过文档快捷键切换、关闭应用或执行系统操作";

// The buffer every text of the window and its process is read into, in UTF-16 units.
inline constexpr std::uint32_t kDocumentTextCapacity = 2048;

// The foreground window as a document context, or the first check it fails.
base::Expected<quelto::model::DocumentContext, std::string> find_foreground_document_window(
    winport::World& w = winport::world());

// The chord unchanged when a document may receive it; else the chord rules' own text (the
// SendInput error's), then the refused-key and Alt-combination texts, in that order.
base::Expected<quelto::model::KeyChord, std::string> check_document_shortcut_allowed(
    std::vector<quelto::model::KeyCode> keys);

// Success when the foreground document is still exactly `confirmed` and no mouse button,
// Shift, Control, Alt or Windows key is held.
base::Expected<void, std::string> check_document_input_idle(const quelto::model::DocumentContext& confirmed,
                                                            winport::World& w = winport::world());

}  // namespace quelto::windows
