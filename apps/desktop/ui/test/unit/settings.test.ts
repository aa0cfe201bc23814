import { describe, expect, it } from "vitest";
import { SettingsModel, settingCommands, switchDisabled, switchShows, type SettingKey } from "../../src/lib/settings";
import { FakeBridge, settingsView } from "./fake_bridge";

describe("the fit switch", () => {
  it.each([
    [true, true, true, false],
    [true, false, false, false],
    [false, true, false, true],
    [false, false, false, true],
  ])("available %s, chosen %s: shows %s, disabled %s", (fitAvailable, fitToIphone, shows, disabled) => {
    const view = settingsView({ fitAvailable, fitToIphone });
    expect(switchShows(view, "fitToIphone")).toBe(shows);
    expect(switchDisabled(view, "fitToIphone")).toBe(disabled);
  });
});

describe("changing a setting", () => {
  it.each(Object.entries(settingCommands) as [SettingKey, string][])(
    "%s calls %s with the new position and reloads",
    async (key, command) => {
      let stored = settingsView();
      const bridge = new FakeBridge({
        get_settings: () => stored,
        [command]: (args) => {
          stored = { ...stored, [key]: args.enabled };
          return null;
        },
      });
      const model = new SettingsModel(bridge);
      await model.open();
      const before = switchShows(model.state.settings!, key);
      await model.change(key, !before);
      expect(bridge.calls.slice(1)).toEqual([
        { name: command, args: { enabled: !before } },
        { name: "get_settings", args: {} },
      ]);
      expect(switchShows(model.state.settings!, key)).toBe(!before);
      expect(model.state.failed).toBe(false);
    },
  );

  it("a failed change is reported and the switch returns to the real value; the next change clears the report", async () => {
    const bridge = new FakeBridge({
      set_keep_awake: () => {
        throw "no inhibitor";
      },
    });
    const model = new SettingsModel(bridge);
    await model.open();
    const attempt = model.change("keepAwake", true);
    expect(model.state.settings!.keepAwake).toBe(true);  // moved at once
    await attempt;
    expect(model.state).toMatchObject({ failed: true, reason: "no inhibitor", settings: { keepAwake: false } });
    await model.change("showInDock", false);
    expect(model.state).toMatchObject({ failed: false, reason: "" });
  });

  it("shows placeholders again each time the view opens", async () => {
    let answer: (v: unknown) => void = () => undefined;
    const bridge = new FakeBridge({ get_settings: () => new Promise((resolve) => (answer = resolve)) });
    const model = new SettingsModel(bridge);
    const opening = model.open();
    expect(model.state.settings).toBeNull();
    answer(settingsView());
    await opening;
    expect(model.state.settings).not.toBeNull();
    void model.open();
    expect(model.state.settings).toBeNull();
  });
});
