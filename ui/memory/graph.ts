// The relation graph's geometry: which nodes are drawn and where, the edges
// between drawn nodes, the hint line and the zoom steps. The world is 1800
// by 1400 pixels with the root at (500, 340); the others stand on rings of
// ten, ellipses widening by 180 across and 140 down from one ring to the next.
import type { Entity, Relation } from "../data/types";

export const world = { width: 1800, height: 1400 } as const;
export const rootPoint = { x: 500, y: 340 } as const;
export const maxDrawn = 80;
export const zoomStep = 0.15;
export const minScale = 0.3;
export const maxScale = 2;

export interface GraphNode {
  entity: Entity;
  x: number;
  y: number;
  root: boolean;
}

export interface GraphEdge {
  relation: Relation;
  from: GraphNode;
  to: GraphNode;
}

export interface GraphLayout {
  nodes: GraphNode[];
  edges: GraphEdge[];
  hint: string;
}

/** Where each of at most 80 nodes stands (the root first), the edges between drawn nodes, and the hint. */
export function layoutGraph(neighbourhood: { entities: Entity[]; relations: Relation[] }, rootId: string): GraphLayout {
  const root = neighbourhood.entities.find((e) => e.id === rootId);
  const ordered = root ? [root, ...neighbourhood.entities.filter((e) => e !== root)] : neighbourhood.entities;
  const drawn = ordered.slice(0, maxDrawn);
  const others = root ? drawn.length - 1 : drawn.length;
  const perRing = Math.min(10, Math.max(1, drawn.length - 1));
  const nodes: GraphNode[] = [];
  if (root) nodes.push({ entity: root, ...rootPoint, root: true });
  for (let k = 0; k < others; k++) {
    const ring = Math.floor(k / 10);
    const angle = (2 * Math.PI * (k % 10)) / perRing;
    nodes.push({
      entity: drawn[nodes.length],
      x: rootPoint.x + (260 + 180 * ring) * Math.cos(angle),
      y: rootPoint.y + (210 + 140 * ring) * Math.sin(angle),
      root: false,
    });
  }
  const at = new Map(nodes.map((n) => [n.entity.id, n]));
  const edges = neighbourhood.relations.flatMap((relation) => {
    const from = at.get(relation.sourceId);
    const to = at.get(relation.targetId);
    return from && to ? [{ relation, from, to }] : [];
  });
  const total = neighbourhood.entities.length;
  const hint = total > maxDrawn ? `显示 ${nodes.length} / ${total} 个节点` : `${total} 个相关记忆`;
  return { nodes, edges, hint };
}

// The scale is kept to two decimals so that the steps land exactly on
// 0.85, 0.7, 0.55 … however the floating-point sums round.
const twoDecimals = (value: number) => Math.round(value * 100) / 100;

export const zoomOut = (scale: number) => Math.max(minScale, twoDecimals(scale - zoomStep));
export const zoomIn = (scale: number) => Math.min(maxScale, twoDecimals(scale + zoomStep));
