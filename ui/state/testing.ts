// A page shell over the preview store or a given bridge, for the tests of the
// page's state and the views; the host layer's doubles come along with it.
import { fixedSources } from "../data/ids";
import { PreviewStore } from "../data/previewStore";
import { createDataService } from "../data/service";
import { createBackend } from "../host/bridge";
import type { ShellBridge } from "../host/modes";
import { manualTimers, memoryStorage, modesOf } from "../host/testing";
import { PageShell, type ShellDeps } from "./pageShell.svelte";

export * from "../host/testing";

/** A page shell in the given mode, over a fresh preview store or the given bridge. */
export function testShell(
  kind: "desktop" | "web" | "self" | "preview",
  {
    bridge,
    userAgent,
    visible = true,
    fetch = globalThis.fetch,
    confirm = () => false,
    search = "",
  }: {
    bridge?: ShellBridge;
    userAgent?: string;
    visible?: boolean;
    fetch?: typeof globalThis.fetch;
    confirm?: (question: string) => boolean;
    search?: string;
  } = {},
) {
  const modes = modesOf(kind, userAgent);
  const backend = createBackend({ modes, bridge, fetch, storage: memoryStorage() });
  const addresses: string[] = [];
  const preview = new PreviewStore(fixedSources());
  const data = createDataService({ modes, backend, preview, readBrowserClipboard: async () => "" });
  const clock = manualTimers();
  const deps: ShellDeps = {
    modes,
    backend,
    data,
    timers: clock,
    isVisible: () => visible,
    confirm,
    location: () => ({ search, pathname: "/" }),
    replaceAddress: (path) => void addresses.push(path),
    fetch,
  };
  return { shell: new PageShell(deps), clock, preview, addresses };
}
