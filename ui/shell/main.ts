import { mount } from "svelte";
import "./theme.css";
import PageShell from "./PageShell.svelte";

mount(PageShell, { target: document.getElementById("app")! });
