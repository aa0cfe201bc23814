import { describe, expect, it } from "vitest";
import QRCode from "qrcode";
import { qrOptions } from "../../src/lib/browser";
import { texts } from "../../src/lib/texts";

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
