/*
 * Drives the document-window checks against a simulated system. The fixture starts processes with
 * chosen image paths, titles and window classes in the foreground of a ManualWorld, and injects
 * one-shot failures of system calls through JSON control lines. find_foreground_document_window
 * must return a DocumentContext only for a Word or WPS window with a non-blank title and no dialog
 * in front, and a distinct error constant in each other case. check_document_input_idle repeats
 * those window checks, then compares the result with a context confirmed earlier and looks for
 * held keys or buttons. check_document_shortcut_allowed is tested on its own, without a world.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quelto-windows/input/document_control.h"
#include "test-support/sim/world.h"
#include "winport/input.h"
#include "winport/sim/input_sim.h"
#include "winport/sim/sim_world.h"
#include "winport/sim/system_sim.h"
#include "winport/sim/window_text_ops.h"

namespace quelto::windows {
namespace {

using model::DocumentContext;
using model::KeyChord;
using model::KeyCode;
using winport::WindowHandle;

constexpr const char* kWordImage = R"(C:\Program Files\Microsoft Office\root\Office16\WINWORD.EXE)";

// A Word document in the foreground of a world of its own.
class DocumentControlTest : public ::testing::Test {
 protected:
  // Each call adds a process whose window becomes the foreground, so later finds see the most
  // recent one; on a failed start the test fails, and pid_ and the returned handle are both 0.
  WindowHandle start(std::string image, std::string title = " 报告.docx - Word ", std::string class_name = "OpusApp") {
    winport::ProcessSpec spec;
    spec.image = std::move(image);
    spec.title = std::move(title);
    spec.class_name = std::move(class_name);
    spec.foreground = true;
    auto started = winport::SystemSim(*w_.world).start_process(std::move(spec));
    EXPECT_TRUE(started) << started.error();
    pid_ = started ? started->pid : 0;
    return started ? started->window : 0;
  }
  base::Expected<DocumentContext, std::string> find() { return find_foreground_document_window(*w_.world); }
  base::Expected<void, std::string> idle(const DocumentContext& c) { return check_document_input_idle(c, *w_.world); }
  std::string control(std::string_view line) { return w_.world->handle_control_line(line); }

  quelto::testing::ManualWorld w_;
  winport::ProcessId pid_ = 0;
};

TEST_F(DocumentControlTest, FindsTheForegroundWordDocument) {
  const WindowHandle doc = start(kWordImage);
  auto found = find();
  ASSERT_TRUE(found) << found.error();
  // The title as the system gives it, untrimmed; the image name lower-cased.
  EXPECT_EQ(*found, (DocumentContext{doc, pid_, " 报告.docx - Word ", "winword.exe", "OpusApp"}));
}

TEST_F(DocumentControlTest, OnlyWordAndWpsAreDocumentPrograms) {
  const struct {
    const char* image;
    bool accepted;
  } cases[] = {
      {R"(C:\Office\WINWORD.EXE)", true}, {"C:/WPS Office/office6/Wps.Exe", true},
      {R"(C:\WPS Office\office6\wpp.exe)", false}, {R"(C:\Windows\notepad.exe)", false},
      {R"(C:\Office\winword.exe.bak)", false},
  };
  // Acceptance goes by the file name at the end of the path, with either slash style and any
  // letter case: Wps.Exe passes, while wpp.exe and a name with a further .bak extension do not.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    start(c.image);
    auto found = find();
    EXPECT_EQ(found.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(found.error(), kNotADocumentProgram);
    }
  }
}

TEST_F(DocumentControlTest, EachWindowCheckHasItsText) {
  while (w_.world->foreground() != 0) w_.world->destroy_window(w_.world->foreground());
  EXPECT_EQ(find().error(), kNoForegroundDocument);

  start(kWordImage);
  // Each injected failure has times set to 1, so it spoils only the next find; the find after the
  // last injection succeeds with the same window.
  control(R"({"op":"port.fail","call":"OpenProcess","win32":5,"times":1})");
  EXPECT_EQ(find().error(), kDocumentWindowUncheckable);
  control(R"({"op":"port.fail","call":"QueryFullProcessImageNameW","win32":31,"times":1})");
  EXPECT_EQ(find().error(), kDocumentProgramUnknown);
  control(R"({"op":"port.fail","call":"GetWindowThreadProcessId","win32":1400,"times":1})");
  EXPECT_EQ(find().error(), kDocumentWindowUncheckable);
  EXPECT_TRUE(find());

  // A document whose window is itself of the dialog class, and one with a blank title.
  start(kWordImage, "选项", "#32770");
  EXPECT_EQ(find().error(), kDocumentDialogInFront);
  // A title made of spaces, a tab and an ideographic space counts as blank, so the blank check
  // covers more than ASCII white space.
  start(kWordImage, " \t\u3000", "OpusApp");
  EXPECT_EQ(find().error(), kDocumentTitleBlank);
}

TEST_F(DocumentControlTest, AModalDialogBlocksTheDocumentWhicheverIsInFront) {
  const WindowHandle doc = start(kWordImage);
  // An owned dialog is reported the same way whether it or its document holds the foreground, and
  // only destroying the dialog clears the block.
  auto dialog = winport::open_owned_window(*w_.world, doc, "另存为", "#32770", true);
  ASSERT_TRUE(dialog);
  EXPECT_EQ(find().error(), kDocumentDialogInFront);  // the dialog is the foreground window
  ASSERT_TRUE(w_.world->set_foreground(doc));
  EXPECT_EQ(find().error(), kDocumentDialogInFront);  // the document's last active pop-up
  ASSERT_TRUE(w_.world->destroy_window(*dialog));
  EXPECT_TRUE(find());
}

TEST_F(DocumentControlTest, InputIdleNeedsTheConfirmedDocumentAndNothingHeld) {
  const WindowHandle doc = start(kWordImage);
  const DocumentContext confirmed = find().value();
  EXPECT_TRUE(idle(confirmed));

  // Saved under a new name: same window and process, another title.
  ASSERT_TRUE(w_.world->set_window_title(doc, "新报告.docx - Word"));
  EXPECT_EQ(idle(confirmed).error(), kDocumentWindowChanged);
  ASSERT_TRUE(w_.world->set_window_title(doc, confirmed.title));

  winport::InputSim input(*w_.world);
  // The third argument is false for the press and true for the release; the left Shift held
  // between them is reported as held input, and so is a held mouse button.
  ASSERT_TRUE(input.physical_key(winport::kVkLShift, 0x2A, false));
  EXPECT_EQ(idle(confirmed).error(), kDocumentInputHeld);
  ASSERT_TRUE(input.physical_key(winport::kVkLShift, 0x2A, true));
  EXPECT_TRUE(idle(confirmed));

  input.set_mouse_button_held(winport::MouseButton::middle, true);
  EXPECT_EQ(idle(confirmed).error(), kDocumentInputHeld);
  input.set_mouse_button_held(winport::MouseButton::middle, false);

  // A dialog opened since the confirmation is reported as such, before any comparison.
  auto dialog = winport::open_owned_window(*w_.world, doc, "", "#32770", false);
  EXPECT_EQ(idle(confirmed).error(), kDocumentDialogInFront);
  w_.world->destroy_window(*dialog);

  // With Notepad in front, the idle check fails as a non-document program rather than as a changed
  // window, so the program check comes before the comparison with the confirmed context.
  start(R"(C:\Windows\notepad.exe)");
  EXPECT_EQ(idle(confirmed).error(), kNotADocumentProgram);
}

// An allowed chord comes back unchanged as a KeyChord, and a refused one gives the exact text. Alt
// with F4, Tab or Delete, from any Alt key, is a switch or close. A Windows key or media key is a
// system key. A chord needs one to four distinct keys.
TEST(DocumentShortcutTest, RefusesSystemKeysAndAltSwitches) {
  using K = KeyCode;
  const struct {
    std::vector<K> keys;
    std::string error;  // empty: allowed
  } cases[] = {
      {{K::control, K::s}, ""},
      {{K::alt, K::h}, ""},
      {{K::control, K::left_windows}, kDocumentSystemKey},
      {{K::media_play_pause}, kDocumentSystemKey},
      {{K::alt, K::f4}, kDocumentSwitchOrClose},
      {{K::right_alt, K::tab}, kDocumentSwitchOrClose},
      {{K::left_alt, K::delete_}, kDocumentSwitchOrClose},
      {{K::escape}, ""},
      {{K::alt, K::left_windows, K::tab}, kDocumentSystemKey},  // that check comes first
      {{}, "a shortcut must contain at least one key"},
      {{K::control, K::alt, K::shift, K::a, K::b}, "a shortcut may contain at most 4 keys, got 5"},
      {{K::control, K::apps, K::control}, "a shortcut contains duplicate key Control"},
  };
  for (const auto& c : cases) {
    auto r = check_document_shortcut_allowed(c.keys);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, KeyChord{c.keys});
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace quelto::windows
