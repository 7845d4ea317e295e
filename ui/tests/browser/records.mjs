// Invented records for the journeys and the page's benchmark, in the shapes
// the portable file carries, and the calls a page makes on the program's own
// web server. Nothing here starts a server or registers a test.

export const at = "2026-03-01T08:00:00.000Z";

/**
 * A record with one text field per entry of `values`; a value may be
 * `{ value, privacy }` for a field of another privacy than PRIVATE.
 */
export const entity = (id, name, category, values = {}, extra = {}) => ({
  id,
  name,
  category,
  status: "ACTIVE",
  privacy: "PRIVATE",
  tags: [],
  fields: Object.entries(values).map(([key, value]) => ({
    id: `${id}-${key}`,
    entityId: id,
    key,
    valueType: "text",
    value: typeof value === "object" ? value.value : value,
    privacy: typeof value === "object" ? value.privacy : "PRIVATE",
    searchable: true,
  })),
  createdAt: at,
  updatedAt: at,
  ...extra,
});

export const relation = (sourceId, type, targetId, privacy = "PRIVATE") => ({
  id: `relation-${sourceId}-${targetId}`,
  sourceId,
  type,
  targetId,
  note: null,
  privacy,
  createdAt: at,
});

/** A portable file holding `snapshot`'s lists, with the ones it leaves out empty. */
export const nivar = (snapshot) =>
  JSON.stringify({ format: "pemko-nivar", version: 1, snapshot: { revision: 0, captures: [], proposals: [], ...snapshot } });

/** Calls the program's web command surface directly, as the page does, with the page's token. */
export const invoke = (page, command, args = {}) =>
  page.evaluate(
    async ([command, args]) => {
      const response = await fetch("/api/invoke", {
        method: "POST",
        headers: { "Content-Type": "application/json", Authorization: `Bearer ${sessionStorage.getItem("vellamor-access")}` },
        body: JSON.stringify({ command, args }),
      });
      const envelope = await response.json();
      if (envelope.ok === false) throw new Error(envelope.error);
      return envelope.data;
    },
    [command, args],
  );

/** A button of the main navigation. */
export const nav = (page, name) => page.getByRole("navigation", { name: "主导航" }).getByRole("button", { name, exact: true });
