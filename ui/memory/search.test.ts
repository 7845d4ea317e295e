import { describe, expect, it } from "vitest";
import { entity, event, relation, snapshotOf } from "./fixtures";
import { agenda, capturesOf, graphNeighbourhood, memoryList, recentRecords, relationsOf, searchEntities } from "./search";

const memory = snapshotOf([
  entity("us-name", "美国号码"),
  entity("usa-field", "备用卡", { values: { note: "USA" } }),
  entity("us", "US"),
  entity("us-east", "East US"),
  entity("business", "Business"),
  entity("jp-name", "日本网站"),
  entity("jp-field", "Kumo", { values: { region: "日本" } }),
  entity("jp-wide", "Sora", { values: { country: "Ｊａｐａｎ" } }),
  entity("jp-code", "Tama", { values: { region: "jp" } }),
  entity("jp-hidden", "Hidden", { values: { region: "JP" }, privacy: "SECRET" }),
  entity("jp-secret-field", "Mori", { values: { region: { value: "JP", privacy: "SECRET" } } }),
  entity("jp-unsearchable", "Nami", { values: { region: { value: "JP", searchable: false } } }),
  entity("japanese", "Yuki", { values: { region: "Japanese" } }),
  entity("secret-note", "Plain", { values: { note: { value: "日本的秘密", privacy: "SECRET" } } }),
  entity("tagged", "Tagged", { tags: ["Japan"], category: "Email" }),
  entity("mail", "Mail", { category: "Email", values: { region: "US" } }),
]);

const ids = (found: { id: string }[]) => found.map((e) => e.id);

describe("searchEntities", () => {
  const cases: { query: string; region?: string; want: string[] }[] = [
    { query: "美国", want: ["us-name", "usa-field", "us", "us-east", "mail"] },
    { query: "us", want: ["us-name", "usa-field", "us", "us-east", "mail"] },
    { query: "bus", want: ["business"] },
    { query: "  BUSINESS ", want: ["business"] },
    // Japanese holds japan, but not as a whole word.
    { query: "日本", want: ["jp-name", "jp-field", "jp-wide", "jp-code", "tagged"] },
    { query: "Ｊａｐａｎ", want: ["jp-name", "jp-field", "jp-wide", "jp-code", "tagged"] },
    { query: "", region: "JP", want: ["jp-field", "jp-wide", "jp-code"] },
    { query: "sora", region: "JP", want: ["jp-wide"] },
    { query: "秘密", want: [] },
    { query: "hidden", want: [] },
    { query: "email", want: ["tagged", "mail"] },
    { query: "", region: "TW", want: [] },
  ];
  it.each(cases)("$query in region '$region'", ({ query, region, want }) => {
    expect(ids(searchEntities(memory, query, region))).toEqual(want);
  });

  it("matches an object value as compact JSON and keeps snapshot order", () => {
    const s = snapshotOf([entity("b", "B", { values: { plan: { tier: "pro" } } }), entity("a", "A", { values: { plan: "pro" } })]);
    expect(ids(searchEntities(s, '{"tier":"pro"}'))).toEqual(["b"]);
    expect(ids(searchEntities(s, "pro"))).toEqual(["b", "a"]);
  });

  it("never matches across two texts of a record, nor a word across their boundary", () => {
    const s = snapshotOf([entity("a", "Alpha", { tags: ["Beta"], values: { note: "us" } }), entity("b", "Gamma us")]);
    expect(ids(searchEntities(s, "alphabeta"))).toEqual([]);
    expect(ids(searchEntities(s, "alpha\u0000beta"))).toEqual([]);
    expect(ids(searchEntities(s, "us"))).toEqual(["a", "b"]);
  });

  it("reads a new snapshot's records, not what an earlier search prepared", () => {
    const before = snapshotOf([entity("a", "Alpha")]);
    expect(ids(searchEntities(before, "alpha"))).toEqual(["a"]);
    const after = { ...before, entities: [{ ...before.entities[0], name: "Omega" }] };
    expect(ids(searchEntities(after, "alpha"))).toEqual([]);
    expect(ids(searchEntities(after, "omega"))).toEqual(["a"]);
  });

  it("with a category group keeps only the group's records", () => {
    expect(ids(memoryList(memory, "us", null, "通信"))).toEqual(["mail"]);
    expect(ids(memoryList(memory, "ignored", { search: "", region: "US" }, "通信"))).toEqual(["mail"]);
  });
});

describe("graphNeighbourhood", () => {
  const s = snapshotOf(
    [entity("a", "A"), entity("b", "B"), entity("c", "C"), entity("s", "S", { privacy: "SECRET" }), entity("d", "D")],
    [
      relation("a", "USES", "b"),
      relation("c", "PAID_BY", "a"),
      relation("a", "OWNS", "s"),
      relation("a", "HOSTS", "d", "SECRET"),
      relation("b", "USES", "d"),
    ],
  );
  it("takes visible relations touching the ids, and their ends in snapshot order", () => {
    const n = graphNeighbourhood(s, ["a"]);
    expect(ids(n.entities)).toEqual(["a", "b", "c"]);
    expect(ids(n.relations)).toEqual(["a>USES>b", "c>PAID_BY>a"]);
  });
  it("filters by type and widens with expanded ids", () => {
    expect(ids(graphNeighbourhood(s, ["a"], ["PAID_BY"]).entities)).toEqual(["a", "c"]);
    expect(ids(graphNeighbourhood(s, ["a", "b"]).entities)).toEqual(["a", "b", "c", "d"]);
  });
  it("gives nothing for a SECRET root", () => {
    expect(graphNeighbourhood(s, ["s"])).toEqual({ entities: [], relations: [] });
  });
});

