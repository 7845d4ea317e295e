import { fireEvent, screen } from "@testing-library/svelte";
import { describe, expect, it } from "vitest";
import { authenticatorSchemes, safeHref, webSchemes } from "./links";
import { askPasswordInPage } from "./passwordPrompt";
import { flush } from "./testing";

describe("the password dialog", () => {
  it("answers the typed password, empties its input and goes away", async () => {
    const answer = askPasswordInPage("恢复将替换当前记忆库。输入备份主密码以继续。");
    await flush();
    const input = screen.getByLabelText("恢复将替换当前记忆库。输入备份主密码以继续。") as HTMLInputElement;
    expect(input.type).toBe("password");
    await fireEvent.input(input, { target: { value: "backup password" } });
    await fireEvent.click(screen.getByRole("button", { name: "确定" }));
    expect(await answer).toBe("backup password");
    expect(input.value).toBe("");
    expect(document.querySelector("dialog")).toBeNull();
  });

  it("取消 and Escape answer null", async () => {
    const first = askPasswordInPage("密码");
    await flush();
    await fireEvent.input(screen.getByLabelText("密码"), { target: { value: "typed" } });
    await fireEvent.click(screen.getByRole("button", { name: "取消" }));
    expect(await first).toBeNull();

    const second = askPasswordInPage("密码");
    await flush();
    await fireEvent(document.querySelector("dialog")!, new Event("cancel", { cancelable: true }));
    expect(await second).toBeNull();
    expect(document.querySelector("dialog")).toBeNull();
  });
});

describe("links from outside", () => {
  const cases: [string, readonly string[], string | null][] = [
    ["https://sync.example.com/device?code=1", webSchemes, "https://sync.example.com/device?code=1"],
    ["http://192.168.1.5:8080/device", webSchemes, "http://192.168.1.5:8080/device"],
    ["javascript:alert(1)", webSchemes, null],
    [" JavaScript:alert(1)", webSchemes, null],
    ["data:text/html,<script>", webSchemes, null],
    ["/relative/device", webSchemes, null],
    ["otpauth://totp/V:lin?secret=AB", authenticatorSchemes, "otpauth://totp/V:lin?secret=AB"],
    ["https://sync.example.com/", authenticatorSchemes, null],
  ];
  it.each(cases)("%s", (address, schemes, want) => {
    expect(safeHref(address, schemes)).toBe(want);
  });
});
