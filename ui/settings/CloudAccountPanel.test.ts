import { fireEvent, render, screen } from "@testing-library/svelte";
import { describe, expect, it } from "vitest";
import { manualTimers } from "../state/testing";
import { cloudPollMs } from "./cloudAccount.svelte";
import CloudAccountPanel from "./CloudAccountPanel.svelte";
import { fakeBridge, flush } from "./testing";

const features = { cloud: true, billing: true };
const balance = { total: 280, monthly: 200, topup: 80 };

function cloudAnswers(overrides: Record<string, unknown> = {}) {
  return {
    cloud_status: { connected: true, email: "lin@example.com", expiresAt: 0 },
    cloud_request: ({ path }: Record<string, unknown>) =>
      path === "/api/features"
        ? features
        : path === "/api/account/balance"
          ? balance
          : path === "/api/account/checkout"
            ? { url: "https://pay.example.com/c/1" }
            : { url: "https://pay.example.com/portal" },
    cloud_open_payment: null,
    cloud_open: null,
    cloud_logout: null,
    cloud_device_start: { userCode: "ABCD-EFGH", expiresIn: 600, interval: 5 },
    ...overrides,
  };
}

async function renderPanel(answers: Record<string, unknown>) {
  const fake = fakeBridge(answers);
  const timers = manualTimers();
  let ids = 0;
  let changes = 0;
  const view = render(CloudAccountPanel, {
    backend: { invoke: (c: string, a?: Record<string, unknown>) => fake.bridge.invoke(c, a ?? {}) },
    changed: () => void (changes += 1),
    timers,
    newRequestId: () => `request-${++ids}`,
  });
  await flush();
  await flush();
  return { ...view, fake, timers, changes: () => changes };
}

const checkoutIds = (fake: ReturnType<typeof fakeBridge>) =>
  fake.calls
    .filter((c) => c.command === "cloud_request" && c.args.path === "/api/account/checkout")
    .map((c) => (c.args.body as { requestId: string; currency: string }).requestId);

const click = async (name: string) => {
  await fireEvent.click(screen.getByRole("button", { name }));
  await flush();
  await flush();
};

describe("cloud account panel", () => {
  it("shows the account: email, balance and the purchases", async () => {
    const { fake } = await renderPanel(cloudAnswers());
    expect(fake.commands()).toEqual(["cloud_status", "cloud_request", "cloud_request"]);
    const text = document.body.textContent ?? "";
    expect(text).toContain("lin@example.com");
    expect(text).toContain("280次可用");
    expect(text).toContain("本月 200 · 永久加量 80");
    for (const name of ["月套餐 · 300 次", "加量包 · 300 次", "管理订阅 / 付款", "刷新", "退出登录", "查看套餐"]) {
      expect(screen.getByRole("button", { name })).toBeTruthy();
    }
  });

  it("two clicks on the monthly plan send one request id; another currency or 刷新 gives a new one", async () => {
    const { fake } = await renderPanel(cloudAnswers());
    await click("月套餐 · 300 次");
    await click("月套餐 · 300 次");
    expect(checkoutIds(fake)).toEqual(["request-1", "request-1"]);
    expect(fake.calls.filter((c) => c.command === "cloud_open_payment").map((c) => c.args.url)).toEqual([
      "https://pay.example.com/c/1",
      "https://pay.example.com/c/1",
    ]);

    const currency = screen.getByLabelText("币种") as HTMLSelectElement;
    currency.value = "usd";
    await fireEvent.change(currency);
    await click("月套餐 · 300 次");
    await click("加量包 · 300 次");
    expect(checkoutIds(fake)).toEqual(["request-1", "request-1", "request-2", "request-3"]);
    const bodies = fake.calls.filter((c) => c.args.path === "/api/account/checkout").map((c) => c.args.body);
    expect(bodies.at(-1)).toEqual({ kind: "topup", currency: "usd", requestId: "request-3" });

    await click("刷新");
    await click("加量包 · 300 次");
    expect(checkoutIds(fake).at(-1)).toBe("request-4");
  });

  it("without billing there is no currency, no purchase and no portal", async () => {
    await renderPanel(
      cloudAnswers({
        cloud_request: ({ path }: Record<string, unknown>) => (path === "/api/features" ? { cloud: true, billing: false } : balance),
      }),
    );
    for (const name of ["月套餐 · 300 次", "加量包 · 300 次", "管理订阅 / 付款"]) expect(screen.queryByRole("button", { name })).toBeNull();
    expect(screen.queryByLabelText("币种")).toBeNull();
  });

  it("signed out: the cloud closed, a sign-in polled every 5 s until approved", async () => {
    let poll: unknown = { pending: true };
    let connected = false;
    const answers = cloudAnswers({
      cloud_status: () => ({ connected, email: connected ? "lin@example.com" : null, expiresAt: 0 }),
      cloud_request: ({ path }: Record<string, unknown>) => (path === "/api/features" ? { cloud: false, billing: false } : balance),
      cloud_device_poll: () => poll,
    });
    const { fake, timers, changes } = await renderPanel(answers);
    expect(document.body.textContent).toContain("云服务未开放");
    expect(fake.commands()).not.toContain("/api/account/balance");
    await click("登录");
    expect(document.body.textContent).toContain("ABCD-EFGH 在浏览器核对设备码，批准连接。");
    expect((screen.getByRole("button", { name: "登录" }) as HTMLButtonElement).disabled).toBe(true);
    expect([...timers.pending.values()].map((t) => t.ms)).toEqual([cloudPollMs]);

    timers.fire(cloudPollMs);
    await flush();
    expect([...timers.pending.values()].map((t) => t.ms)).toEqual([cloudPollMs]);

    poll = { connected: true };
    connected = true;
    timers.fire(cloudPollMs);
    await flush();
    await flush();
    await flush();
    expect(timers.pending.size).toBe(0);
    expect(changes()).toBe(1);
    expect(screen.getByRole("status").textContent).toBe("已登录");
    expect(document.body.textContent).toContain("lin@example.com");
    expect(document.body.textContent).not.toContain("ABCD-EFGH");
  });

  it("a failed poll clears the code and polls no more", async () => {
    const { timers } = await renderPanel(
      cloudAnswers({ cloud_status: { connected: false }, cloud_device_poll: new Error("设备码已过期，请重新登录") }),
    );
    await click("登录");
    timers.fire(cloudPollMs);
    await flush();
    await flush();
    expect(screen.getByRole("status").textContent).toBe("设备码已过期，请重新登录");
    expect(document.body.textContent).not.toContain("ABCD-EFGH");
    expect(timers.pending.size).toBe(0);
  });

  it("signing out refreshes even when the logout failed, and removing the panel stops the poll", async () => {
    const { fake, changes, unmount, timers } = await renderPanel(cloudAnswers({ cloud_logout: new Error("网络不可达") }));
    await click("退出登录");
    expect(fake.commands().slice(-4)).toEqual(["cloud_logout", "cloud_status", "cloud_request", "cloud_request"]);
    expect(changes()).toBe(1);
    expect(screen.getByRole("status").textContent).toBe("网络不可达");

    fake.answers.cloud_status = { connected: false };
    await click("刷新");
    await click("登录");
    expect(timers.pending.size).toBe(1);
    unmount();
    expect(timers.pending.size).toBe(0);
  });
});
