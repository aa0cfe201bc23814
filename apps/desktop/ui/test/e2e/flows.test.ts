// The page's flows in a real browser, checked in the DOM.
import type { Server } from "node:http";
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { mkdirSync } from "node:fs";
import { resolve } from "node:path";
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

let browser: Browser;
let server: Server;
let url: string;
const opened: Fake[] = [];

beforeAll(async () => {
  ({ server, url } = await startServer());
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
  server?.close();
});

async function open(scenario: Scenario, options: { clock?: boolean } = {}): Promise<Fake> {
  const fake = await openPage(browser, url, scenario, options);
  opened.push(fake);
  return fake;
}

const request = { type: "pairRequest", requestId: 12, deviceName: "Ana's iPad", code: "042917" };

describe("the status section", () => {
  it.each([
    ["portInUse", "Corvel is already running", "Another copy of Corvel is using the connection port. Quit it and try again."],
    ["other", "Corvel couldn't start", "Try again. If this continues, restart the app."],
    [null, "Corvel couldn't start", "Try again. If this continues, restart the app."],
  ])("host not running with problem %s", async (problem, title, description) => {
    const { page, errors } = await open({ status: status({ running: false, problem, error: "bind failed" }) });
    const section = page.getByTestId("status");
    await expect.poll(() => section.getAttribute("data-form")).toBe("notRunning");
    expect(await section.locator("h1").textContent()).toBe(title);
    expect(await section.locator("p").first().textContent()).toBe(description);
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it("try again shows Checking… while it runs and the still-blocked line when it fails", async () => {
    const fake = await open({
      status: status({ running: false, problem: "portInUse" }),
      fail: { retry_host: "Address already in use" },
      hold: ["retry_host"],
    });
    const { page } = fake;
    await page.getByRole("button", { name: "Try Again" }).click();
    const checking = page.getByRole("button", { name: "Checking\u2026" });
    await expect.poll(() => checking.isDisabled()).toBe(true);
    await fake.release("retry_host");
    await page.getByTestId("still-blocked").waitFor();
    expect(await page.getByTestId("still-blocked").textContent()).toBe("That didn't fix it yet.");
    expect(await page.getByRole("button", { name: "Try Again" }).isEnabled()).toBe(true);
    await page.context().close();
  });

  it("before the first status: placeholders, or the read failure with its error", async () => {
    const waiting = await open({ status: status(), hold: ["status"] });
    await waiting.page.getByTestId("placeholders").waitFor();
    await waiting.page.context().close();
    const failing = await open({ status: status(), fail: { status: "state lock poisoned" } });
    const alert = failing.page.getByTestId("state-read-failed");
    await alert.waitFor();
    expect(await alert.textContent()).toContain("Couldn't read the app state. Restart Corvel. (state lock poisoned)");
    await failing.page.context().close();
  });

  it("no network: the addresses line says so and creating a code shows the banner, which closes", async () => {
    const fake = await open({ status: status({ addresses: [] }), fail: { create_pairing_link: "This Mac isn't on a network." } });
    const { page } = fake;
    await page.getByTestId("addresses").waitFor();
    expect(await page.getByTestId("addresses").textContent()).toBe("Not on a network");
    await page.getByRole("button", { name: "Connect a Device" }).click();
    const banner = page.getByTestId("banner");
    await banner.waitFor();
    expect(await banner.textContent()).toContain("This Mac isn't on a network.");
    await banner.getByRole("button", { name: "Close" }).click();
    await banner.waitFor({ state: "detached" });
    await page.context().close();
  });

  it("lists the addresses, and the permissions title until both are granted", async () => {
    const fake = await open({ status: status({ accessibility: false, outsideApplications: true }) });
    const { page } = fake;
    await page.getByTestId("addresses").waitFor();
    expect(await page.getByTestId("addresses").textContent()).toBe("192.168.1.20 \u00b7 10.0.0.5");
    expect(await page.getByTestId("status").locator("h1").textContent()).toBe("Allow permissions to get started");
    expect(await page.getByTestId("outside-applications").textContent()).toContain("Move Corvel to your Applications folder");
    await fake.update({ status: status() });
    await expect.poll(() => page.getByTestId("status").locator("h1").textContent(), { timeout: 5000 }).toBe(
      "Waiting for your device",
    );
    await page.context().close();
  });
});

describe("pairing", () => {
  it("counts down, expires at 0:00 with the image faded, and a new code starts over", async () => {
    const fake = await open({ status: status(), results: { create_pairing_link: pairingLink } }, { clock: true });
    const { page } = fake;
    await page.getByRole("button", { name: "Connect a Device" }).click();
    const card = page.getByTestId("pairing");
    await card.waitFor();
    expect(await page.getByRole("button", { name: "Connect a Device" }).count()).toBe(0);
    const image = card.getByRole("img", { name: "Pairing QR code" });
    expect(await image.getAttribute("src")).toMatch(/^data:image\/png;base64,/);
    const countdown = () => page.getByTestId("countdown").textContent();
    await page.clock.runFor(1000);
    await expect.poll(countdown).toBe("Single use \u00b7 4:59 left");
    await page.clock.runFor(292_000);
    await expect.poll(countdown).toBe("Single use \u00b7 0:07 left");
    await page.clock.runFor(7000);
    await expect.poll(() => card.getAttribute("data-expired")).toBe("true");
    expect(await card.locator("h2").textContent()).toBe("This QR code expired");
    expect(await card.textContent()).toContain("For security, a new code is needed after 5 minutes.");
    expect(await page.getByTestId("countdown").count()).toBe(0);
    expect(await page.getByRole("button", { name: "Copy Link" }).count()).toBe(0);
    await expect.poll(() => image.evaluate((e) => getComputedStyle(e).opacity)).toBe("0.15");
    await page.getByRole("button", { name: "Create New Code" }).click();
    await expect.poll(() => card.getAttribute("data-expired")).toBe("false");
    await page.clock.runFor(1000);
    await expect.poll(countdown).toBe("Single use \u00b7 4:59 left");
    expect((await fake.calls("create_pairing_link")).length).toBe(2);
    await page.getByRole("button", { name: "Close" }).click();
    await card.waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Connect a Device" }).waitFor();
    await page.context().close();
  });

  it("copies the link and then reads Copied", async () => {
    const { page } = await open({ status: status(), results: { create_pairing_link: pairingLink } });
    await page.getByRole("button", { name: "Connect a Device" }).click();
    await page.getByRole("button", { name: "Copy Link" }).click();
    await page.getByRole("button", { name: "Copied" }).waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(pairingLink);
    await page.context().close();
  });

  it.each([
    ["a 3,000-character name", "N".repeat(3000), "long-name"],
    ["a name of many short words", "word ".repeat(800).trim(), "many-words"],
    ["a name full of invisible and right-to-left characters", "Pad\u200b\u00ad\ufeff\u202e".repeat(400), "invisible"],
  ])("with %s the code and both buttons stay on screen and the name is in the tooltip", async (_what, deviceName, shot) => {
    const fake = await open({ status: status() });
    const { page } = fake;
    await fake.emit({ ...request, deviceName });
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    const viewport = page.viewportSize()!;
    const onScreen = async (box: { x: number; y: number; width: number; height: number } | null) =>
      box !== null && box.x >= 0 && box.y >= 0 && box.x + box.width <= viewport.width && box.y + box.height <= viewport.height;
    const code = dialog.getByRole("img", { name: "Confirmation code 042917" });
    expect(await onScreen(await code.boundingBox())).toBe(true);
    for (const name of ["Approve", "Decline"]) {
      expect(await onScreen(await dialog.getByRole("button", { name }).boundingBox())).toBe(true);
    }
    const heading = dialog.getByRole("heading");
    expect(await heading.getAttribute("title")).toBe(deviceName);
    expect((await heading.boundingBox())!.height).toBeLessThan(80);  // three lines at most
    mkdirSync(screenshotDir, { recursive: true });
    await page.screenshot({ path: resolve(screenshotDir, `approval-${shot}.png`) });
    await dialog.getByRole("button", { name: "Approve" }).click();
    await dialog.waitFor({ state: "detached" });
    expect((await fake.calls("respond_to_pairing")).map((c) => c.args)).toEqual([{ requestId: 12, approved: true }]);
    await page.context().close();
  });

  it("a pair request closes the QR card and opens the dialog with the name and the digits; Approve answers", async () => {
    const fake = await open({ status: status(), results: { create_pairing_link: pairingLink } });
    const { page } = fake;
    await page.getByRole("button", { name: "Connect a Device" }).click();
    await page.getByTestId("pairing").waitFor();
    await fake.emit(request);
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    expect(await page.getByTestId("pairing").count()).toBe(0);
    expect(await dialog.getByRole("heading").textContent()).toBe("Approve Ana's iPad?");
    expect(await dialog.textContent()).toContain(
      "This device will be able to see and control your Mac. Approve only if your device shows the same code.",
    );
    const code = dialog.getByRole("img", { name: "Confirmation code 042917" });
    expect(await code.locator(".code-box").allTextContents()).toEqual(["0", "4", "2", "9", "1", "7"]);
    await dialog.getByRole("button", { name: "Approve" }).click();
    await dialog.waitFor({ state: "detached" });
    expect(await fake.calls("respond_to_pairing")).toEqual([
      { name: "respond_to_pairing", args: { requestId: 12, approved: true } },
    ]);
    await page.context().close();
  });

  it("the keyboard answers: Escape declines, Tab reaches both buttons, Enter presses the focused one", async () => {
    const fake = await open({ status: status() });
    const { page } = fake;
    await page.getByTestId("status").waitFor();
    await fake.emit(request);
    await page.getByRole("dialog").waitFor();
    const focusInDialog = () => page.evaluate(() => document.activeElement?.closest("[role=dialog]") != null);
    await expect.poll(focusInDialog).toBe(true);
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });
    await fake.emit({ ...request, requestId: 13 });
    await page.getByRole("dialog").waitFor();
    await expect.poll(focusInDialog).toBe(true);
    const focused = () => page.evaluate(() => document.activeElement?.textContent?.trim());
    const seen = new Set<string | undefined>([await focused()]);
    for (let i = 0; i < 3; i++) {
      await page.keyboard.press("Tab");
      seen.add(await focused());
    }
    expect(seen).toContain("Decline");
    expect(seen).toContain("Approve");
    for (let i = 0; i < 4 && (await focused()) !== "Approve"; i++) await page.keyboard.press("Tab");
    await page.keyboard.press("Enter");
    await page.getByRole("dialog").waitFor({ state: "detached" });
    expect((await fake.calls("respond_to_pairing")).map((c) => c.args)).toEqual([
      { requestId: 12, approved: false },
      { requestId: 13, approved: true },
    ]);
    await page.context().close();
  });

  it("Escape with a failing answer keeps the dialog and its digits; a newer request then shows its own", async () => {
    const fake = await open({ status: status(), fail: { respond_to_pairing: "The host isn't running." } });
    const { page } = fake;
    await page.getByTestId("status").waitFor();
    await fake.emit(request);
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    await page.keyboard.press("Escape");
    await expect.poll(async () => (await fake.calls("respond_to_pairing")).length).toBe(1);
    // The failed answer has settled once the refresh that follows any event has come back.
    await fake.emit({ type: "pairRequestEnded", requestId: 99 });
    await expect.poll(async () => (await fake.calls("status")).length).toBeGreaterThanOrEqual(2);
    await page.waitForTimeout(200);
    expect(await dialog.isVisible()).toBe(true);
    const digits = (code: string) => dialog.getByRole("img", { name: `Confirmation code ${code}` }).locator(".code-box");
    expect(await digits("042917").allTextContents()).toEqual(["0", "4", "2", "9", "1", "7"]);

    await fake.emit({ ...request, requestId: 13, deviceName: "Pixel Tablet", code: "913204" });
    await expect.poll(() => dialog.getByRole("heading").textContent()).toBe("Approve Pixel Tablet?");
    expect(await digits("913204").allTextContents()).toEqual(["9", "1", "3", "2", "0", "4"]);
    await fake.update({ fail: {} });
    await dialog.getByRole("button", { name: "Approve" }).click();
    await dialog.waitFor({ state: "detached" });
    expect((await fake.calls("respond_to_pairing")).map((c) => c.args)).toEqual([
      { requestId: 12, approved: false },
      { requestId: 13, approved: true },
    ]);
    await page.context().close();
  });

  it("Escape with a slow answer keeps the dialog open until the answer comes back", async () => {
    const fake = await open({ status: status(), hold: ["respond_to_pairing"] });
    const { page } = fake;
    await page.getByTestId("status").waitFor();
    await fake.emit(request);
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    await page.keyboard.press("Escape");
    await expect.poll(async () => (await fake.calls("respond_to_pairing")).length).toBe(1);
    await page.waitForTimeout(200);
    expect(await dialog.isVisible()).toBe(true);
    await fake.release("respond_to_pairing");
    await dialog.waitFor({ state: "detached" });
    await page.context().close();
  });

  it("the dialog closes by itself when its request ends, and stays for the end of another", async () => {
    const fake = await open({ status: status() });
    const { page } = fake;
    await page.getByTestId("status").waitFor();
    await fake.emit(request);
    await page.getByRole("dialog").waitFor();
    await fake.emit({ type: "pairRequestEnded", requestId: 11 });
    await page.waitForTimeout(300);
    expect(await page.getByRole("dialog").isVisible()).toBe(true);
    await fake.emit({ type: "pairRequestEnded", requestId: 12 });
    await page.getByRole("dialog").waitFor({ state: "detached" });
    expect(await fake.calls("respond_to_pairing")).toEqual([]);
    await page.context().close();
  });
});

