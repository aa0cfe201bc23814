import { describe, expect, it } from "vitest";
import QRCode from "qrcode";
import { qrOptions } from "../../src/lib/browser";
import { shellPlatform, texts, textsFor } from "../../src/lib/texts";

describe("texts built at run time", () => {
  it("insert their value in the right place", () => {
    expect(texts.stateReadFailed("lock poisoned")).toBe("Couldn't read the app state. Restart Corvel. (lock poisoned)");
    expect(texts.approveTitle("Ana's iPad")).toBe("Approve Ana's iPad?");
    expect(texts.codeLabel("042917")).toBe("Confirmation code 042917");
    expect(texts.checking).toBe("Checking\u2026");
  });
});

describe("the QR image", () => {
  it("is 440 pixels wide with a one-module quiet zone at level M in the page's two colours", async () => {
    expect(qrOptions).toEqual({
      margin: 1,
      width: 440,
      errorCorrectionLevel: "M",
      color: { dark: "#16171aff", light: "#ffffffff" },
    });
    const link = "corvel://pair?h=192.0.2.10&p=47820&f=" + "ab".repeat(32) + "&t=" + "cd".repeat(16) + "&n=Desk";
    const url = await QRCode.toDataURL(link, { ...qrOptions, type: "image/png" });
    const png = Buffer.from(url.split(",")[1], "base64");
    expect(png.readUInt32BE(16)).toBe(440);  // IHDR width
    expect(png.readUInt32BE(20)).toBe(440);
    expect(QRCode.create(link, { errorCorrectionLevel: "M" }).errorCorrectionLevel.bit).toBe(0);  // M
  });
});

describe("the texts by platform", () => {
  const linux = textsFor("linux");
  const macos = textsFor("macos");

  it("are macOS's without a shell, or with a shell that names no known platform", () => {
    expect(shellPlatform()).toBeUndefined();
    expect(texts).toBe(macos);
    expect(textsFor(undefined)).toBe(macos);
    for (const [value, platform] of [["linux", "linux"], ["macos", "macos"], ["windows", undefined], [7, undefined]]) {
      (globalThis as { corvel?: unknown }).corvel = { platform: value };
      expect(shellPlatform()).toBe(platform);
    }
    delete (globalThis as { corvel?: unknown }).corvel;
  });

  it.each([
    ["captureFailed", "Couldn't capture the screen. Check that this desktop allows screen sharing."],
    ["screenRecordingPurpose", "Sends this computer's screen to your device"],
    ["accessibilityPurpose", "Passes on keyboard and pointer input"],
    ["controllingDescription", "This device can see this computer's screen and send input to it."],
    [
      "approveDescription",
      "This device will be able to see and control this computer. Approve only if your device shows the same code.",
    ],
    ["openAtLoginDescription", "Starts Corvel in the panel when you log in"],
    ["showInDock", "Show in Taskbar"],
    ["showInDockDescription", "Corvel always stays in the panel"],
    ["keepAwake", "Keep This Computer Awake"],
    ["keepAwakeDescription", "Your device can't connect while the computer is asleep"],
    ["fitToIphoneUnavailable", "This desktop doesn't support it"],
    ["pasteLinkHint", "Or paste this link into Corvel Viewer on another computer."],
  ] as const)("Linux says %s in its own words", (key, text) => {
    expect(linux[key]).toBe(text);
    expect(macos[key]).not.toBe(text);
  });

  it("words the texts built from the computer's state", () => {
    expect(linux.fitToIphoneDescription(false)).toBe(
      "While connected, this computer's screen takes the shape of your device's screen",
    );
    expect(linux.fitToIphoneDescription(true)).toBe("While connected, your device becomes an extra screen beside yours");
    expect(linux.backgroundNote(true)).toBe("Closing this window keeps Corvel running in the panel.");
    expect(linux.backgroundNote(false)).toBe(
      "Closing this window keeps Corvel running. Open Corvel again to bring it back.",
    );
    expect(linux.problems.portInUse.description(47820)).toBe(
      "Another program is using Corvel's port (UDP 47820). Quit it and try again.",
    );
    expect(linux.settingFailed("no inhibitor service")).toBe("Couldn't change that setting: no inhibitor service");
    // macOS keeps its texts whatever the state.
    expect(macos.fitToIphoneDescription(true)).toBe(
      "While connected, your Mac's displays take the shape of your device's screen",
    );
    expect(macos.backgroundNote(false)).toBe("Closing this window keeps Corvel running in the menu bar.");
    expect(macos.problems.portInUse.description(47820)).toBe(
      "Another copy of Corvel is using the connection port. Quit it and try again.",
    );
    expect(macos.settingFailed("no inhibitor service")).toBe("Couldn't change that setting.");
    expect(macos.pasteLinkHint).toBeNull();
  });
});
