# Picks WeType's microphone in WeType's own settings window, for remote dictation.
#
# Reads one JSON line {"names": [...], "target": "..."} from standard input and prints one
# JSON line: {"ok": true, "selected": target, "changed": bool} or {"ok": false, "error": text}.
# The window is read by text recognition on an in-memory capture of that window alone, and
# clicks are posted to it: the real mouse never moves and no file of WeType is written.
# Windows-only libraries are imported inside the functions that use them, so the pure
# helpers import anywhere.

import json
import re
import sys
import time

GENERIC_FAILURE = "麦克风切换失败，请检查微信输入法设置"

SETTINGS_CLASS = "wetype.flutter.setting"
SETTINGS_TITLES = ("设置", "Settings")
SETTINGS_EXES = ("wetype_renderer.exe", "wetype_update.exe")
FLUTTER_CLASS = "FLUTTERVIEW"

MIN_CONFIDENCE = 0.7
VALUE_MIN_DX = 80
ROW_MAX_DY = 25
MIN_PREFIX = 10

WM_LBUTTONDOWN = 0x0201
WM_LBUTTONUP = 0x0202
SW_HIDE = 0
SW_SHOWNOACTIVATE = 4
PW_RENDERFULLCONTENT = 2


class HelperError(Exception):
    """A failure whose message is shown to the user as it is."""


# --- pure helpers ---------------------------------------------------------------------------

def normalized(text):
    lowered = text.lower()
    kept = "".join(
        c for c in lowered
        if ("a" <= c <= "z") or ("0" <= c <= "9") or ("\u4e00" <= c <= "\u9fff"))
    # Text recognition cannot tell capital I from small l.
    return kept.replace("l", "i")


_SPLIT = re.compile(r"\.{2,}|…+")


def matching(text, names):
    pieces = _SPLIT.split(text)
    prefix = normalized(pieces[0])
    suffix = normalized(pieces[-1]) if len(pieces) > 1 else ""
    if len(prefix) < MIN_PREFIX:
        return []
    found = []
    for name in names:
        n = normalized(name)
        if not (n.startswith(prefix) or prefix.startswith(n)):
            continue
        if suffix and not n.endswith(suffix):
            continue
        found.append(name)
    return found


def check_target(target, names):
    count = names.count(target)
    if count > 1:
        raise HelperError("存在同名麦克风，请先在 Windows 中为设备设置不同名称")
    if count == 0:
        raise HelperError("所选麦克风不存在")


def box_center(box):
    xs = [p[0] for p in box]
    ys = [p[1] for p in box]
    return sum(xs) / len(xs), sum(ys) / len(ys)


def recognised_lines(results):
    """OCR results [(box, text, confidence), ...] as [{text, x, y}] above the threshold."""
    lines = []
    for box, text, confidence in results or []:
        if float(confidence) < MIN_CONFIDENCE:
            continue
        x, y = box_center(box)
        lines.append({"text": text, "x": x, "y": y})
    return lines


def current_value(lines):
    anchors = [line for line in lines if line["text"] == "麦克风"]
    if len(anchors) != 1:
        raise HelperError("未找到麦克风选择项，请在微信输入法设置中打开语音输入页面")
    anchor = anchors[0]
    values = [line for line in lines
              if line["x"] > anchor["x"] + VALUE_MIN_DX and abs(line["y"] - anchor["y"]) < ROW_MAX_DY]
    if len(values) != 1:
        raise HelperError("麦克风选择项不明确，已停止自动操作")
    return values[0]


def voice_tab(lines):
    tabs = [line for line in lines if line["text"] == "语音输入"]
    if not tabs:
        raise HelperError("微信输入法设置页面未识别，未修改麦克风")
    return min(tabs, key=lambda line: line["x"])


def option_candidates(lines, current, target, names):
    return [line for line in lines
            if abs(line["y"] - current["y"]) > ROW_MAX_DY and matching(line["text"], names) == [target]]


def pack_point(x, y):
    return ((y & 0xFFFF) << 16) | (x & 0xFFFF)


def reply_text(reply):
    return json.dumps(reply, ensure_ascii=True, separators=(",", ":"))


# --- the window -----------------------------------------------------------------------------

def find_settings_window():
    import psutil
    import win32gui
    import win32process

    found = []

    def visit(hwnd, _):
        if win32gui.GetClassName(hwnd) != SETTINGS_CLASS:
            return True
        if win32gui.GetWindowText(hwnd) not in SETTINGS_TITLES:
            return True
        _, pid = win32process.GetWindowThreadProcessId(hwnd)
        try:
            exe = psutil.Process(pid).name().lower()
        except Exception:
            return True
        if exe in SETTINGS_EXES:
            found.append(hwnd)
        return True

    win32gui.EnumWindows(visit, None)
    if len(found) != 1:
        raise HelperError("请先启动微信输入法；未找到唯一的设置窗口")
    return found[0]