describe("the lists of Home and the detail card", () => {
  it("agenda: four open events of visible records, earliest first, undated last", () => {
    const s = snapshotOf(
      [entity("a", "A"), entity("s", "S", { privacy: "SECRET" })],
      [],
      [
        event("undated", "a", { dueAt: undefined }),
        event("late", "a", { dueAt: "2027-01-01" }),
        event("done", "a", { dueAt: "2026-01-01", status: "DONE" }),
        event("secret", "s", { dueAt: "2026-01-02" }),
        event("gone", "missing", { dueAt: "2026-01-02" }),
        event("year", "a", { dueAt: "2026", status: "UNKNOWN" }),
        event("soon", "a", { dueAt: "2026-03-01" }),
        event("later", "a", { dueAt: "2026-09-01" }),
      ],
    );
    expect(ids(agenda(s))).toEqual(["year", "soon", "later", "late"]);
    s.events = s.events.filter((e) => e.id !== "late" && e.id !== "later");
    expect(ids(agenda(s))).toEqual(["year", "soon", "undated"]);
  });

  it("recent records: six visible ones, last changed first", () => {
    const s = snapshotOf(
      Array.from({ length: 8 }, (_, i) =>
        entity(`e${i}`, `E${i}`, { updatedAt: `2026-01-0${i + 1}T00:00:00Z`, privacy: i === 7 ? "SECRET" : "PRIVATE" }),
      ),
    );
    expect(ids(recentRecords(s))).toEqual(["e6", "e5", "e4", "e3", "e2", "e1"]);
  });

  it("recent records and the agenda are the first few of all of them sorted, ties in the memory's order", () => {
    // Few distinct times and dates, so that ties abound; every fifth record SECRET.
    const times = ["2026-01-02T00:00:00Z", "2026-01-01T00:00:00Z", "2026-01-03T00:00:00Z"];
    const entities = Array.from({ length: 60 }, (_, i) =>
      entity(`e${i}`, `E${i}`, { updatedAt: times[(i * 7) % 3], privacy: i % 5 === 0 ? "SECRET" : "PRIVATE" }),
    );
    const dues = ["2026-05-01", undefined, "2026-02-01", "2026", "2026-05-01"];
    const statuses = ["UPCOMING", "UNKNOWN", "DONE"];
    const events = Array.from({ length: 90 }, (_, i) =>
      event(`v${i}`, i % 11 === 0 ? "missing" : `e${(i * 13) % 60}`, { dueAt: dues[i % 5], status: statuses[i % 3] }),
    );
    for (const order of [(a: number) => a, (a: number, n: number) => n - 1 - a]) {
      const s = snapshotOf(
        entities.map((_, i) => entities[order(i, entities.length)]),
        [],
        events.map((_, i) => events[order(i, events.length)]),
      );
      const shown = new Set(s.entities.filter((e) => e.privacy !== "SECRET").map((e) => e.id));
      const sorted = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);
      expect(ids(recentRecords(s))).toEqual(
        ids(s.entities.filter((e) => e.privacy !== "SECRET").sort((a, b) => sorted(b.updatedAt, a.updatedAt)).slice(0, 6)),
      );
      expect(ids(agenda(s))).toEqual(
        ids(
          s.events
            .filter((e) => (e.status === "UPCOMING" || e.status === "UNKNOWN") && shown.has(e.entityId))
            .sort((a, b) => sorted(a.dueAt || "9999", b.dueAt || "9999"))
            .slice(0, 4),
        ),
      );
    }
  });

  it("relations of a record leave out SECRET relations and relations to SECRET records", () => {
    const s = snapshotOf(
      [entity("a", "A"), entity("b", "B"), entity("s", "S", { privacy: "SECRET" })],
      [relation("a", "USES", "b"), relation("b", "OWNS", "a", "SECRET"), relation("s", "OWNS", "a")],
    );
    expect(ids(relationsOf(s, "a"))).toEqual(["a>USES>b"]);
  });

  it("captures of a record follow its confirmed proposals and skip gone captures", () => {
    const s = snapshotOf([entity("a", "A")]);
    s.captures = [
      { id: "c1", rawText: "one", inputType: "text", timestamp: "t", status: "CONFIRMED" },
      { id: "c2", rawText: "two", inputType: "voice", timestamp: "t", status: "CONFIRMED" },
    ];
    const proposal = (id: string, captureId: string, status = "CONFIRMED") =>
      ({ id, captureId, status, entityIds: ["a"], content: {}, provider: "m", createdAt: "t" }) as never;
    s.proposals = [proposal("p2", "c2"), proposal("p0", "gone"), proposal("p1", "c1", "PENDING"), proposal("p3", "c1")];
    expect(ids(capturesOf(s, "a"))).toEqual(["c2", "c1"]);
  });
});
