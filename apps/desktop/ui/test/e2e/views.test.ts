// Each view in light and dark: an accessibility check without serious
// findings, and a screenshot for the documentation (docs/screenshots/).
import { mkdirSync, readFileSync } from "node:fs";
import type { Server } from "node:http";
import { createRequire } from "node:module";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  launch,
  openPage,
  pairingLink,
  screenshotDir,
  settingsView,
  startServer,
  status,
  type Fake,
  type Scenario,
} from "./harness";

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

let browser: Browser;
let server: Server;
let url: string;

beforeAll(async () => {
  ({ server, url } = await startServer());
  browser = await launch();
  mkdirSync(screenshotDir, { recursive: true });
});
afterAll(async () => {
  await browser?.close();
  server?.close();
});

const devices = [
  { deviceId: "d1", name: "Ana's iPad" },
  { deviceId: "d2", name: "Work iPhone" },
];

interface View {
  name: string;
  scenario: Scenario;
  clock?: boolean;
  // Brings the page into the view once the first status shows.
  reach?: (fake: Fake) => Promise<void>;
}

const views: View[] = [
  { name: "main-waiting", scenario: { status: status({ devices }) } },
  {
    name: "main-controlling",
    scenario: { status: status({ devices, sessionDevice: "Ana's iPad" }) },
  },
  {
    name: "main-not-running",
    scenario: { status: status({ running: false, problem: "portInUse", screenRecording: false, accessibility: false }) },
  },
  {
    name: "pairing-live",
    scenario: { status: status({ devices }), results: { create_pairing_link: pairingLink } },
    clock: true,
    reach: async ({ page }) => {
      await page.getByRole("button", { name: "Connect a Device" }).click();
      await page.clock.runFor(1000);
      await page.getByText("Single use \u00b7 4:59 left").waitFor();
    },
  },
  {
    name: "pairing-expired",
    scenario: { status: status({ devices }), results: { create_pairing_link: pairingLink } },
    clock: true,
    reach: async ({ page }) => {
      await page.getByRole("button", { name: "Connect a Device" }).click();
      await page.getByTestId("pairing").waitFor();
      await page.clock.runFor(300_000);
      await page.getByRole("button", { name: "Create New Code" }).waitFor();
    },
  },
  {
    name: "approval",
    scenario: { status: status({ devices }) },
    reach: async (fake) => {
      await fake.emit({ type: "pairRequest", requestId: 3, deviceName: "Ana's iPad", code: "042917" });
      await fake.page.getByRole("dialog").waitFor();
    },
  },
  {
    name: "settings",
    scenario: { status: status(), settings: settingsView({ keepAwake: true }) },
    reach: async ({ page }) => {
      await page.getByRole("button", { name: "Settings" }).click();
      await page.getByRole("switch", { name: "Keep This Mac Awake" }).waitFor();
      await page.mouse.move(190, 560);  // off the header's button
    },
  },
  // The same views where the shell says it is Linux: the words of a Linux
  // desktop, the link on the pairing card, the closing note without a tray.
  {
    name: "linux-main-not-running",
    scenario: {
      platform: "linux",
      status: status({ running: false, problem: "portInUse", port: 47820, screenRecording: false, accessibility: false }),
    },
  },
  {
    name: "linux-main-controlling",
    scenario: { platform: "linux", status: status({ devices, sessionDevice: "Ana's iPad" }) },
  },
  {
    name: "linux-pairing-live",
    scenario: { platform: "linux", status: status({ devices }), results: { create_pairing_link: pairingLink } },
    clock: true,
    reach: async ({ page }) => {
      await page.getByRole("button", { name: "Connect a Device" }).click();
      await page.clock.runFor(1000);
      await page.getByTestId("pairing-link").waitFor();
    },
  },
  {
    name: "linux-settings",
    scenario: {
      platform: "linux",
      status: status({ tray: false }),
      settings: settingsView({ keepAwake: true, fitExtraScreen: true }),
      fail: { set_keep_awake: "no logind or screen saver on the session bus" },
    },
    reach: async ({ page }) => {
      await page.getByRole("button", { name: "Settings" }).click();
      await page.getByRole("switch", { name: "Keep This Computer Awake" }).click();
      await page.getByTestId("setting-failed").waitFor();
      await page.mouse.move(190, 560);  // off the header's button
    },
  },
];

async function axeFindings(page: Page): Promise<string[]> {
  await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const axe = (window as any).axe;
    const result = await axe.run(document, { resultTypes: ["violations"] });
    return result.violations
      .filter((v: any) => v.impact === "serious" || v.impact === "critical")
      .map((v: any) => `${v.id}: ${v.nodes.map((n: any) => n.target.join(" ")).join(", ")}`);
  });
}

describe.each(["light", "dark"] as const)("%s", (colorScheme) => {
  it.each(views)("$name", async (view) => {
    const fake = await openPage(browser, url, structuredClone(view.scenario), { colorScheme, clock: view.clock });
    const { page, errors } = fake;
    await page.getByTestId("status").waitFor();
    await view.reach?.(fake);
    await page.waitForTimeout(250);  // let the dialog's opening settle
    expect(await axeFindings(page)).toEqual([]);
    await page.screenshot({ path: join(screenshotDir, `${view.name}-${colorScheme}.png`), fullPage: true });
    expect(errors).toEqual([]);
    await page.context().close();
  });
});

it("switches between light and dark live, as the system does", async () => {
  const { page } = await openPage(browser, url, { status: status() });
  await page.getByTestId("status").waitFor();
  const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  const light = await background();
  await page.emulateMedia({ colorScheme: "dark" });
  await expect.poll(background).not.toBe(light);
  await page.emulateMedia({ colorScheme: "light" });
  await expect.poll(background).toBe(light);
  await page.context().close();
});
