// The review card in happy-dom: the footer's states, the number check, the
// edits kept across a refresh of the same record, and an update that can no
// longer be previewed.
import { fireEvent, render, screen } from "@testing-library/svelte";
import { flushSync } from "svelte";
import { describe, expect, it, vi } from "vitest";
import type { Entity, ProposalRecord, Snapshot } from "../data/types";
import ProposalCard from "./ProposalCard.svelte";
import type { Proposal } from "../proposal/schema";

const sim: Entity = {
  id: "sim-old",
  name: "Old SIM",
  category: "Phone / SIM",
  status: "ACTIVE",
  privacy: "PRIVATE",
  tags: [],
  fields: [{ id: "f1", entityId: "sim-old", key: "pin", valueType: "text", value: "1", privacy: "SECRET", searchable: false }],
  createdAt: "",
  updatedAt: "t1",
};
const snapshot = (revision = 3): Snapshot => ({ revision, entities: [sim], relations: [], events: [] });
const content = (): Proposal => ({
  entitiesToCreate: [
    { ref: "n1", name: "New SIM", type: "Phone / SIM", status: "ACTIVE", attributes: { monthly_cost: 8 }, notes: "", evidence: "e" },
  ],
  entitiesToUpdate: [],
  relationsToCreate: [],
  eventsToCreate: [],
  uncertainty: [],
});
const record = (id = "p1", body = content()): ProposalRecord => ({
  id, captureId: "c1", status: "PENDING", content: body, provider: "m", createdAt: "", entityIds: [], baseRevision: 3,
});
const capture = { id: "c1", rawText: "新办 New SIM 月费 8 元", inputType: "text", timestamp: "", status: "PENDING" };

function renderCard(props: Partial<{ record: ProposalRecord; snapshot: Snapshot }> = {}) {
  const onConfirm = vi.fn(async (_: Proposal) => {});
  const onLater = vi.fn(async (_: Proposal) => {});
  const snap = props.snapshot ?? snapshot();
  const view = render(ProposalCard, {
    record: props.record ?? record(), capture, entities: snap.entities, snapshot: snap, onConfirm, onLater, onRetry: () => {},
  });
  const buttons = () => ["稍后确认", "确认保存"].map((name) => screen.getByRole("button", { name }) as HTMLButtonElement);
  return { ...view, onConfirm, onLater, buttons };
}

describe("ProposalCard", () => {
  it("blocks both buttons on a letter in a number attribute until the attribute is dropped", async () => {
    const { buttons, onConfirm } = renderCard();
    expect(buttons().map((b) => b.disabled)).toEqual([false, false]);
    await fireEvent.input(screen.getByLabelText("New SIM monthly_cost"), { target: { value: "8a" } });
    flushSync();
    expect(screen.getByRole("alert").textContent).toBe("数字属性需要有效数字");
    expect(buttons().map((b) => b.disabled)).toEqual([true, true]);
    await fireEvent.click(screen.getByTitle("取消此字段变更"));
    flushSync();
    expect(screen.queryByRole("alert")).toBeNull();
    await fireEvent.click(buttons()[1]);
    expect(onConfirm.mock.calls[0][0].entitiesToCreate[0].attributes).toEqual({});
  });

  it("keeps the edits while a refresh brings the same record, and starts over for another", async () => {
    const view = renderCard();
    await fireEvent.input(screen.getByLabelText("New SIM monthly_cost"), { target: { value: "9" } });
    await view.rerender({ record: record(), snapshot: snapshot(4), entities: [sim] });
    flushSync();
    expect((screen.getByLabelText("New SIM monthly_cost") as HTMLInputElement).value).toBe("9");
    await view.rerender({ record: record("p2") });
    flushSync();
    expect((screen.getByLabelText("New SIM monthly_cost") as HTMLInputElement).value).toBe("8");
  });

  it("shows the count 0 and no confirm once every change is dropped", async () => {
    const { buttons } = renderCard();
    await fireEvent.click(screen.getByRole("button", { name: "取消New SIM的＋ 新增变更" }));
    flushSync();
    expect(screen.getByText("0 项变更")).toBeTruthy();
    expect(screen.getByText("没有变更")).toBeTruthy();
    expect(buttons().map((b) => b.disabled)).toEqual([true, true]);
  });

  it("still shows a card whose update would overwrite a field that became SECRET, stale and blocked", () => {
    const body: Proposal = {
      ...content(),
      entitiesToCreate: [],
      entitiesToUpdate: [
        { id: "sim-old", expectedUpdatedAt: "t0", name: "Old SIM", type: "Phone / SIM", status: "ACTIVE", attributes: { pin: "2" }, notes: "", evidence: "e" },
      ],
    };
    const { buttons } = renderCard({ record: record("p1", body) });
    expect(screen.getByText("没有变更")).toBeTruthy();
    expect(screen.getByText(/这份提案之后，记忆库已有变化/)).toBeTruthy();
    expect(buttons().map((b) => b.disabled)).toEqual([true, true]);
  });

  it("shows a refused confirm in the card and keeps the edits", async () => {
    const { buttons, onConfirm } = renderCard();
    onConfirm.mockRejectedValueOnce(new Error("记忆已变化，请重新解析"));
    await fireEvent.input(screen.getByLabelText("New SIM monthly_cost"), { target: { value: "9" } });
    await fireEvent.click(buttons()[1]);
    await vi.waitFor(() => expect(screen.getByRole("alert").textContent).toBe("记忆已变化，请重新解析"));
    expect((screen.getByLabelText("New SIM monthly_cost") as HTMLInputElement).value).toBe("9");
  });
});
