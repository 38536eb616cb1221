// The capsule window and the capture window against the real binary: each opened through the
// shell's one-time URL of its own window label.

import type { Locator, Page } from "@playwright/test";
import { SAVED_RC1, expect, test } from "./fixtures";
import type { Quelto } from "./quelto";

async function openWindow(app: Quelto, page: Page, label: string): Promise<void> {
  const opened = await app.controlOp({ op: "shell.open_url", label });
  expect(opened.ok, JSON.stringify(opened)).toBe(true);
  await page.goto(String(opened.url));
  await page.waitForURL(/\/index\.html/);
}

type ShellWindow = { label: string; shown: boolean; innerSize?: { width: number; height: number } };

async function shellWindow(app: Quelto, label: string): Promise<ShellWindow | undefined> {
  const reply = await app.controlOp({ op: "shell.windows" });
  return (reply.windows as ShellWindow[]).find((w) => w.label === label);
}

test("the capsule shows its status, collapses into a pill when left and expands when the pointer comes back", async ({ app, page }) => {
  // Switching the capsule on makes its window (the assistant is not installed, so it is ours).
  const on = await app.invoke("set_ai_capsule_settings", { settings: { enabled: true } });
  expect(on.status, JSON.stringify(on.body)).toBe(200);
  await expect.poll(async () => (await shellWindow(app, "ai-capsule"))?.shown).toBe(true);
  // The size before the page runs: nothing can have collapsed the window yet.
  const expandedSize = (await shellWindow(app, "ai-capsule"))?.innerSize;
  expect(expandedSize).toBeDefined();

  await page.setViewportSize({ width: 310, height: 124 });
  await openWindow(app, page, "ai-capsule");
  const capsule = page.getByRole("region", { name: "岚宝字幕" });
  await expect(capsule).toBeVisible();
  // The capsule collapses a moment after it opens unless the pointer is on it; the test decides
  // when the pointer leaves. The capsule fills the window in both forms, so this point stays
  // inside it, and entering expands a capsule that collapsed before the pointer came.
  await page.mouse.move(150, 60);
  await expect(page.locator("html")).toHaveClass(/ai-capsule-window/);
  await expect(capsule.getByText("岚宝 · 待命")).toBeVisible();
  await expect(page.getByTestId("capsule-mode")).toHaveText(/^(语音打字 · 按住语音键打字|岚宝直连 · 按住语音键聊天)$/);
  // The status read reached the page: the ring speaks of the remote's link.
  await expect(capsule.locator(".remote-battery")).toHaveAttribute("title", /；遥控器未连接，电量未知$/);
  // Expanded again if it collapsed before the pointer came. On a slow machine the pointer can
  // arrive before the page listens for it, and then it never entered: it leaves and comes back,
  // as a user's would.
  await expect
    .poll(async () => {
      const size = (await shellWindow(app, "ai-capsule"))?.innerSize;
      if (size && size.width !== expandedSize!.width) {
        await page.mouse.move(1000, 1000);
        await page.mouse.move(150, 60);
      }
      return size;
    })
    .toEqual(expandedSize);

  // The window starts in the bottom-right corner, 24 px from both edges: the pointer leaving
  // docks it to the right as a vertical pill.
  await page.mouse.move(1000, 1000);
  const pill = page.getByRole("button", { name: "展开字幕浮窗" });
  await expect(pill).toBeVisible();
  await expect(capsule).toHaveClass(/vertical/);
  await expect.poll(async () => (await shellWindow(app, "ai-capsule"))?.innerSize?.width).toBeLessThan(expandedSize!.width);

  await pill.hover();
  await expect(page.getByTestId("capsule-mode")).toBeVisible();
  await expect.poll(async () => (await shellWindow(app, "ai-capsule"))?.innerSize).toEqual(expandedSize);
});

// The back end's lines of a voice press whose audio failed before the page could show it
// listening: the render loop starved of the processor until the audio queue overflowed, or a
// step of the start that ran out of its time. The press ended at once, as such a failure is
// meant to end it.
const PRESS_FAILED =
  /^(audio_session generation=\d+ action=(begin|stream) phase=completed terminal_result=failed |audio_begin result=err |audio_enqueue generation=\d+ result=failed |chord_press result=err |voice_prefix session=\d+ result=failed )/;

