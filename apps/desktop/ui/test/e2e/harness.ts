// Runs the built page (dist/) in Debian's Chromium, served from 127.0.0.1
// with the desktop window's content security policy, with a scripted bridge
// in place of the window's that records every call.
import { createServer, type Server } from "node:http";
import { readFile } from "node:fs/promises";
import { existsSync } from "node:fs";
import { extname, join, normalize, resolve } from "node:path";
import type { AddressInfo } from "node:net";
import { chromium, type Browser, type Page } from "playwright-core";

export const distDir = resolve(__dirname, "../../dist");
// Screenshots go to test-results/ unless CORVEL_SCREENSHOT_DIR names another
// folder ("npm run screenshots" renews those of the documentation).
export const screenshotDir = resolve(process.env.CORVEL_SCREENSHOT_DIR ?? resolve(__dirname, "../../test-results/screenshots"));

// The policy the desktop window sends with every file of the page.
const contentSecurityPolicy =
  "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src 'self'; " +
  "object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

const types: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".svg": "image/svg+xml",
};

export async function startServer(): Promise<{ server: Server; url: string }> {
  if (!existsSync(join(distDir, "index.html"))) throw new Error(`no built page in ${distDir}: run npm run build`);
  const server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname));
    const file = join(distDir, path === "/" ? "index.html" : path);
    if (!file.startsWith(distDir)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, {
        "Content-Type": types[extname(file)] ?? "application/octet-stream",
        "Content-Security-Policy": contentSecurityPolicy,
      });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  return { server, url: `http://127.0.0.1:${(server.address() as AddressInfo).port}/` };
}

export function launch(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.CORVEL_CHROMIUM ?? "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--font-render-hinting=none"],
  });
}

export interface Scenario {
  status?: unknown;
  settings?: unknown;
  // Commands that fail, with their error text.
  fail?: Record<string, string>;
  // Results of commands other than "status" and "get_settings".
  results?: Record<string, unknown>;
  // Commands whose answer waits until the test releases it.
  hold?: string[];
  // The platform the shell says it runs on; none: a plain browser's page.
  platform?: "linux" | "macos";
}

export interface Call {
  name: string;
  args: Record<string, unknown>;
}

// Runs in the page before its own scripts, as the window's bridge does.
function installFakeBridge(scenario: Scenario): void {
  const known = [
    "status", "get_settings", "create_pairing_link", "respond_to_pairing", "revoke_device", "disconnect",
    "retry_host", "set_keep_awake", "set_show_in_dock", "set_open_at_login", "set_fit_to_iphone",
    "request_screen_recording", "request_accessibility", "restart_app", "quit_app",
  ];
  const setters: Record<string, string> = {
    set_open_at_login: "openAtLogin", set_show_in_dock: "showInDock", set_keep_awake: "keepAwake",
    set_fit_to_iphone: "fitToIphone",
  };
  const fake = {
    scenario,
    calls: [] as { name: string; args: Record<string, unknown> }[],
    held: new Map<string, (() => void)[]>(),
    listeners: new Map<string, ((payload: unknown) => void)[]>(),
  };
  const answer = (name: string, args: Record<string, unknown>): unknown => {
    const s = fake.scenario;
    if (s.fail && name in s.fail) throw s.fail[name];
    if (!known.includes(name)) throw `unknown command "${name}"`;
    if (name === "status") return JSON.parse(JSON.stringify(s.status));
    if (name === "get_settings") return JSON.parse(JSON.stringify(s.settings));
    if (name in setters) {
      (s.settings as Record<string, unknown>)[setters[name]] = args.enabled;
      return null;
    }
    if (s.results && name in s.results) return s.results[name];
    return null;
  };
  Object.defineProperty(window, "corvel", {
    value: Object.freeze({
      ...(scenario.platform !== undefined ? { platform: scenario.platform } : {}),
      async invoke(name: string, args?: Record<string, unknown>) {
        fake.calls.push({ name, args: args ?? {} });
        if (fake.scenario.hold?.includes(name)) {
          await new Promise<void>((release) => fake.held.set(name, [...(fake.held.get(name) ?? []), release]));
        }
        await new Promise((r) => setTimeout(r, 0));
        return answer(name, args ?? {});
      },
      listen(name: string, callback: (payload: unknown) => void) {
        fake.listeners.set(name, [...(fake.listeners.get(name) ?? []), callback]);
        return () => undefined;
      },
    }),
  });
  Object.defineProperty(window, "__fake", {
    value: {
      emit(name: string, payload: unknown) {
        for (const callback of fake.listeners.get(name) ?? []) callback(payload);
      },
      calls: () => fake.calls,
      update(change: Scenario) {
        Object.assign(fake.scenario, change);
      },
      release(name: string) {
        for (const release of fake.held.get(name) ?? []) release();
        fake.held.delete(name);
      },
    },
  });
}

export interface Fake {
  page: Page;
  errors: string[];
  emit(payload: unknown): Promise<void>;
  // The window came on screen again.
  emitWindowShown(): Promise<void>;
  calls(name?: string): Promise<Call[]>;
  update(change: Scenario): Promise<void>;
  release(name: string): Promise<void>;
}

export async function openPage(
  browser: Browser,
  url: string,
  scenario: Scenario,
  options: { colorScheme?: "light" | "dark"; clock?: boolean } = {},
): Promise<Fake> {
  const context = await browser.newContext({
    viewport: { width: 380, height: 600 },
    colorScheme: options.colorScheme ?? "light",
    reducedMotion: "reduce",
  });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: url });
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  page.on("console", (message) => {
    if (message.type() === "error") errors.push(message.text());
  });
  if (options.clock) await page.clock.install({ time: new Date("2026-01-05T10:00:00Z") });
  await page.addInitScript(installFakeBridge, scenario);
  await page.goto(url);
  return {
    page,
    errors,
    emit: (payload) => page.evaluate((p) => (window as any).__fake.emit("host-event", p), payload),
    emitWindowShown: () => page.evaluate(() => (window as any).__fake.emit("window-shown", null)),
    calls: async (name) => {
      const calls: Call[] = await page.evaluate(() => (window as any).__fake.calls());
      return name === undefined ? calls : calls.filter((c) => c.name === name);
    },
    update: (change) => page.evaluate((c) => (window as any).__fake.update(c), change),
    release: (name) => page.evaluate((n) => (window as any).__fake.release(n), name),
  };
}

export function status(change: Record<string, unknown> = {}) {
  return {
    running: true,
    addresses: ["192.168.1.20", "10.0.0.5"],
    error: null,
    problem: null,
    outsideApplications: false,
    screenRecording: true,
    accessibility: true,
    sessionDevice: null,
    devices: [],
    ...change,
  };
}

export function settingsView(change: Record<string, unknown> = {}) {
  return { openAtLogin: false, showInDock: true, keepAwake: false, fitToIphone: true, fitAvailable: true, ...change };
}

export const pairingLink =
  "corvel://pair?h=192.168.1.20,10.0.0.5&p=47820&f=" + "3f".repeat(32) + "&t=" + "9a".repeat(16) + "&n=Workstation";
