// The main window's behaviour apart from its components: the status polling,
// the host's events, the pairing card and its countdown, the approval of pair
// requests and the buttons' commands. Components render `PageState` and call
// the methods; everything here runs without a browser.
import { errorText, type Bridge, type HostEventView, type PairRequest, type Status } from "./bridge";
import { texts } from "./texts";

export const kRefreshMs = 2000;
export const kPairingLifetimeMs = 300_000;
export const kCountdownTickMs = 1000;

export interface Pairing {
  image: string;
  link: string;
  expiresAt: number;
}

export interface PageState {
  status: Status | null;
  statusError: string | null;
  pairing: Pairing | null;
  request: PairRequest | null;
  banner: string | null;
  view: "main" | "settings";
  // What the buttons show while their commands run, and what they left behind.
  retrying: boolean;
  stillBlocked: boolean;
  screenRecordingAsked: boolean;
  copied: boolean;
  // The clock the countdown is drawn from, advanced every second while a card is open.
  now: number;
}

export type QrRenderer = (link: string) => Promise<string>;
export type ClipboardWriter = (text: string) => Promise<void>;

// "4:59", "0:07": the whole seconds left, as minutes and two-digit seconds.
export function formatRemaining(ms: number): string {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

// A card expires when no whole second is left on it, so it never outlives the
// host's offer.
export function pairingExpired(pairing: Pairing, now: number): boolean {
  return pairing.expiresAt - now < 1000;
}

export type StatusForm = "notRunning" | "controlling" | "waiting";

export function statusForm(status: Status): StatusForm {
  if (!status.running) return "notRunning";
  if (status.sessionDevice !== null) return "controlling";
  return "waiting";
}

export function problemTexts(problem: string | null, port: number | null = null): { title: string; description: string } {
  if (problem !== "portInUse") return texts.problems.other;
  return { title: texts.problems.portInUse.title, description: texts.problems.portInUse.description(port) };
}

export function waitingTitle(status: Status): string {
  return status.screenRecording && status.accessibility ? texts.waiting : texts.needsPermissions;
}

export function addressesLine(status: Status): string {
  return status.addresses.length > 0 ? status.addresses.join(" \u00b7 ") : texts.noNetwork;
}

// Every row whose name is the session's device counts as connected: the host
// only knows the session by its device's name.
export function deviceRows(status: Status): { deviceId: string; name: string; connected: boolean }[] {
  return status.devices.map((d) => ({ ...d, connected: status.sessionDevice !== null && d.name === status.sessionDevice }));
}

export function showRestart(state: PageState): boolean {
  return state.screenRecordingAsked && state.status !== null && !state.status.screenRecording;
}

export class PageModel {
  private current: PageState;
  private readonly listeners = new Set<(state: PageState) => void>();
  private refreshTimer: ReturnType<typeof setInterval> | null = null;
  private tickTimer: ReturnType<typeof setInterval> | null = null;
  // Answers of "status" can overtake each other; only the newest call's counts.
  private refreshesStarted = 0;
  private refreshApplied = 0;

  constructor(
    private readonly bridge: Bridge,
    private readonly renderQr: QrRenderer,
    private readonly writeClipboard: ClipboardWriter,
  ) {
    this.current = {
      status: null,
      statusError: null,
      pairing: null,
      request: null,
      banner: null,
      view: "main",
      retrying: false,
      stillBlocked: false,
      screenRecordingAsked: false,
      copied: false,
      now: Date.now(),
    };
  }

  get state(): PageState {
    return this.current;
  }

  subscribe(listener: (state: PageState) => void): () => void {
    this.listeners.add(listener);
    listener(this.current);
    return () => this.listeners.delete(listener);
  }

  private set(change: Partial<PageState>): void {
    this.current = { ...this.current, ...change };
    for (const listener of this.listeners) listener(this.current);
  }

  // Refreshes now and every 2000 ms for as long as the page lives, and follows the host's events.
  start(): void {
    this.bridge.listen("host-event", (payload) => this.handleEvent(payload as HostEventView));
    this.bridge.listen("window-shown", () => this.windowShown());
    void this.refresh();
    this.refreshTimer = setInterval(() => void this.refresh(), kRefreshMs);
  }

  stop(): void {
    if (this.refreshTimer !== null) clearInterval(this.refreshTimer);
    this.stopTicking();
    this.refreshTimer = null;
  }

  async refresh(): Promise<void> {
    const call = ++this.refreshesStarted;
    try {
      const status = (await this.bridge.invoke("status", {})) as Status;
      if (call < this.refreshApplied) return;
      this.refreshApplied = call;
      this.set({ status, statusError: null });
    } catch (error) {
      if (call < this.refreshApplied) return;
      this.refreshApplied = call;
      this.set({ statusError: errorText(error) });
    }
  }

  handleEvent(event: HostEventView): void {
    switch (event?.type) {
      case "pairRequest":
        this.closePairing();
        this.set({ request: event });
        break;
      case "pairRequestEnded":
        if (this.current.request?.requestId === event.requestId) this.set({ request: null });
        break;
      case "captureFailed":
        this.set({ banner: texts.captureFailed });
        break;
      case "sessionStarted":
        this.set({ banner: null });
        break;
      default:
        break;
    }
    void this.refresh();
  }

  async createPairing(): Promise<void> {
    this.set({ banner: null });
    try {
      const link = (await this.bridge.invoke("create_pairing_link", {})) as string;
      const image = await this.renderQr(link);
      const now = Date.now();
      this.set({ pairing: { image, link, expiresAt: now + kPairingLifetimeMs }, copied: false, now });
      this.startTicking();
    } catch (error) {
      this.set({ banner: errorText(error) });
    }
  }

  closePairing(): void {
    this.stopTicking();
    this.set({ pairing: null, copied: false });
  }

  private startTicking(): void {
    this.stopTicking();
    this.tickTimer = setInterval(() => {
      const now = Date.now();
      this.set({ now });
      if (this.current.pairing === null || pairingExpired(this.current.pairing, now)) this.stopTicking();
    }, kCountdownTickMs);
  }

  private stopTicking(): void {
    if (this.tickTimer !== null) clearInterval(this.tickTimer);
    this.tickTimer = null;
  }

  async copyLink(): Promise<void> {
    const pairing = this.current.pairing;
    if (pairing === null) return;
    try {
      await this.writeClipboard(pairing.link);
      if (this.current.pairing === pairing) this.set({ copied: true });
    } catch {
      // Nothing to show: the link stays on the card for another try.
    }
  }

  // The window came back on screen: what a button said about an earlier press
  // ("Copied") is over, and the status is read again.
  windowShown(): void {
    if (this.current.copied) this.set({ copied: false });
    void this.refresh();
  }

  dismissBanner(): void {
    this.set({ banner: null });
  }

  async answer(approved: boolean): Promise<void> {
    const request = this.current.request;
    if (request === null) return;
    try {
      await this.bridge.invoke("respond_to_pairing", { requestId: request.requestId, approved });
    } catch {
      return;  // The dialog stays open.
    }
    if (this.current.request?.requestId === request.requestId) this.set({ request: null });
    await this.refresh();
  }

  async retryHost(): Promise<void> {
    if (this.current.retrying) return;
    this.set({ retrying: true, stillBlocked: false });
    let failed = false;
    try {
      await this.bridge.invoke("retry_host", {});
    } catch {
      failed = true;
    }
    this.set({ retrying: false, stillBlocked: failed });
    await this.refresh();
  }

  // Commands whose failures are not shown: the next status tells the truth.
  private async runThenRefresh(name: string, args: Record<string, unknown> = {}): Promise<void> {
    try {
      await this.bridge.invoke(name, args);
    } catch {
      // Shown by the next refresh.
    }
    await this.refresh();
  }

  disconnect(): Promise<void> {
    return this.runThenRefresh("disconnect");
  }

  revoke(deviceId: string): Promise<void> {
    return this.runThenRefresh("revoke_device", { deviceId });
  }

  allowScreenRecording(): Promise<void> {
    this.set({ screenRecordingAsked: true });
    return this.runThenRefresh("request_screen_recording");
  }

  allowAccessibility(): Promise<void> {
    return this.runThenRefresh("request_accessibility");
  }

  async restartApp(): Promise<void> {
    await this.bridge.invoke("restart_app", {}).catch(() => undefined);
  }

  async quitApp(): Promise<void> {
    await this.bridge.invoke("quit_app", {}).catch(() => undefined);
  }

  showSettings(): void {
    this.set({ view: "settings" });
  }

  showMain(): void {
    this.set({ view: "main" });
  }
}
