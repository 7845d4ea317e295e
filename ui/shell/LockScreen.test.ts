import { render, screen } from "@testing-library/svelte";
import { afterEach, describe, expect, it } from "vitest";
import LockScreen from "./LockScreen.svelte";
import type { PageState } from "../state/pageShell.svelte";
import { slots } from "./slots";
import { testShell } from "../state/testing";

afterEach(() => {
  delete slots.restoreBackup;
});

function shellIn(kind: "desktop" | "web" | "preview", state: PageState, userAgent?: string) {
  const { shell } = testShell(kind, { userAgent });
  shell.state = state;
  return shell;
}

const texts = () => document.body.textContent ?? "";

describe("LockScreen", () => {
  const headings: [PageState, string][] = [
    ["loading", "正在打开…"],
    ["access", "登录"],
    ["create", "创建记忆库"],
    ["unlock", "解锁记忆库"],
  ];
  it.each(headings)("%s shows the heading %s", (state, heading) => {
    render(LockScreen, { shell: shellIn("web", state) });
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe(heading);
  });

  it("while loading shows only the mark, the brand, the heading and a start-up failure", () => {
    const shell = shellIn("desktop", "loading");
    shell.error = "Vault 状态不可用";
    slots.restoreBackup = () => {};
    const { container } = render(LockScreen, { shell });
    expect(container.querySelector("img")?.getAttribute("src")).toBe("/mark.svg");
    expect(container.querySelectorAll("form, button, input")).toHaveLength(0);
    expect(screen.getByRole("alert").textContent).toBe("Vault 状态不可用");
    expect(texts().replace(/\s+/g, "")).toBe("澄页Vellamor正在打开…Vault状态不可用");
  });

  it("create asks twice with the browser's minimum of 12", () => {
    render(LockScreen, { shell: shellIn("web", "create") });
    const [first, second] = [screen.getByLabelText("主密码"), screen.getByLabelText("再输入一次")];
    expect(first.getAttribute("minlength")).toBe("12");
    expect([first.getAttribute("autocomplete"), second.getAttribute("autocomplete")]).toEqual(["new-password", "new-password"]);
    expect(screen.getByRole("button", { name: "创建" })).toBeTruthy();
    expect(screen.queryByLabelText("记住这台电脑")).toBeNull();
  });

  const offers = [
    { name: "desktop, unlock", kind: "desktop", state: "unlock", cloud: true, restore: "button" },
    { name: "desktop, access-less loading", kind: "desktop", state: "loading", cloud: false, restore: null },
    { name: "web host, create", kind: "web", state: "create", cloud: false, restore: "file" },
    { name: "web host, access", kind: "web", state: "access", cloud: false, restore: null },
    { name: "preview, unlock", kind: "preview", state: "unlock", cloud: false, restore: null },
  ] as const;
  it.each(offers)("$name: cloud sign-in and restore offers", ({ kind, state, cloud, restore }) => {
    slots.restoreBackup = () => {};
    const { container } = render(LockScreen, { shell: shellIn(kind, state) });
    expect(screen.queryByRole("button", { name: "登录官网账户" }) !== null).toBe(cloud);
    expect(screen.queryByRole("button", { name: "导入加密备份" }) !== null).toBe(restore === "button");
    const file = container.querySelector<HTMLInputElement>('input[type="file"]');
    expect(file !== null).toBe(restore === "file");
    if (file) expect(file.accept).toBe(".json");
  });

  it("offers device unlock and the remember box only on Windows", () => {
    const windows = shellIn("desktop", "unlock", "Mozilla/5.0 (Windows NT 10.0)");
    windows.deviceUnlockEnabled = true;
    render(LockScreen, { shell: windows });
    expect(screen.getByRole("button", { name: /使用这台电脑解锁/ })).toBeTruthy();
    expect(texts()).toContain("或使用主密码");
    expect((screen.getByLabelText("记住这台电脑") as HTMLInputElement).checked).toBe(true);
  });
});
