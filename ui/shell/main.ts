// Script load: the modes are fixed, a handed-over access token moves out of
// the address, the back end and the data service are built for the mode, and
// the page shell is mounted into #app. zod's settings come first: they must
// be in place before any module builds a schema.
import "../proposal/zodSetup";
import { mount } from "svelte";
import { PreviewStore } from "../data/previewStore";
import { createDataService } from "../data/service";
import { setPageBackend } from "../proposal/environment";
import { createBackend, takeAccessFromAddress } from "../host/bridge";
import { windowBridge, windowModes } from "../host/modes";
import PageShell from "./PageShell.svelte";
import { plugViews } from "./views";
import type { ShellDeps } from "../state/pageShell.svelte";
import { slots } from "./slots";
import "./theme.css";

plugViews(slots);

const modes = windowModes(window);
const bridge = windowBridge(window);
takeAccessFromAddress(modes, window.location, window.history, window.sessionStorage);
const backend = createBackend({ modes, bridge, fetch: (input, init) => window.fetch(input, init), storage: window.sessionStorage });
setPageBackend(modes.hasBackend ? { invoke: (command, args) => backend.invoke(command, args) } : null);

const deps: ShellDeps = {
  modes,
  backend,
  data: createDataService({
    modes,
    backend,
    preview: new PreviewStore(),
    readBrowserClipboard: () => navigator.clipboard.readText(),
  }),
  timers: { setTimeout: (run, ms) => window.setTimeout(run, ms), clearTimeout: (h) => window.clearTimeout(h as number) },
  isVisible: () => document.visibilityState === "visible",
  confirm: (question) => window.confirm(question),
  location: () => window.location,
  replaceAddress: (path) => window.history.replaceState(null, "", path),
  fetch: (input, init) => window.fetch(input, init),
};

mount(PageShell, { target: document.getElementById("app")!, props: { deps, bridge } });
