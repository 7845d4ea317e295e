import { describe, expect, it } from "vitest";
import { displayDate, displayValue } from "./format";

describe("displayValue", () => {
  it.each([
    [undefined, ""],
    [null, ""],
    [["a", "b", 3], "a · b · 3"],
    [{ k: 1 }, '{"k":1}'],
    [false, "false"],
    [12.5, "12.5"],
    ["文字", "文字"],
  ])("%j → %s", (value, want) => expect(displayValue(value)).toBe(want));
});

describe("displayDate", () => {
  it.each([
    ["", "日期待定"],
    [undefined, "日期待定"],
    ["2027", "2027"],
    ["2027-03", "2027-03"],
    ["2027-03-09", "2027/3/9"],
    ["明年春天", "明年春天"],
  ])("%j → %s", (text, want) => expect(displayDate(text)).toBe(want));
});
