import { fireEvent, render, screen } from "@testing-library/svelte";
import { flushSync } from "svelte";
import { describe, expect, it } from "vitest";
import type { Snapshot } from "../data/types";
import AppFrame from "./AppFrame.svelte";
import { testShell } from "../state/testing";

function readyShell(kind: "web" | "preview") {
  const { shell } = testShell(kind);
  shell.state = "ready";
  return shell;
}

const capture = (id: string, status: string) => ({ id, rawText: id, inputType: "text", timestamp: `2026-01-0${id.length}`, status });
const confirmedAt = (revision: number): Snapshot =>
  ({
    revision,
    entities: [],
    relations: [],
    events: [],
    proposals: [
      { id: "p", captureId: "c", status: "CONFIRMED", content: {}, provider: "m", createdAt: "", entityIds: [], undo: { appliedRevision: 4, before: {}, after: {} } },
    ],
  }) as never;

describe("AppFrame", () => {
  it("has five navigation buttons, the current one marked, and the preview banner only in preview", () => {
    const shell = readyShell("preview");
    render(AppFrame, { shell });
    const nav = screen.getByRole("navigation", { name: "主导航" });
    const buttons = [...nav.querySelectorAll("button")];
    expect(buttons.map((b) => b.getAttribute("aria-label"))).toEqual(["首页", "记忆", "关系图", "待确认", "设置"]);
    expect(buttons.map((b) => b.getAttribute("aria-current"))).toEqual(["page", null, null, null, null]);
    expect(screen.getByText("浏览器预览 · 刷新会清空数据")).toBeTruthy();
    fireEvent.click(buttons[3]);
    flushSync();
    expect(shell.view).toBe("Inbox");
    expect(nav.querySelector('[aria-current="page"]')?.getAttribute("aria-label")).toBe("待确认");
  });

  it("counts pending captures, not proposals, and hides the badge at zero", () => {
    const shell = readyShell("web");
    render(AppFrame, { shell });
    expect(screen.queryByText("浏览器预览 · 刷新会清空数据")).toBeNull();
    const inbox = () => screen.getByRole("button", { name: "待确认" }).querySelector(".count")?.textContent ?? null;
    expect(inbox()).toBeNull();
    shell.snapshot = { revision: 1, entities: [], relations: [], events: [], captures: [capture("a", "PENDING"), capture("bb", "DISMISSED"), capture("ccc", "PENDING")] };
    flushSync();
    expect(inbox()).toBe("2");
    expect(shell.pendingCaptures.map((c) => c.id)).toEqual(["ccc", "a"]);
  });

  it("shows the commit bar only while undo is possible and no error or notice is shown; an error hides the notice", () => {
    const shell = readyShell("web");
    render(AppFrame, { shell });
    shell.snapshot = confirmedAt(4);
    flushSync();
    expect(screen.getByRole("status").textContent).toContain("已保存");
    shell.snapshot = confirmedAt(5);
    flushSync();
    expect(screen.queryByText("已保存")).toBeNull();
    shell.snapshot = confirmedAt(4);
    shell.notice = "已存入待确认";
    shell.error = "记忆已变化，请重新解析";
    flushSync();
    expect(screen.queryByText("已保存")).toBeNull();
    expect(screen.queryByText("已存入待确认")).toBeNull();
    expect(screen.getByRole("alert").textContent).toContain("记忆已变化，请重新解析");
    fireEvent.click(screen.getByRole("button", { name: "关闭错误提示" }));
    flushSync();
    expect(screen.getByRole("status").textContent).toContain("已存入待确认");
  });
});
