import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { PairRequest } from "../../src/lib/bridge";
import {
  addressesLine,
  deviceRows,
  formatRemaining,
  kPairingLifetimeMs,
  pairingExpired,
  PageModel,
  problemTexts,
  showRestart,
  statusForm,
  waitingTitle,
} from "../../src/lib/page";
import { texts } from "../../src/lib/texts";
import { FakeBridge, settle, status } from "./fake_bridge";

const request: PairRequest = { type: "pairRequest", requestId: 7, deviceName: "Ana's iPad", code: "042917" };
const link = "corvel://pair?h=192.0.2.10&p=47820&f=ab&t=cd&n=Desk";

function model(bridge: FakeBridge, clipboard = vi.fn(async (_: string) => undefined)) {
  return new PageModel(bridge, async (l) => `data:image/png;base64,${btoa(l)}`, clipboard);
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date("2026-01-05T10:00:00Z"));
});
afterEach(() => vi.useRealTimers());

describe("what the status shows", () => {
  it.each([
    ["portInUse", texts.problems.portInUse.title],
    ["other", texts.problems.other.title],
    [null, texts.problems.other.title],
    ["somethingNew", texts.problems.other.title],
  ])("problem %s is titled from its texts", (problem, title) => {
    expect(problemTexts(problem).title).toBe(title);
  });

  it("gives the port to the port-in-use text", () => {
    expect(problemTexts("portInUse", 47820).description).toBe(texts.problems.portInUse.description(47820));
    expect(problemTexts("other", 47820).description).toBe(texts.problems.other.description);
  });

  it.each([
    [status({ running: false }), "notRunning"],
    [status({ running: false, sessionDevice: "iPad" }), "notRunning"],
    [status({ sessionDevice: "iPad" }), "controlling"],
    [status(), "waiting"],
  ] as const)("form %#", (s, form) => {
    expect(statusForm(s)).toBe(form);
  });

  it("asks for permissions until both are granted", () => {
    expect(waitingTitle(status())).toBe("Waiting for your device");
    expect(waitingTitle(status({ accessibility: false }))).toBe("Allow permissions to get started");
    expect(waitingTitle(status({ screenRecording: false }))).toBe("Allow permissions to get started");
  });

  it("joins the addresses, or says there is no network", () => {
    expect(addressesLine(status())).toBe("192.0.2.10 \u00b7 198.51.100.7");
    expect(addressesLine(status({ addresses: [] }))).toBe("Not on a network");
  });

  it("marks every device named like the session's device as connected", () => {
    const devices = [
      { deviceId: "a", name: "iPad" },
      { deviceId: "b", name: "iPad" },
      { deviceId: "c", name: "iPhone" },
    ];
    expect(deviceRows(status({ devices, sessionDevice: "iPad" })).map((d) => d.connected)).toEqual([true, true, false]);
    expect(deviceRows(status({ devices })).map((d) => d.connected)).toEqual([false, false, false]);
  });
});

describe("the countdown", () => {
  it.each([
    [300_000, "5:00"],
    [299_999, "4:59"],
    [60_000, "1:00"],
    [7_400, "0:07"],
    [999, "0:00"],
    [-5, "0:00"],
  ])("%d ms left reads %s", (ms, text) => {
    expect(formatRemaining(ms)).toBe(text);
  });

  it("reads as the single-use line", () => {
    expect(texts.countdown("4:59")).toBe("Single use \u00b7 4:59 left");
  });
});

