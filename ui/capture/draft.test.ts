// The rule that refuses a paste the capture box's length limit would cut.
import { describe, expect, it } from "vitest";
import { draftMsg, dropRefusal, pasteRefusal } from "./draft";

describe("pasteRefusal", () => {
  const x = (n: number) => "x".repeat(n);
  it.each([
    { name: "a short text into an empty box", draft: "", at: [0, 0], pasted: "记一件事", want: "" },
    { name: "10,000 units into an empty box", draft: "", at: [0, 0], pasted: x(10_000), want: "" },
    { name: "10,001 units into an empty box", draft: "", at: [0, 0], pasted: x(10_001), want: draftMsg.clipboardLength },
    { name: "11,406 units over a whole selected draft", draft: x(50), at: [0, 50], pasted: x(11_406), want: draftMsg.clipboardLength },
    { name: "a text that fills the box exactly", draft: x(9_995), at: [9_995, 9_995], pasted: x(5), want: "" },
    { name: "one unit past the box", draft: x(9_995), at: [9_995, 9_995], pasted: x(6), want: draftMsg.pasteTooLong },
    { name: "a text that fits once the selection is replaced", draft: x(10_000), at: [10, 20], pasted: x(10), want: "" },
    { name: "a text that does not fit even over the selection", draft: x(10_000), at: [10, 20], pasted: x(11), want: draftMsg.pasteTooLong },
    { name: "Windows line breaks counted as the box keeps them", draft: "", at: [0, 0], pasted: "abcd\r\n".repeat(1_800), want: "" },
    { name: "UTF-16 units, not characters", draft: "", at: [0, 0], pasted: "😀".repeat(5_001), want: draftMsg.clipboardLength },
  ])("$name", ({ draft, at, pasted, want }) => {
    expect(pasteRefusal(draft, at[0], at[1], pasted)).toBe(want);
  });
});

describe("dropRefusal", () => {
  const x = (n: number) => "x".repeat(n);
  it.each([
    { name: "a text that fills the box exactly", draft: x(9_990), dropped: x(10), want: "" },
    { name: "one unit past the box", draft: x(9_990), dropped: x(11), want: draftMsg.dropTooLong },
    { name: "an over-long text into an empty box", draft: "", dropped: x(10_001), want: draftMsg.dropLength },
    { name: "Windows line breaks counted as the box keeps them", draft: "", dropped: "abcd\r\n".repeat(2_000), want: "" },
  ])("$name", ({ draft, dropped, want }) => {
    expect(dropRefusal(draft, dropped)).toBe(want);
  });
});
