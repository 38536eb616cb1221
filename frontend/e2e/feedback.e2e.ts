// The daily feedback card against the stand-in assistant's /daily-feedback, the program's own
// assistant (its calls reach no other): the whole day from switching collection on to an
// edited report sent with its diagnostics preview.

import { writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "@playwright/test";
import { expect, openMain, test } from "./fixtures";
import { withManagedAssistant } from "./managed_assistant";
import { recordLines, standInRecords } from "./stand_in";

const OPEN_FEEDBACK = { "quelto.activePage": "feedback", "mivora.guide.dismissed.v1": "1" };

async function record(page: Page, area: string, issue: string, summary: string) {
  await page.getByRole("combobox", { name: "功能", exact: true }).selectOption(area);
  await page.getByRole("combobox", { name: "问题类型", exact: true }).selectOption(issue);
  await page.getByLabel("问题描述").fill(summary);
  await page.getByRole("button", { name: "记录", exact: true }).click();
}

test("collects, edits and sends a day's feedback with its diagnostics preview", async ({ page }) => {
  const records = standInRecords();
  const modules = JSON.stringify({ input_controls: true, radezer: true });
  await withManagedAssistant({ config: { "feature-modules.json": modules }, env: { QUELTO_STAND_IN_RECORD_DIR: records } }, async (app) => {
    await openMain(app, page, OPEN_FEEDBACK);
    const card = page.locator(".feedback-card");
    const status = card.getByRole("status");
    await expect(card.locator(".badge")).toHaveText("未开启");

    await card.getByLabel("反馈收集方式").selectOption("review");
    await expect(status).toHaveText("已保存。");
    await expect(card.locator(".badge")).toHaveText("确认后上传");

    // A summary the assistant refuses stays in the field.
    writeFileSync(join(records, "scenario.json"), JSON.stringify({ endpoints: { "/daily-feedback": { code: 503, body: { error: "反馈服务暂不可用" } } } }));
    await record(page, "语音输入", "反应慢", "按下后两秒才出字");
    await expect(status).toHaveText("反馈服务暂不可用");
    await expect(page.getByLabel("问题描述")).toHaveValue("按下后两秒才出字");
    writeFileSync(join(records, "scenario.json"), "{}");

    await page.getByRole("button", { name: "记录", exact: true }).click();
    await expect(status).toHaveText("已保存。");
    await expect(page.getByLabel("问题描述")).toHaveValue("");
    await expect(card.locator(".plain-list li")).toHaveText([/语音输入 · 反应慢：按下后两秒才出字（1）$/]);

    await card.getByRole("button", { name: "放弃今日未上传的问题" }).click();
    await expect(card.locator(".plain-list")).toHaveCount(0);

    await record(page, "按键映射", "结果不对", "返回键打开了开始菜单");
    await expect(card.locator(".plain-list li")).toHaveCount(1);
    await card.getByRole("button", { name: "整理今日反馈" }).click();
    const report = card.locator(".report").first();
    await expect(report.getByLabel("报告内容")).toHaveValue(/返回键打开了开始菜单/);

    const edited = "今天返回键两次打开了开始菜单，其余正常。";
    await report.getByLabel("报告内容").fill(edited);
    await report.getByRole("button", { name: "保存修改" }).click();
    await expect(status).toHaveText("已保存。");
    await expect(report.getByRole("button", { name: "保存修改" })).toBeDisabled();

    await report.getByRole("button", { name: "预览诊断详情" }).click();
    await expect(status).toHaveText("已生成本机预览；详情尚未上传。");
    await expect(report.locator(".diagnostics-preview")).toContainText("已连接 RC001");

    await report.getByRole("button", { name: "确认上传" }).click();
    await expect(status).toHaveText("服务器已接收，已汇入官网反馈。");
    await expect(card.locator(".diagnostics-preview")).toHaveCount(0);
    await expect(report.locator(".hint").first()).toContainText("已上传");
    await expect(report.locator("pre")).toHaveText(edited);

    const sent = recordLines(records, "feedback-sent.jsonl");
    expect(sent).toHaveLength(1);
    expect(sent[0]).toMatchObject({ action: "send", content: edited, diagnostics_hash: expect.stringMatching(/^[0-9a-f]{16}$/) });
  });
});
