import { describe, expect, it } from "vitest";
import plainSchema from "./golden/capture-schema.json?raw";
import removalSchema from "./golden/capture-schema-removals.json?raw";
import { captureSchema, proposalJsonSchema, readProposal, trimSchema } from "./schema";
import { create, proposal } from "./testMemory";


describe("the JSON Schema sent to models", () => {
  // Key order is part of the contract: compared as text.
  it.each([
    [false, plainSchema],
    [true, removalSchema],
  ])("with removals %s matches its golden file", (keep, golden) => {
    expect(`${JSON.stringify(captureSchema(keep), null, 2)}\n`).toBe(golden);
  });

  it("derives from the full schema, limits and draft included, without changing it", () => {
    const full = proposalJsonSchema();
    const before = JSON.stringify(full);
    expect(full.$schema).toBe("https://json-schema.org/draft/2020-12/schema");
    expect(before).toContain('"maxLength":10000');
    expect(before).toContain('"propertyNames"');
    expect(before).not.toContain("$ref");
    trimSchema(full, true);
    expect(JSON.stringify(full)).toBe(before);
  });
});

describe("reading a proposal", () => {
  const withName = (name: string) => proposal("e", { entitiesToCreate: [create("a", name, "Server")] });

  it("counts lengths in UTF-16 units after trimming", () => {
    // U+1F600 is two units: 250 of them are exactly the 500 allowed.
    expect(readProposal(withName(`  ${"😀".repeat(250)}  `)).entitiesToCreate[0].name).toBe("😀".repeat(250));
    expect(() => readProposal(withName(`${"😀".repeat(250)}a`))).toThrow("entitiesToCreate[0].name");
    expect(() => readProposal(withName("   "))).toThrow("entitiesToCreate[0].name");
  });

  it.each([
    ["an unknown key in an item", { entitiesToCreate: [{ ...create("a", "A", "Server"), evidence: "e", extra: 1 }] }, "entitiesToCreate[0]"],
    ["a missing required list", { entitiesToCreate: undefined }, "entitiesToCreate"],
    ["a type outside the list", { entitiesToCreate: [{ ...create("a", "A", "Robot"), evidence: "e" }] }, "entitiesToCreate[0].type"],
    ["an empty evidence", { entitiesToCreate: [{ ...create("a", "A", "Server"), evidence: "" }] }, "entitiesToCreate[0].evidence"],
    ["21 entities to create", { entitiesToCreate: Array.from({ length: 21 }, (_, i) => ({ ...create(`r${i}`, "A", "Server"), evidence: "e" })) }, "entitiesToCreate"],
    ["an attribute list of 21 texts", { entitiesToCreate: [{ ...create("a", "A", "Server", { attributes: { roles: Array(21).fill("x") } }), evidence: "e" }] }, "entitiesToCreate[0].attributes.roles"],
    ["an attribute object", { entitiesToCreate: [{ ...create("a", "A", "Server", { attributes: { x: { y: 1 } } }), evidence: "e" }] }, "entitiesToCreate[0].attributes.x"],
    ["an attribute key of 101 units", { entitiesToCreate: [{ ...create("a", "A", "Server", { attributes: { ["k".repeat(101)]: 1 } }), evidence: "e" }] }, "entitiesToCreate[0].attributes"],
    ["a due text of 36 units", { eventsToCreate: [{ entityRef: "a", type: "EXPIRY", dueAt: "2".repeat(36), precision: "unknown", policy: "MANUAL", note: "", evidence: "e" }] }, "eventsToCreate[0].dueAt"],
    ["an uncertainty line of 1,001 units", { uncertainty: ["x".repeat(1001)] }, "uncertainty[0]"],
    ["a removal without evidence", { entitiesToDelete: [{ id: "a" }] }, "entitiesToDelete[0].evidence"],
  ])("refuses %s, naming its path", (_name, change, path) => {
    const value = { ...proposal("e", {}), ...change };
    expect(() => readProposal(value)).toThrow(path);
  });

  it("accepts each attribute value form", () => {
    const attributes = { a: "text", b: 1.5, c: false, d: ["x", "y"] };
    const read = readProposal(proposal("e", { entitiesToCreate: [create("a", "A", "Server", { attributes })] }));
    expect(read.entitiesToCreate[0].attributes).toEqual(attributes);
  });
});