describe("polling", () => {
  it("refreshes at once, every 2000 ms, and after every event", async () => {
    const bridge = new FakeBridge();
    const page = model(bridge);
    page.start();
    await settle();
    expect(bridge.count("status")).toBe(1);
    expect(page.state.status?.running).toBe(true);
    await vi.advanceTimersByTimeAsync(1999);
    expect(bridge.count("status")).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.count("status")).toBe(2);
    await vi.advanceTimersByTimeAsync(4000);
    expect(bridge.count("status")).toBe(4);
    bridge.emit("host-event", { type: "sessionEnded" });
    await settle();
    expect(bridge.count("status")).toBe(5);
    page.stop();
  });

  it("keeps the last good status when a later call fails, and shows only an error before the first", async () => {
    let answer: () => unknown = () => {
      throw "state lock poisoned";
    };
    const bridge = new FakeBridge({ status: () => answer() });
    const page = model(bridge);
    await page.refresh();
    expect(page.state.status).toBeNull();
    expect(page.state.statusError).toBe("state lock poisoned");
    answer = () => status({ sessionDevice: "iPad" });
    await page.refresh();
    expect(page.state.statusError).toBeNull();
    answer = () => {
      throw "gone";
    };
    await page.refresh();
    expect(page.state.status?.sessionDevice).toBe("iPad");
  });

  it("lets a newer status answer win over an older one that arrives late", async () => {
    const pending: ((s: unknown) => void)[] = [];
    const bridge = new FakeBridge({ status: () => new Promise((resolve) => pending.push(resolve)) });
    const page = model(bridge);
    const first = page.refresh();
    const second = page.refresh();
    pending[1](status({ sessionDevice: "new" }));
    await second;
    pending[0](status({ sessionDevice: "old" }));
    await first;
    expect(page.state.status?.sessionDevice).toBe("new");
  });
});

describe("host events", () => {
  it("a pair request closes the pairing card and a newer one replaces it", async () => {
    const bridge = new FakeBridge({ create_pairing_link: () => link });
    const page = model(bridge);
    page.start();
    await page.createPairing();
    expect(page.state.pairing?.link).toBe(link);
    bridge.emit("host-event", request);
    expect(page.state.pairing).toBeNull();
    expect(page.state.request).toEqual(request);
    bridge.emit("host-event", { ...request, requestId: 8, code: "111111" });
    expect(page.state.request?.requestId).toBe(8);
    page.stop();
  });

  it.each([
    [7, null],
    [6, 7],
  ])("the end of request %d leaves request %s shown", (ended, left) => {
    const bridge = new FakeBridge();
    const page = model(bridge);
    page.start();
    bridge.emit("host-event", request);
    bridge.emit("host-event", { type: "pairRequestEnded", requestId: ended });
    expect(page.state.request?.requestId ?? null).toBe(left);
    page.stop();
  });

  it("a failed capture raises the banner and a started session clears it; an end changes nothing", async () => {
    const bridge = new FakeBridge();
    const page = model(bridge);
    page.start();
    bridge.emit("host-event", { type: "captureFailed", message: "no display" });
    expect(page.state.banner).toBe(texts.captureFailed);
    bridge.emit("host-event", { type: "sessionEnded" });
    expect(page.state.banner).toBe(texts.captureFailed);
    bridge.emit("host-event", { type: "sessionStarted", deviceName: "iPad" });
    expect(page.state.banner).toBeNull();
    await settle();
    expect(bridge.count("status")).toBe(4);
    page.stop();
  });
});

