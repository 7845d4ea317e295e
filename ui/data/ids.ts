// Where the page's ids and times come from. The preview store takes its
// sources as a value, so tests fix the clock and the random draws.

export interface Sources {
  /** Milliseconds since the Unix epoch. */
  now(): number;
  /** A random version-4 UUID, lower-case and hyphenated. */
  uuid(): string;
  /** A random number in [0, 1). */
  random(): number;
}

export const browserSources: Sources = {
  now: () => Date.now(),
  uuid: () => crypto.randomUUID(),
  random: () => Math.random(),
};

/** The prefix, a hyphen and a new random UUID: "capture-…", "entity-…". */
export function newId(prefix: string, sources: Sources = browserSources): string {
  return `${prefix}-${sources.uuid()}`;
}

/** The current time as ISO 8601 UTC with milliseconds and "Z". */
export function nowText(sources: Sources = browserSources): string {
  return new Date(sources.now()).toISOString();
}

/** Fixed sources for tests: time starts at `start` and each draw is counted. */
export function fixedSources(start = Date.UTC(2026, 0, 15, 9, 30), random = 0.5): Sources & { draws: number } {
  let n = 0;
  return {
    get draws() {
      return n;
    },
    now: () => start,
    uuid: () => `00000000-0000-4000-8000-${String(++n).padStart(12, "0")}`,
    random: () => random,
  };
}
