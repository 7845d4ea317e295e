import { render } from "@testing-library/svelte";
import { describe, expect, it } from "vitest";
import type { ShellBridge } from "../host/modes";
import PageShell from "./PageShell.svelte";
import { testShell } from "../state/testing";

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("PageShell mount and unmount", () => {
  it("listens for the three events in desktop mode and removes a listener that registers after unmount", async () => {
    const registered: string[] = [];
    const removed: string[] = [];
    const finish: (() => void)[] = [];
    const bridge: ShellBridge = {
      invoke: async (command) => (command === "vault_status" ? { exists: true, unlocked: false } : null),
      listen: (event) => {
        registered.push(event);
        // The first registration answers at once, the others only when the test lets them.
        const stop = () => void removed.push(event);
        if (registered.length === 1) return Promise.resolve(stop);
        return new Promise((resolve) => finish.push(() => resolve(stop)));
      },
    };
    const { shell } = testShell("desktop", { bridge });
    const view = render(PageShell, { deps: shell.deps, bridge });
    await flush();
    expect(registered).toEqual(["nivar-model-progress", "nivar-voice-progress", "nivar-quick-capture"]);
    view.unmount();
    expect(removed).toEqual(["nivar-model-progress"]);
    finish.forEach((go) => go());
    await flush();
    expect(removed).toEqual(["nivar-model-progress", "nivar-voice-progress", "nivar-quick-capture"]);
  });

  it("in preview registers no event listener and Ctrl Shift L on the frame locks", async () => {
    const { shell } = testShell("preview");
    const view = render(PageShell, { deps: shell.deps });
    await flush();
    expect(document.querySelector("nav[aria-label='主导航']")).not.toBeNull();
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "L", code: "KeyL", ctrlKey: true, shiftKey: true, cancelable: true }));
    await flush();
    await flush();
    expect(document.querySelector(".lock-card h1")?.textContent).toBe("解锁记忆库");
    view.unmount();
  });
});