describe("the pairing card", () => {
  it("counts down every second and expires when no whole second is left, then a new code starts over", async () => {
    const bridge = new FakeBridge({ create_pairing_link: () => link });
    const page = model(bridge);
    await page.createPairing();
    const first = page.state.pairing!;
    expect(first.expiresAt - Date.now()).toBe(kPairingLifetimeMs);
    expect(first.image).toContain("data:image/png");
    await vi.advanceTimersByTimeAsync(1000);
    expect(formatRemaining(first.expiresAt - page.state.now)).toBe("4:59");
    await vi.advanceTimersByTimeAsync(298_000);
    expect(formatRemaining(first.expiresAt - page.state.now)).toBe("0:01");
    expect(pairingExpired(first, page.state.now)).toBe(false);
    await vi.advanceTimersByTimeAsync(1000);
    expect(pairingExpired(first, page.state.now)).toBe(true);
    expect(vi.getTimerCount()).toBe(0);  // the ticking stopped with the card

    await page.createPairing();
    expect(bridge.count("create_pairing_link")).toBe(2);
    expect(pairingExpired(page.state.pairing!, page.state.now)).toBe(false);
    expect(page.state.pairing!.expiresAt - page.state.now).toBe(kPairingLifetimeMs);
  });

  it("shows the failure as the banner, and a new try clears it", async () => {
    let fail = true;
    const bridge = new FakeBridge({
      create_pairing_link: () => {
        if (fail) throw "This Mac isn't on a network.";
        return link;
      },
    });
    const page = model(bridge);
    await page.createPairing();
    expect(page.state.banner).toBe("This Mac isn't on a network.");
    expect(page.state.pairing).toBeNull();
    fail = false;
    const attempt = page.createPairing();
    expect(page.state.banner).toBeNull();
    await attempt;
    expect(page.state.pairing).not.toBeNull();
  });

  it("copies the link and says so until the card closes", async () => {
    const clipboard = vi.fn(async (_: string) => undefined);
    const page = model(new FakeBridge({ create_pairing_link: () => link }), clipboard);
    await page.createPairing();
    await page.copyLink();
    expect(clipboard).toHaveBeenCalledWith(link);
    expect(page.state.copied).toBe(true);
    page.closePairing();
    expect(page.state.pairing).toBeNull();
    expect(page.state.copied).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("stops saying Copied when the window is shown again, and reads the status anew", async () => {
    const bridge = new FakeBridge({ create_pairing_link: () => link });
    const page = model(bridge);
    page.start();
    await page.createPairing();
    await page.copyLink();
    expect(page.state.copied).toBe(true);
    const refreshes = bridge.count("status");
    bridge.emit("window-shown", null);
    await settle();
    expect(page.state.copied).toBe(false);
    expect(page.state.pairing).not.toBeNull();  // the card itself stays
    expect(bridge.count("status")).toBe(refreshes + 1);
    page.stop();
  });
});

describe("answering a pair request", () => {
  it.each([true, false])("answers %s with the request's number, closes and refreshes", async (approved) => {
    const bridge = new FakeBridge();
    const page = model(bridge);
    page.handleEvent(request);
    await settle();
    await page.answer(approved);
    expect(bridge.calls.find((c) => c.name === "respond_to_pairing")?.args).toEqual({ requestId: 7, approved });
    expect(page.state.request).toBeNull();
    expect(bridge.names().slice(-1)).toEqual(["status"]);
  });

  it("stays open when the answer fails", async () => {
    const bridge = new FakeBridge({
      respond_to_pairing: () => {
        throw "The host isn't running.";
      },
    });
    const page = model(bridge);
    page.handleEvent(request);
    await page.answer(true);
    expect(page.state.request).toEqual(request);
  });
});

describe("buttons", () => {
  it("try again shows that it is checking, then the still-blocked line when the retry fails", async () => {
    let finish: (fail: boolean) => void = () => undefined;
    const bridge = new FakeBridge({
      retry_host: () =>
        new Promise((resolve, reject) => {
          finish = (fail) => (fail ? reject("Address already in use") : resolve(null));
        }),
    });
    const page = model(bridge);
    let attempt = page.retryHost();
    expect(page.state.retrying).toBe(true);
    finish(true);
    await attempt;
    expect(page.state).toMatchObject({ retrying: false, stillBlocked: true });
    attempt = page.retryHost();
    expect(page.state.stillBlocked).toBe(false);
    finish(false);
    await attempt;
    expect(page.state).toMatchObject({ retrying: false, stillBlocked: false });
    expect(bridge.names().filter((n) => n !== "retry_host")).toEqual(["status", "status"]);
  });

  it("offers a restart after asking for screen recording while it is still not granted", async () => {
    let granted = false;
    const bridge = new FakeBridge({ status: () => status({ screenRecording: granted }) });
    const page = model(bridge);
    await page.refresh();
    expect(showRestart(page.state)).toBe(false);
    await page.allowAccessibility();
    expect(showRestart(page.state)).toBe(false);
    await page.allowScreenRecording();
    expect(showRestart(page.state)).toBe(true);
    granted = true;
    await page.refresh();
    expect(showRestart(page.state)).toBe(false);
    expect(bridge.names()).toEqual(["status", "request_accessibility", "status", "request_screen_recording", "status", "status"]);
  });

  it.each([
    ["disconnect", (p: PageModel) => p.disconnect(), {}],
    ["revoke_device", (p: PageModel) => p.revoke("dev-1"), { deviceId: "dev-1" }],
  ] as const)("%s refreshes even when it fails", async (name, press, args) => {
    const bridge = new FakeBridge({
      [name]: () => {
        throw "The host isn't running.";
      },
    });
    await press(model(bridge));
    expect(bridge.calls).toEqual([{ name, args }, { name: "status", args: {} }]);
  });
});