def find_flutter_view(window):
    import win32gui

    views = []

    def visit(hwnd, _):
        if win32gui.GetClassName(hwnd) == FLUTTER_CLASS:
            views.append(hwnd)
        return True

    win32gui.EnumChildWindows(window, visit, None)
    if len(views) != 1:
        raise HelperError("微信输入法界面版本暂不支持自动选择麦克风")
    return views[0]


class Window:
    def __init__(self, hwnd, view, engine):
        self.hwnd = hwnd
        self.view = view
        self.engine = engine

    def lines(self):
        import win32gui
        import win32ui
        from PIL import Image
        from ctypes import windll

        left, top, right, bottom = win32gui.GetWindowRect(self.hwnd)
        width, height = right - left, bottom - top
        window_dc = win32gui.GetWindowDC(self.hwnd)
        source = win32ui.CreateDCFromHandle(window_dc)
        memory = source.CreateCompatibleDC()
        bitmap = win32ui.CreateBitmap()
        try:
            bitmap.CreateCompatibleBitmap(source, width, height)
            memory.SelectObject(bitmap)
            if not windll.user32.PrintWindow(self.hwnd, memory.GetSafeHdc(), PW_RENDERFULLCONTENT):
                raise HelperError("无法读取微信输入法设置界面")
            info = bitmap.GetInfo()
            bits = bitmap.GetBitmapBits(True)
            image = Image.frombuffer("RGB", (info["bmWidth"], info["bmHeight"]), bits, "raw", "BGRX", 0, 1)
        finally:
            win32gui.DeleteObject(bitmap.GetHandle())
            memory.DeleteDC()
            source.DeleteDC()
            win32gui.ReleaseDC(self.hwnd, window_dc)
        import numpy
        results, _ = self.engine(numpy.array(image))
        return recognised_lines(results)

    def click(self, line):
        import win32api
        import win32gui

        left, top, _, _ = win32gui.GetWindowRect(self.hwnd)
        x, y = win32gui.ScreenToClient(self.view, (left + round(line["x"]), top + round(line["y"])))
        point = pack_point(x, y)
        win32api.PostMessage(self.view, WM_LBUTTONDOWN, 1, point)
        win32api.PostMessage(self.view, WM_LBUTTONUP, 0, point)
        time.sleep(0.45)


def make_engine():
    from rapidocr_onnxruntime import RapidOCR

    return RapidOCR(intra_op_num_threads=1, inter_op_num_threads=1)


def change(target, names):
    import win32gui
    from ctypes import windll

    windll.user32.SetProcessDPIAware()
    check_target(target, names)
    hwnd = find_settings_window()
    view = find_flutter_view(hwnd)
    was_visible = bool(win32gui.IsWindowVisible(hwnd))
    window = Window(hwnd, view, make_engine())
    tab = None
    try:
        if not was_visible:
            win32gui.ShowWindow(hwnd, SW_SHOWNOACTIVATE)
        time.sleep(0.2)
        tab = voice_tab(window.lines())
        # Also closes a list left open by an earlier run.
        window.click(tab)
        current = current_value(window.lines())
        if matching(current["text"], names) == [target]:
            return {"ok": True, "selected": target, "changed": False}
        window.click(current)
        options = []
        for _ in range(2):
            options = option_candidates(window.lines(), current, target, names)
            if len(options) == 1:
                break
            time.sleep(0.4)
        if len(options) != 1:
            raise HelperError("麦克风名称截断或重复，不能可靠区分；请在微信输入法中手动选择")
        window.click(options[0])
        if matching(current_value(window.lines())["text"], names) != [target]:
            raise HelperError("微信输入法未确认麦克风切换，未启动语音输入")
        return {"ok": True, "selected": target, "changed": True}
    finally:
        if tab is not None:
            window.click(tab)
        if not was_visible:
            win32gui.ShowWindow(hwnd, SW_HIDE)


def handle(line, change_fn=None):
    change_fn = change_fn or change
    try:
        request = json.loads(line)
    except ValueError as error:
        return {"ok": False, "error": str(error)}
    try:
        return change_fn(request["target"], request["names"])
    except HelperError as error:
        return {"ok": False, "error": str(error)}
    except Exception:
        return {"ok": False, "error": GENERIC_FAILURE}


def main():
    line = sys.stdin.readline()
    sys.stdout.write(reply_text(handle(line)) + "\n")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
