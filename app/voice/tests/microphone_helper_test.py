"""The microphone helper's pure parts, run with the system's Python (no Windows libraries)."""

import importlib.util
import json
import os
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SPEC = importlib.util.spec_from_file_location(
    "microphone_helper", os.path.join(HERE, "..", "remote-dictation-microphone.py"))
helper = importlib.util.module_from_spec(SPEC)
SPEC.loader.exec_module(helper)

CABLE = "CABLE Output (VB-Audio Virtual Cable)"


class NormalizedTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("CABLE Output (VB-Audio Virtual Cable)", "cabieoutputvbaudiovirtuaicabie"),
            ("麦克风 (Realtek)", "麦克风reaitek"),
            ("Il1", "ii1"),
            ("Ä-é_ö", ""),
            ("", ""),
        ]
        for text, expected in cases:
            self.assertEqual(helper.normalized(text), expected, text)


class MatchingTest(unittest.TestCase):
    names = [CABLE, "CABLE Input (VB-Audio Virtual Cable)", "Microphone (Realtek Audio)"]

    def test_cases(self):
        cases = [
            (CABLE, [CABLE]),
            # Recognised with a capital I where the name has a small l.
            ("CABIE Output (VB-Audio Virtual Cabie)", [CABLE]),
            # Truncated with an ellipsis: the visible start and end must identify one name.
            ("CABLE Output (VB-Au…Cable)", [CABLE]),
            ("CABLE Output (VB-Au...Cable)", [CABLE]),
            ("CABLE Outpu…", [CABLE]),
            # A prefix shared by two names identifies neither alone.
            ("CABLE …Cable)", []),
            ("CABLE In…", []),
            # Fewer than 10 normalised characters is never enough.
            ("CABLE Ou…", []),
            ("Microphone (Realtek Audio)", ["Microphone (Realtek Audio)"]),
            ("CABLE Output (VB-Au…Speaker)", []),
        ]
        for text, expected in cases:
            self.assertEqual(helper.matching(text, self.names), expected, text)

    def test_longer_text_than_name_matches_when_it_starts_with_the_name(self):
        self.assertEqual(helper.matching("Microphone (Realtek Audio) 默认", self.names),
                         ["Microphone (Realtek Audio)"])


class ScreenReadingTest(unittest.TestCase):
    def line(self, text, x, y):
        return {"text": text, "x": x, "y": y}

    def test_recognised_lines_keep_confident_ones_at_box_centres(self):
        results = [
            ([[0, 0], [10, 0], [10, 4], [0, 4]], "语音输入", 0.95),
            ([[0, 0], [2, 0], [2, 2], [0, 2]], "noise", 0.69),
            ([[4, 4], [8, 4], [8, 8], [4, 8]], "麦克风", 0.7),
        ]
        self.assertEqual(helper.recognised_lines(results), [
            {"text": "语音输入", "x": 5.0, "y": 2.0},
            {"text": "麦克风", "x": 6.0, "y": 6.0},
        ])
        self.assertEqual(helper.recognised_lines(None), [])

    def test_current_value_is_the_one_line_right_of_the_anchor(self):
        lines = [self.line("麦克风", 100, 200), self.line(CABLE, 300, 210), self.line("other", 300, 260),
                 self.line("near", 150, 200)]
        self.assertEqual(helper.current_value(lines)["text"], CABLE)

    def test_current_value_failures(self):
        cases = [
            ([], "未找到麦克风选择项，请在微信输入法设置中打开语音输入页面"),
            ([self.line("麦克风", 1, 1), self.line("麦克风", 1, 100)],
             "未找到麦克风选择项，请在微信输入法设置中打开语音输入页面"),
            ([self.line("麦克风", 100, 200)], "麦克风选择项不明确，已停止自动操作"),
            ([self.line("麦克风", 100, 200), self.line("a", 300, 200), self.line("b", 400, 205)],
             "麦克风选择项不明确，已停止自动操作"),
        ]
        for lines, text in cases:
            with self.assertRaises(helper.HelperError) as raised:
                helper.current_value(lines)
            self.assertEqual(str(raised.exception), text)

    def test_voice_tab_is_the_leftmost(self):
        lines = [self.line("语音输入", 300, 10), self.line("语音输入", 40, 90)]
        self.assertEqual(helper.voice_tab(lines)["x"], 40)
        with self.assertRaises(helper.HelperError) as raised:
            helper.voice_tab([self.line("语音", 1, 1)])
        self.assertEqual(str(raised.exception), "微信输入法设置页面未识别，未修改麦克风")

    def test_option_candidates_skip_the_current_row(self):
        current = self.line("Microphone (Realtek Audio)", 300, 200)
        names = [CABLE, "Microphone (Realtek Audio)"]
        lines = [current, self.line(CABLE, 300, 220), self.line(CABLE, 300, 260)]
        self.assertEqual(helper.option_candidates(lines, current, CABLE, names), [lines[2]])

    def test_pack_point(self):
        self.assertEqual(helper.pack_point(0x12, 0x34), 0x00340012)
        self.assertEqual(helper.pack_point(-1, 2), 0x0002FFFF)


class RequestTest(unittest.TestCase):
    def test_duplicate_and_missing_target(self):
        for names, text in [([CABLE, CABLE], "存在同名麦克风，请先在 Windows 中为设备设置不同名称"),
                            (["x"], "所选麦克风不存在")]:
            with self.assertRaises(helper.HelperError) as raised:
                helper.check_target(CABLE, names)
            self.assertEqual(str(raised.exception), text)

    def test_handle_replies(self):
        def raises(error):
            def change(target, names):
                raise error
            return change

        ok = helper.handle(json.dumps({"names": [CABLE], "target": CABLE}),
                           lambda t, n: {"ok": True, "selected": t, "changed": False})
        self.assertEqual(ok, {"ok": True, "selected": CABLE, "changed": False})
        self.assertEqual(helper.handle('{"names": []}', lambda t, n: None),
                         {"ok": False, "error": helper.GENERIC_FAILURE})
        self.assertEqual(helper.handle("[1]", lambda t, n: None), {"ok": False, "error": helper.GENERIC_FAILURE})
        self.assertEqual(helper.handle('{"names":[],"target":"x"}', raises(helper.HelperError("所选麦克风不存在"))),
                         {"ok": False, "error": "所选麦克风不存在"})
        self.assertEqual(helper.handle('{"names":[],"target":"x"}', raises(ImportError("win32gui"))),
                         {"ok": False, "error": helper.GENERIC_FAILURE})
        broken = helper.handle("{not json", lambda t, n: None)
        self.assertFalse(broken["ok"])
        self.assertTrue(broken["error"])
        self.assertNotEqual(broken["error"], helper.GENERIC_FAILURE)

    def test_without_windows_libraries_the_change_fails_generically(self):
        reply = helper.handle(json.dumps({"names": [CABLE], "target": CABLE}))
        self.assertEqual(reply, {"ok": False, "error": helper.GENERIC_FAILURE})

    def test_reply_is_one_ascii_line(self):
        text = helper.reply_text({"ok": False, "error": "所选麦克风不存在"})
        self.assertTrue(text.isascii())
        self.assertNotIn("\n", text)
        self.assertEqual(json.loads(text)["error"], "所选麦克风不存在")


if __name__ == "__main__":
    unittest.main()
