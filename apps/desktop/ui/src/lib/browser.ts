// The page's two uses of the browser beyond drawing: the QR image and the clipboard.
import QRCode from "qrcode";

// The pairing link as a PNG data link: quiet zone of one module, 440 pixels
// wide, error correction M, near-black on white.
export const qrOptions = {
  margin: 1,
  width: 440,
  errorCorrectionLevel: "M",
  color: { dark: "#16171aff", light: "#ffffffff" },
} as const;

export function renderQr(link: string): Promise<string> {
  return QRCode.toDataURL(link, { ...qrOptions, type: "image/png" });
}

// The asynchronous clipboard where the page is a secure context, else the
// selection of a hidden text field.
export async function writeClipboard(text: string): Promise<void> {
  if (navigator.clipboard?.writeText) {
    try {
      await navigator.clipboard.writeText(text);
      return;
    } catch {
      // Fall through to the selection.
    }
  }
  const field = document.createElement("textarea");
  field.value = text;
  field.setAttribute("readonly", "");
  field.style.position = "fixed";
  field.style.opacity = "0";
  document.body.appendChild(field);
  field.select();
  const copied = document.execCommand("copy");
  field.remove();
  if (!copied) throw new Error("copy refused");
}