describe("sessions, devices and permissions", () => {
  it("two devices with the same name, one in a session: both rows read Connected now; Revoke and Disconnect", async () => {
    const devices = [
      { deviceId: "d1", name: "iPad" },
      { deviceId: "d2", name: "iPad" },
      { deviceId: "d3", name: "Pixel" },
    ];
    const fake = await open({ status: status({ devices, sessionDevice: "iPad" }) });
    const { page } = fake;
    const rows = page.getByTestId("device");
    await expect.poll(() => rows.count()).toBe(3);
    const connected = await rows.evaluateAll((list) => list.map((r) => r.textContent?.includes("Connected now")));
    expect(connected).toEqual([true, true, false]);
    const section = page.getByTestId("status");
    expect(await section.getAttribute("data-form")).toBe("controlling");
    expect(await section.textContent()).toContain("Controlling");
    expect(await section.locator("h1").textContent()).toBe("iPad");
    await rows.nth(1).getByRole("button", { name: "Revoke" }).click();
    await page.getByRole("button", { name: "Disconnect" }).click();
    await expect.poll(async () => (await fake.calls()).filter((c) => c.name !== "status")).toEqual([
      { name: "revoke_device", args: { deviceId: "d2" } },
      { name: "disconnect", args: {} },
    ]);
    await page.context().close();
  });

  it("the empty list, and Allow: a restart is offered only for screen recording while still not granted", async () => {
    const fake = await open({ status: status({ screenRecording: false, accessibility: false }) });
    const { page } = fake;
    await page.getByTestId("no-devices").waitFor();
    expect(await page.getByTestId("no-devices").textContent()).toContain("No approved devices yet");
    const screen = page.getByTestId("permission-screen");
    const keyboard = page.getByTestId("permission-accessibility");
    await keyboard.getByRole("button", { name: "Allow" }).click();
    await page.waitForTimeout(100);
    expect(await page.getByRole("button", { name: "Restart Corvel" }).count()).toBe(0);
    await screen.getByRole("button", { name: "Allow" }).click();
    await screen.getByRole("button", { name: "Restart Corvel" }).click();
    expect((await fake.calls()).map((c) => c.name).filter((n) => n !== "status")).toEqual([
      "request_accessibility",
      "request_screen_recording",
      "restart_app",
    ]);
    await fake.update({ status: status({ accessibility: false }) });
    await screen.getByText("Allowed").waitFor({ timeout: 5000 });
    expect(await page.getByRole("button", { name: "Restart Corvel" }).count()).toBe(0);
    await page.context().close();
  });

  it("a failed capture raises the banner and a started session takes it down", async () => {
    const fake = await open({ status: status() });
    const { page } = fake;
    await page.getByTestId("status").waitFor();
    await fake.emit({ type: "captureFailed", message: "no display" });
    await page.getByTestId("banner").waitFor();
    expect(await page.getByTestId("banner").textContent()).toContain(
      "Couldn't capture the screen. Check the Screen Recording permission and any open macOS prompt.",
    );
    await fake.emit({ type: "sessionStarted", deviceName: "iPad" });
    await page.getByTestId("banner").waitFor({ state: "detached" });
    await page.context().close();
  });
});

