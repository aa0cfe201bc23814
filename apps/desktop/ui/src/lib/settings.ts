// The settings view's behaviour: load on opening, change one switch, and
// reload after every change so each switch ends up showing the real state.
import { errorText, type Bridge, type SettingsView } from "./bridge";

export type SettingKey = "openAtLogin" | "showInDock" | "keepAwake" | "fitToIphone";

export const settingCommands: Record<SettingKey, string> = {
  openAtLogin: "set_open_at_login",
  showInDock: "set_show_in_dock",
  keepAwake: "set_keep_awake",
  fitToIphone: "set_fit_to_iphone",
};

export interface SettingsState {
  settings: SettingsView | null;
  failed: boolean;
  // Why the last change failed, as the application said it.
  reason: string;
}

// What a switch shows: fitting counts only where it is available.
export function switchShows(settings: SettingsView, key: SettingKey): boolean {
  if (key === "fitToIphone") return settings.fitAvailable && settings.fitToIphone;
  return settings[key];
}

export function switchDisabled(settings: SettingsView, key: SettingKey): boolean {
  return key === "fitToIphone" && !settings.fitAvailable;
}

export class SettingsModel {
  private current: SettingsState = { settings: null, failed: false, reason: "" };
  private readonly listeners = new Set<(state: SettingsState) => void>();
  private loadsStarted = 0;
  private loadApplied = 0;

  constructor(private readonly bridge: Bridge) {}

  get state(): SettingsState {
    return this.current;
  }

  subscribe(listener: (state: SettingsState) => void): () => void {
    this.listeners.add(listener);
    listener(this.current);
    return () => this.listeners.delete(listener);
  }

  private set(change: Partial<SettingsState>): void {
    this.current = { ...this.current, ...change };
    for (const listener of this.listeners) listener(this.current);
  }

  // Opening the view: placeholders until "get_settings" answers.
  open(): Promise<void> {
    this.set({ settings: null, failed: false, reason: "" });
    return this.load();
  }

  async load(): Promise<void> {
    const call = ++this.loadsStarted;
    try {
      const settings = (await this.bridge.invoke("get_settings", {})) as SettingsView;
      if (call < this.loadApplied) return;
      this.loadApplied = call;
      this.set({ settings });
    } catch {
      // The switches keep what they showed; the next change or opening reloads.
    }
  }

  async change(key: SettingKey, enabled: boolean): Promise<void> {
    const shown = this.current.settings;
    // The switch moves at once; the reload below puts it where the application says.
    this.set({ failed: false, reason: "", settings: shown === null ? null : { ...shown, [key]: enabled } });
    try {
      await this.bridge.invoke(settingCommands[key], { enabled });
    } catch (error) {
      this.set({ failed: true, reason: errorText(error) });
    }
    await this.load();
  }
}
