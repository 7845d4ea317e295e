import { describe, expect, it } from "vitest";
import { clauses, hasDeleteIntent, hasRemovalIntent, mentionsEntity, namesDeleteTarget, removalMentions } from "./intent";
import { entity, memory } from "./testMemory";

describe("delete and removal intent", () => {
  it.each([
    ["删除 Old SIM", true, true],
    ["别忘了删除 Old SIM", false, false],
    ["删除 Old SIM，不要删除 New SIM", true, true],
    ["Old SIM 不 删除", false, false],
    ["先不删 Old SIM", false, false],
    ["Delete Old SIM", true, true],
    ["Don’t delete Old SIM", false, false],
    ["don't  remove Old SIM", false, false],
    ["never forget Old SIM", false, false],
    ["undeleted Old SIM", false, false],
    ["Old SIM deleted", false, false],
    ["删除delete", true, true],
    ["解绑 Old SIM", false, true],
    ["Disconnect Old SIM", false, true],
    ["disconnected Old SIM", false, false],
    ["取消 Old SIM 的复查提醒", false, true],
    ["取消 Old SIM\n的复查提醒", false, false],
    ["提醒：取消 Old SIM", false, false],
    ["取消 Old SIM，提醒我明天", false, true],
    ["取消提醒", false, true],
    ["取消\n取消\n取消 A\n提醒", false, false],
    ["提醒\n取消 A\n取消 B 提醒", false, true],
    [`${"取消".repeat(4_990)}\n提醒`, false, false],
    [`${"取消\n".repeat(3_000)}取消提醒`, false, true],
  ])("%j: delete %s, removal %s", (text, del, removal) => {
    expect(hasDeleteIntent(text)).toBe(del);
    expect(hasRemovalIntent(text)).toBe(removal);
  });

  it("cuts clauses at every separator, empty ones included", () => {
    expect(clauses("a，b,c。d!e！f?g？h;i；j\nk")).toEqual(["a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"]);
    expect(clauses("v1.2 delete alpha")).toEqual(["v1.2 delete alpha"]);
    expect(clauses("，")).toEqual(["", ""]);
  });
});

describe("naming an entity", () => {
  it.each([
    ["删除 OLD SIM", "Old SIM", true],
    ["删除 ｏｌｄ ｓｉｍ", "Old SIM", true],
    ["删除 sim", "Old SIM", true],
    ["删除 si", "Old SIM", false],
    ["删除服务器", "香港 服务器", true],
    ["删除服务器", "香港服务器", false],
    ["删除 香", "香港服务器", false],
    ["删除 ops@example.com", "ops@example.com", true],
    ["删除 example.com", "ops@example.com", false],
    ["删除 anything", "", false],
  ])("%j mentions %j: %s", (clause, name, expected) => {
    expect(mentionsEntity(clause, { name })).toBe(expected);
  });

  it("needs delete intent, the entity named uniquely, and the whole record meant", () => {
    const snapshot = memory();
    const old = snapshot.entities[0];
    expect(namesDeleteTarget("删除 Old SIM", old, snapshot)).toBe(true);
    // "old" is a word only Old SIM holds; "sim" is shared with New SIM.
    expect(namesDeleteTarget("删除 old 那张卡", old, snapshot)).toBe(true);
    expect(namesDeleteTarget("删除 sim", old, snapshot)).toBe(false);
    expect(namesDeleteTarget("Old SIM 没用了，删除", old, snapshot)).toBe(false);
    expect(namesDeleteTarget("删除 Old SIM 的备注", old, snapshot)).toBe(false);
    expect(namesDeleteTarget("删除 Old SIM 连同备注", old, snapshot)).toBe(true);
  });

  it("does not count SECRET namesakes", () => {
    const snapshot = { ...memory(), entities: [...memory().entities, entity("e-s", "old sim", "SIM", { privacy: "SECRET" })] };
    expect(namesDeleteTarget("删除 Old SIM", snapshot.entities[0], snapshot)).toBe(true);
  });

  it("mentions for a removal only in a clause that asks to remove", () => {
    expect(removalMentions("Old SIM 很好，解除 New SIM 的关联", { name: "Old SIM" })).toBe(true);
    expect(removalMentions("Old SIM 很好，解除 lin@example.org 的关联", { name: "Old SIM" })).toBe(false);
  });
});