describe("settings", () => {
  it("fit unavailable: the fit switch is off and disabled whatever is stored", async () => {
    const { page } = await open({ status: status(), settings: settingsView({ fitAvailable: false, fitToIphone: true }) });
    await page.getByRole("button", { name: "Settings" }).click();
    const fit = page.getByRole("switch", { name: "Fit Screen to Device" });
    await fit.waitFor();
    expect(await fit.getAttribute("aria-checked")).toBe("false");
    expect(await fit.isDisabled()).toBe(true);
    expect(await page.getByTestId("setting-fitToIphone").textContent()).toContain("This version of macOS doesn't support it");
    await page.context().close();
  });

  it("a change calls its command and reloads; a failed one shows the alert and the switch returns", async () => {
    const fake = await open({ status: status(), settings: settingsView(), fail: { set_keep_awake: "no inhibitor" } });
    const { page } = fake;
    await page.getByRole("button", { name: "Settings" }).click();
    const dock = page.getByRole("switch", { name: "Show in Dock" });
    await dock.waitFor();
    expect(await dock.getAttribute("aria-checked")).toBe("true");
    await dock.click();
    await expect.poll(() => dock.getAttribute("aria-checked")).toBe("false");
    const awake = page.getByRole("switch", { name: "Keep This Mac Awake" });
    await awake.click();
    await page.getByTestId("setting-failed").waitFor();
    expect(await page.getByTestId("setting-failed").textContent()).toContain("Couldn't change that setting.");
    await expect.poll(() => awake.getAttribute("aria-checked")).toBe("false");
    expect((await fake.calls()).filter((c) => c.name !== "status")).toEqual([
      { name: "get_settings", args: {} },
      { name: "set_show_in_dock", args: { enabled: false } },
      { name: "get_settings", args: {} },
      { name: "set_keep_awake", args: { enabled: true } },
      { name: "get_settings", args: {} },
    ]);
    await page.getByRole("switch", { name: "Open at Login" }).click();
    await page.getByTestId("setting-failed").waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Quit Corvel" }).click();
    await expect.poll(async () => (await fake.calls("quit_app")).length).toBe(1);
    await page.context().close();
  });

  it("the main view keeps its card over a visit to the settings, where polling goes on and requests show", async () => {
    const fake = await open({ status: status(), settings: settingsView(), results: { create_pairing_link: pairingLink } });
    const { page } = fake;
    await page.getByRole("button", { name: "Connect a Device" }).click();
    await page.getByTestId("pairing").waitFor();
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByRole("switch", { name: "Show in Dock" }).waitFor();
    const before = (await fake.calls("status")).length;
    await expect.poll(async () => (await fake.calls("status")).length, { timeout: 5000 }).toBeGreaterThan(before);
    await page.getByRole("button", { name: "Back" }).click();
    await page.getByTestId("pairing").waitFor();
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByRole("switch", { name: "Show in Dock" }).waitFor();
    expect((await fake.calls("get_settings")).length).toBe(2);  // reloaded on each opening
    await fake.emit({ type: "pairRequest", requestId: 4, deviceName: "Tablet", code: "123456" });
    await page.getByRole("dialog").waitFor();
    await page.getByRole("dialog").getByRole("button", { name: "Decline" }).click();
    await page.getByRole("dialog").waitFor({ state: "detached" });
    expect((await fake.calls("respond_to_pairing")).map((c) => c.args)).toEqual([{ requestId: 4, approved: false }]);
    await page.context().close();
  });
});

