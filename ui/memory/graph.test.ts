import { describe, expect, it } from "vitest";
import { entity, relation, snapshotOf } from "./fixtures";
import { layoutGraph, zoomIn, zoomOut } from "./graph";
import { graphNeighbourhood } from "./search";

function star(others: number) {
  const entities = [entity("root", "Root"), ...Array.from({ length: others }, (_, i) => entity(`n${i}`, `N${i}`))];
  const relations = entities.slice(1).map((e) => relation("root", "USES", e.id));
  return snapshotOf(entities, relations);
}

describe("layoutGraph", () => {
  it("draws 80 of 96 nodes, the root first, in 8 rings of ten", () => {
    const layout = layoutGraph(graphNeighbourhood(star(95), ["root"]), "root");
    expect(layout.nodes).toHaveLength(80);
    expect(layout.nodes[0]).toMatchObject({ x: 500, y: 340, root: true });
    expect(layout.hint).toBe("显示 80 / 96 个节点");
    expect(layout.edges).toHaveLength(79);
    // The ring of each node after the root, read back from its horizontal radius at angle 0.
    const firstOfRing = (r: number) => layout.nodes[1 + 10 * r];
    for (let r = 0; r < 8; r++) expect(firstOfRing(r)).toMatchObject({ x: 500 + 260 + 180 * r, y: 340 });
    const last = layout.nodes[79];
    expect(last.entity.id).toBe("n78");
    const angle = (2 * Math.PI * 8) / 10;
    expect(last.x).toBeCloseTo(500 + (260 + 180 * 7) * Math.cos(angle));
    expect(last.y).toBeCloseTo(340 + (210 + 140 * 7) * Math.sin(angle));
  });

  it("puts two others at angles 0 and π", () => {
    const layout = layoutGraph(graphNeighbourhood(star(2), ["root"]), "root");
    expect(layout.hint).toBe("3 个相关记忆");
    const [, first, second] = layout.nodes;
    expect([first.x, first.y]).toEqual([760, 340]);
    expect(second.x).toBeCloseTo(240);
    expect(second.y).toBeCloseTo(340);
  });

  it("puts the root first even when it is not first in the snapshot, and drops edges to undrawn nodes", () => {
    const s = star(85);
    s.entities.push(s.entities.shift()!);
    s.relations.push(relation("n84", "USES", "n0"));
    const layout = layoutGraph(graphNeighbourhood(s, ["root", "n84"]), "root");
    expect(layout.nodes[0].entity.id).toBe("root");
    expect(layout.nodes.some((n) => n.entity.id === "n84")).toBe(false);
    expect(layout.edges.every((e) => e.relation.targetId !== "n84" && e.relation.sourceId !== "n84")).toBe(true);
  });
});

describe("zoom", () => {
  it("steps out to 0.3 and in to 2, on two decimals", () => {
    const out: number[] = [];
    for (let s = 1, i = 0; i < 6; i++) out.push((s = zoomOut(s)));
    expect(out).toEqual([0.85, 0.7, 0.55, 0.4, 0.3, 0.3]);
    let s = 0.3;
    for (let i = 0; i < 20; i++) s = zoomIn(s);
    expect(s).toBe(2);
    expect(zoomIn(1.9)).toBe(2);
    expect(zoomIn(1)).toBe(1.15);
  });
});
