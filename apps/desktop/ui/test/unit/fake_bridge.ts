import type { Bridge, SettingsView, Status } from "../../src/lib/bridge";

export function status(change: Partial<Status> = {}): Status {
  return {
    running: true,
    addresses: ["192.0.2.10", "198.51.100.7"],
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

export function settingsView(change: Partial<SettingsView> = {}): SettingsView {
  return { openAtLogin: false, showInDock: true, keepAwake: false, fitToIphone: true, fitAvailable: true, ...change };
}

type Handler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

// A bridge that answers each command from a table (a thrown text becomes the
// rejection, as the window's bridge does) and records every call.
export class FakeBridge implements Bridge {
  calls: { name: string; args: Record<string, unknown> }[] = [];
  handlers: Record<string, Handler> = {};
  private listeners = new Map<string, ((payload: unknown) => void)[]>();

  constructor(handlers: Record<string, Handler> = {}) {
    this.handlers = { status: () => status(), get_settings: () => settingsView(), ...handlers };
  }

  async invoke(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ name, args });
    const handler = this.handlers[name];
    if (!handler) return null;
    return await handler(args);
  }

  listen(name: string, callback: (payload: unknown) => void): () => void {
    this.listeners.set(name, [...(this.listeners.get(name) ?? []), callback]);
    return () => undefined;
  }

  emit(name: string, payload: unknown): void {
    for (const callback of this.listeners.get(name) ?? []) callback(payload);
  }

  count(name: string): number {
    return this.calls.filter((c) => c.name === name).length;
  }

  names(): string[] {
    return this.calls.map((c) => c.name);
  }
}

// Lets every pending promise callback run.
export async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}