describe("on Linux", () => {
  it("words the page for a Linux desktop and shows the link to paste", async () => {
    const { page, errors } = await open(
      { platform: "linux", status: status(), results: { create_pairing_link: pairingLink } },
      { clock: true },
    );
    await page.getByTestId("status").waitFor();
    expect(await page.getByTestId("permission-screen").textContent()).toContain(
      "Sends this computer's screen to your device",
    );
    expect(await page.getByTestId("permission-accessibility").textContent()).toContain(
      "Passes on keyboard and pointer input",
    );
    await page.getByRole("button", { name: "Connect a Device" }).click();
    const shown = page.getByTestId("pairing-link");
    await shown.waitFor();
    expect(await shown.textContent()).toBe(pairingLink);
    expect(await page.getByTestId("pairing").textContent()).toContain(
      "Or paste this link into Corvel Viewer on another computer.",
    );
    // The link can be selected as text and stays inside the card.
    expect(await shown.evaluate((e) => getComputedStyle(e).userSelect)).toBe("text");
    const card = (await page.getByTestId("pairing").boundingBox())!;
    const box = (await shown.boundingBox())!;
    expect(box.x + box.width).toBeLessThanOrEqual(card.x + card.width);
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it.each([
    [true, false, "Closing this window keeps Corvel running in the panel.",
      "While connected, this computer's screen takes the shape of your device's screen"],
    [false, true, "Closing this window keeps Corvel running. Open Corvel again to bring it back.",
      "While connected, your device becomes an extra screen beside yours"],
  ])("settings with a tray %s and an extra screen %s", async (tray, extra, note, fit) => {
    const { page, errors } = await open({
      platform: "linux",
      status: status({ tray }),
      settings: settingsView({ fitExtraScreen: extra }),
      fail: { set_keep_awake: "no inhibitor service" },
    });
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByRole("switch", { name: "Show in Taskbar" }).waitFor();
    expect(await page.getByTestId("setting-fitToIphone").textContent()).toContain(fit);
    expect(await page.locator(".note").textContent()).toBe(note);
    await page.getByRole("switch", { name: "Keep This Computer Awake" }).click();
    expect((await page.getByTestId("setting-failed").textContent())?.trim()).toBe(
      "Couldn't change that setting: no inhibitor service",
    );
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it("names the port another program holds", async () => {
    const { page } = await open({ platform: "linux", status: status({ running: false, problem: "portInUse", port: 47820 }) });
    const section = page.getByTestId("status");
    await expect.poll(() => section.getAttribute("data-form")).toBe("notRunning");
    expect(await section.locator("p").first().textContent()).toBe(
      "Another program is using Corvel's port (UDP 47820). Quit it and try again.",
    );
    await page.context().close();
  });
});

describe("the header's tooltips", () => {
  it("stay inside the window and go with the button a click replaces", async () => {
    const { page } = await open({ status: status(), settings: settingsView() });
    await page.getByTestId("status").waitFor();
    const gear = page.getByRole("button", { name: "Settings" });
    await gear.hover();
    const tip = async (name: string) =>
      page.getByRole("button", { name }).evaluate((e) => {
        const after = getComputedStyle(e, "::after");
        return { content: after.content, opacity: after.opacity };
      });
    await expect.poll(async () => (await tip("Settings")).opacity).toBe("1");
    expect((await tip("Settings")).content).toBe('"Settings"');
    // The tooltip's box ends at the button's right edge, inside the 380-pixel window.
    const right = await gear.evaluate((e) => e.getBoundingClientRect().right);
    expect(right).toBeLessThanOrEqual(380);
    await gear.click();
    await page.getByRole("button", { name: "Back" }).waitFor();
    // Nothing of the gear's tooltip is left; the Back button's own shows only on hover.
    expect(await page.getByRole("button", { name: "Settings" }).count()).toBe(0);
    await page.mouse.move(190, 560);
    await expect.poll(async () => (await tip("Back")).opacity).toBe("0");
    await page.context().close();
  });
});

describe("the window shown again", () => {
  it("no longer says Copied", async () => {
    const fake = await open({ status: status(), results: { create_pairing_link: pairingLink } });
    const { page } = fake;
    await page.getByRole("button", { name: "Connect a Device" }).click();
    await page.getByRole("button", { name: "Copy Link" }).click();
    await page.getByRole("button", { name: "Copied" }).waitFor();
    await fake.emitWindowShown();
    await page.getByRole("button", { name: "Copy Link" }).waitFor();
    expect(await page.getByTestId("pairing").count()).toBe(1);
    await page.context().close();
  });
});
