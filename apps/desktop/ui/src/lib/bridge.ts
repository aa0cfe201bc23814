// The application's side of the page: the records its commands return and the
// payloads of its "host-event" event, and the bridge the window injects.

export interface DeviceView {
  deviceId: string;
  name: string;
}

export interface Status {
  running: boolean;
  addresses: string[];
  error: string | null;
  problem: string | null;
  outsideApplications: boolean;
  screenRecording: boolean;
  accessibility: boolean;
  sessionDevice: string | null;
  devices: DeviceView[];
  // The port the host listens on (or tried to); absent from older shells.
  port?: number | null;
  // Whether a tray shows the icon: the window can always be found again there.
  tray?: boolean;
}

export interface SettingsView {
  openAtLogin: boolean;
  showInDock: boolean;
  keepAwake: boolean;
  fitToIphone: boolean;
  fitAvailable: boolean;
  // Whether the fitted display is a screen of its own beside the others
  // rather than the main screen reshaped.
  fitExtraScreen?: boolean;
}

export interface PairRequest {
  type: "pairRequest";
  requestId: number;
  deviceName: string;
  code: string;
}

export type HostEventView =
  | PairRequest
  | { type: "pairRequestEnded"; requestId: number }
  | { type: "sessionStarted"; deviceName: string }
  | { type: "sessionEnded" }
  | { type: "captureFailed"; message: string };

// `invoke` resolves with the command's JSON result or rejects with its error
// text; `listen` calls back with each event's payload.
export interface Bridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(name: string, callback: (payload: unknown) => void): unknown;
}

// A rejected call's error as the text to show.
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}