// Holds the voice key until the page shows it listening: the release is the test's own step,
// however long the page takes to show the press. Each press comes once the back end has ended
// the one before (its voice state idle again). On a machine loaded far past its cores the back
// end may end a press on its own (PRESS_FAILED) before the page saw it: that press is let go and
// the key pressed again, as a user would.
async function pressUntilListening(app: Quelto, status: Locator): Promise<void> {
  for (let attempt = 1; ; attempt++) {
    await expect
      .poll(async () => (await app.invoke("get_connection_snapshot")).body, { timeout: 60_000 })
      .toMatchObject({ phase: "ready", voiceState: "idle" });
    const seen = app.messages().length;
    const pressed = await app.controlOp({ op: "remote.voice_press", remote: "rc1", toneHz: 440 });
    expect(pressed.ok, JSON.stringify(pressed)).toBe(true);
    const outcome = async () => {
      if ((await status.textContent()) === "正在听…松开语音键后自动发送") return "listening";
      return app.messages().slice(seen).some((m) => PRESS_FAILED.test(m)) ? "failed" : "waiting";
    };
    await expect.poll(outcome, { timeout: 60_000, message: "the page listens, or the back end ends the press" }).not.toBe("waiting");
    if ((await outcome()) === "listening") return;
    expect(attempt, `presses the back end ended on its own:\n${app.messages().slice(seen).filter((m) => PRESS_FAILED.test(m)).join("\n")}`).toBeLessThan(3);
    const released = await app.controlOp({ op: "remote.voice_release", remote: "rc1" });
    expect(released.ok, JSON.stringify(released)).toBe(true);
  }
}

test.describe("capture", () => {
  test.use({ launch: { config: SAVED_RC1 } });

  test("two dictations in one page load are each sent to the assistant", async ({ app, page }) => {
    const shown = await app.invoke("show_capture_window");
    expect(shown.status, JSON.stringify(shown.body)).toBe(200);
    const sent: string[] = [];
    page.on("request", (r) => {
      if (r.url().includes("/ipc/invoke/send_radezer_chat")) sent.push((r.postDataJSON() as { text: string }).text);
    });
    await openWindow(app, page, "capture");
    const box = page.getByRole("textbox", { name: "对岚宝说话" });
    const status = page.getByTestId("capture-status");
    await expect(box).toBeFocused();
    await expect(status).toHaveText("按住语音键说话，或输入后回车发给岚宝", { timeout: 30_000 });
    // The remote links up at start.
    await expect.poll(async () => (await app.invoke("get_connection_snapshot")).body, { timeout: 30_000 }).toMatchObject({ phase: "ready" });
    // The voice goes to the cable's input, as the connection page chooses it.
    const endpoints = (await app.invoke("list_audio_endpoints")).body as { id: string; name: string }[];
    const cable = endpoints.find((e) => e.name.startsWith("CABLE Input"));
    expect((await app.invoke("select_audio_endpoint", { endpointId: cable!.id })).status).toBe(200);

    for (const words of ["打开微信", "明天早上八点提醒我开会"]) {
      await pressUntilListening(app, status);
      // What the input method types while the key is held.
      await box.pressSequentially(words);
      const released = await app.controlOp({ op: "remote.voice_release", remote: "rc1" });
      expect(released.ok, JSON.stringify(released)).toBe(true);
      await expect.poll(() => sent.includes(words), { timeout: 20_000 }).toBe(true);
      // Nothing here runs the assistant, so its answer is the refusal; the text waits in the box.
      await expect(status).toHaveText(/^发送失败：/);
      await expect(box).toHaveValue(words);
      await box.press("Escape");
      await expect(box).toHaveValue("");
    }
    expect(sent.slice(0, 1)).toEqual(["打开微信"]);
    expect(sent).toContain("明天早上八点提醒我开会");
  });
});
