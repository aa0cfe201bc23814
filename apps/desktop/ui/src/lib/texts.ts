// Every text the page shows, by name. Texts built at run time are functions of
// the value they insert; texts that depend on the computer (its port, whether
// a tray shows the icon, how the screen is fitted) take it as an argument.
export type Platform = "macos" | "linux";

const macosTexts = {
  stateReadFailed: (error: string) => `Couldn't read the app state. Restart Corvel. (${error})`,
  captureFailed: "Couldn't capture the screen. Check the Screen Recording permission and any open macOS prompt.",
  moveToApplications:
    "Move Corvel to your Applications folder, then open it from there. Your device may not get the screen otherwise.",
  permissions: "Permissions",
  screenRecording: "Screen Recording",
  screenRecordingPurpose: "Sends your Mac screen to your device",
  accessibility: "Accessibility",
  accessibilityPurpose: "Passes on keyboard and trackpad input",
  allowed: "Allowed",
  allow: "Allow",
  restart: "Restart Corvel",
  devices: "Approved Devices",
  noDevicesTitle: "No approved devices yet",
  noDevicesDescription: "Devices appear here after you connect them.",
  connectedNow: "Connected now",
  revoke: "Revoke",
  problems: {
    portInUse: {
      title: "Corvel is already running",
      description: (_port: number | null): string =>
        "Another copy of Corvel is using the connection port. Quit it and try again.",
    },
    other: {
      title: "Corvel couldn't start",
      description: "Try again. If this continues, restart the app.",
    },
  },
  stillBlocked: "That didn't fix it yet.",
  checking: "Checking\u2026",
  tryAgain: "Try Again",
  controlling: "Controlling",
  controllingDescription: "This device can see your Mac screen and send input to it.",
  disconnect: "Disconnect",
  waiting: "Waiting for your device",
  noNetwork: "Not on a network",
  needsPermissions: "Allow permissions to get started",
  connectIphone: "Connect a Device",
  qrExpiredTitle: "This QR code expired",
  qrExpiredDescription: "For security, a new code is needed after 5 minutes.",
  scanTitle: "Scan with your iPhone or iPad",
  scanDescription: "In Corvel on your iPhone or iPad, tap Scan QR Code.",
  countdown: (remaining: string) => `Single use \u00b7 ${remaining} left`,
  newCode: "Create New Code",
  copied: "Copied",
  copyLink: "Copy Link",
  // Beside the link on the card, where another computer can be the device.
  pasteLinkHint: null as string | null,
  close: "Close",
  qrAlt: "Pairing QR code",
  approveTitle: (deviceName: string) => `Approve ${deviceName}?`,
  approveDescription:
    "This device will be able to see and control your Mac. Approve only if your device shows the same code.",
  codeLabel: (code: string) => `Confirmation code ${code}`,
  decline: "Decline",
  approve: "Approve",
  settings: "Settings",
  back: "Back",
  general: "General",
  openAtLogin: "Open at Login",
  openAtLoginDescription: "Starts Corvel in the menu bar when you log in",
  showInDock: "Show in Dock",
  showInDockDescription: "Corvel always stays in the menu bar",
  keepAwake: "Keep This Mac Awake",
  keepAwakeDescription: "Your device can't connect while the Mac is asleep",
  fitToIphone: "Fit Screen to Device",
  fitToIphoneDescription: (_extraScreen: boolean): string =>
    "While connected, your Mac's displays take the shape of your device's screen",
  fitToIphoneUnavailable: "This version of macOS doesn't support it",
  settingFailed: (_reason: string): string => "Couldn't change that setting.",
  backgroundNote: (_tray: boolean): string => "Closing this window keeps Corvel running in the menu bar.",
  quit: "Quit Corvel",
};

export type Texts = typeof macosTexts;

// The same texts where the words name Linux things: the panel instead of the
// menu bar, the taskbar instead of the Dock, "this computer" instead of the Mac.
const linuxTexts: Texts = {
  ...macosTexts,
  captureFailed: "Couldn't capture the screen. Check that this desktop allows screen sharing.",
  screenRecordingPurpose: "Sends this computer's screen to your device",
  accessibilityPurpose: "Passes on keyboard and pointer input",
  problems: {
    ...macosTexts.problems,
    portInUse: {
      title: "Corvel's port is in use",
      description: (port: number | null) =>
        `Another program is using Corvel's port (UDP ${port ?? "?"}). Quit it and try again.`,
    },
  },
  controllingDescription: "This device can see this computer's screen and send input to it.",
  pasteLinkHint: "Or paste this link into Corvel Viewer on another computer.",
  approveDescription:
    "This device will be able to see and control this computer. Approve only if your device shows the same code.",
  openAtLoginDescription: "Starts Corvel in the panel when you log in",
  showInDock: "Show in Taskbar",
  showInDockDescription: "Corvel always stays in the panel",
  keepAwake: "Keep This Computer Awake",
  keepAwakeDescription: "Your device can't connect while the computer is asleep",
  fitToIphoneDescription: (extraScreen: boolean) =>
    extraScreen
      ? "While connected, your device becomes an extra screen beside yours"
      : "While connected, this computer's screen takes the shape of your device's screen",
  fitToIphoneUnavailable: "This desktop doesn't support it",
  settingFailed: (reason: string) => `Couldn't change that setting: ${reason}`,
  backgroundNote: (tray: boolean) =>
    tray
      ? "Closing this window keeps Corvel running in the panel."
      : "Closing this window keeps Corvel running. Open Corvel again to bring it back.",
};

export function textsFor(platform: Platform | undefined): Texts {
  return platform === "linux" ? linuxTexts : macosTexts;
}

// The platform the window's shell says it runs on; none in a plain browser.
export function shellPlatform(): Platform | undefined {
  const shell = (globalThis as { corvel?: { platform?: unknown } }).corvel;
  const platform = shell?.platform;
  return platform === "linux" || platform === "macos" ? platform : undefined;
}

export const texts: Texts = textsFor(shellPlatform());
