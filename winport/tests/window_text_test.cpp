/*
 * Checks that window titles are read with truncation to the buffer size, and that owned popups
 * opened, retitled and closed through JSON control lines move the foreground and the last active
 * popup. Control replies are parsed back into JSON so their "handle" and "ok" members can be
 * checked.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "test-support/sim/world.h"
#include "winport/sim/sim_world.h"
#include "winport/sim/system_sim.h"
#include "winport/window_text.h"

namespace quelto::winport {
namespace {

TEST(WindowTextTest, TitlesPopupsAndTheirControlOps) {
  testing::ManualWorld w;
  SimWorld& world = *w.world;
  ProcessSpec spec;
  spec.image = R"(C:\Office\WINWORD.EXE)";
  spec.title = "a.docx - Word";
  spec.class_name = "OpusApp";
  spec.foreground = true;
  const WindowHandle doc = SystemSim(world).start_process(spec).value().window;

  EXPECT_EQ(get_window_text(doc, 2048, world).value(), u"a.docx - Word");
  // A limit of 3 yields only the two characters "a.", so the count includes one slot that is not
  // filled with title text.
  EXPECT_EQ(get_window_text(doc, 3, world).value(), u"a.");
  // A zero-sized buffer is an error rather than an empty title.
  EXPECT_EQ(get_window_text(doc, 0, world).error(), kErrorInsufficientBuffer);
  EXPECT_EQ(get_window_text(0x1, 16, world).error(), kErrorInvalidWindowHandle);
  // With no popup open, the window is its own last active popup.
  EXPECT_EQ(get_last_active_popup(doc, world), doc);

  // value() assumes every control reply is well-formed JSON.
  auto reply = [&](std::string_view line) { return base::json::parse(world.handle_control_line(line)).value(); };
  // The dialog is opened for doc, takes the foreground and shares doc's process id.
  auto opened = reply(R"({"op":"window.open","owner":)" + std::to_string(doc) + R"(,"title":"选项"})");
  ASSERT_TRUE(opened.get("handle")) << base::json::to_compact(opened).value_or("");
  const WindowHandle dialog = static_cast<WindowHandle>(*opened.get("handle")->as_u64());
  EXPECT_EQ(world.foreground(), dialog);
  EXPECT_EQ(world.window(dialog)->class_name, "#32770");
  EXPECT_EQ(world.window(dialog)->pid, world.window(doc)->pid);
  EXPECT_EQ(get_last_active_popup(doc, world), dialog);

  EXPECT_EQ(reply(R"({"op":"window.title","window":)" + std::to_string(doc) + R"(,"title":"b.docx - Word"})")
                .get("ok")->as_bool(), true);
  EXPECT_EQ(get_window_text(doc, 2048, world).value(), u"b.docx - Word");
  // Closing the dialog hands the foreground back to its owner.
  EXPECT_EQ(reply(R"({"op":"window.close","window":)" + std::to_string(dialog) + "}").get("ok")->as_bool(), true);
  EXPECT_EQ(world.foreground(), doc);
  EXPECT_EQ(get_last_active_popup(doc, world), doc);
  // Handle 1 is not a window, so both control lines report failure.
  EXPECT_EQ(reply(R"({"op":"window.title","window":1,"title":"x"})").get("ok")->as_bool(), false);
  EXPECT_EQ(reply(R"({"op":"window.open","owner":1})").get("ok")->as_bool(), false);
}

}  // namespace
}  // namespace quelto::winport
