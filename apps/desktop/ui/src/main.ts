import { mount } from "svelte";
import "./app.css";
import App from "./App.svelte";
import type { Bridge } from "./lib/bridge";
import { renderQr, writeClipboard } from "./lib/browser";
import { PageModel } from "./lib/page";
import { SettingsModel } from "./lib/settings";

const bridge = (window as unknown as { corvel: Bridge }).corvel;
const page = new PageModel(bridge, renderQr, writeClipboard);
const settings = new SettingsModel(bridge);
mount(App, { target: document.getElementById("app")!, props: { page, settings } });
page.start();
