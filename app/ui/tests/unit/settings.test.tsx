import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../../src/i18n/provider";
import { makeTranslator } from "../../src/i18n/translate";
import type { HomeStatus, UpdateStatus } from "../../src/ipc/types";
import { Dropdown, placeList } from "../../src/ui/Dropdown";
import { chosenLogging } from "../../src/views/settings/Diagnostics";
import { driverAction, driverStateLine } from "../../src/views/settings/DriverSection";
import { GameOnlySection, helperLines } from "../../src/views/settings/GameOnlySection";
import { CAPTURE_MS, HotkeysSection, readCaptureKey } from "../../src/views/settings/Hotkeys";
import { STATUS_POLL_MS } from "../../src/ipc/commands";
import { NameField, NAME_TAKEN_MS } from "../../src/views/settings/ThisPc";
import { lagStep, takeLatest, type LagState } from "../../src/views/settings/updateLag";
import { updateLine } from "../../src/views/settings/Updates";
import { installShell, refuse } from "./fakeShell";

const en = makeTranslator("en");

afterEach(() => {
  delete window.__HALVERN__;
  vi.useRealTimers();
  vi.restoreAllMocks();
});
const settle = () => act(async () => {});
const wrap = (node: React.ReactNode) => <I18nProvider>{node}</I18nProvider>;

describe("the update status's lag", () => {
  const s = (state: string, seq: number, over: Partial<UpdateStatus> = {}): UpdateStatus => ({ state, seq, ...over });
  // Feeds statuses at the given instants and reads what is shown at each.
  function run(events: [number, UpdateStatus | null][]) {
    let lag: LagState = { shown: null, shownAt: 0, latest: null, downloadSince: null };
    let wake: number | null = null;
    const seen: [number, string | undefined, number | null | undefined][] = [];
    for (const [at, status] of events) {
      while (wake !== null && wake <= at) {
        const r = lagStep(lag, wake);
        lag = r.lag;
        wake = r.wake;
      }
      if (status) lag = takeLatest(lag, status, at);
      const r = lagStep(lag, at);
      lag = r.lag;
      wake = r.wake;
      seen.push([at, lag.shown?.state, lag.shown?.progress]);
    }
    return seen;
  }

  it("keeps Checking on screen 600 ms even when the answer comes within 100 ms", () => {
    expect(run([[0, s("checking", 1)], [80, s("up_to_date", 2)], [599, null], [600, null]]).map(([, st]) => st)).toEqual([
      "checking",
      "checking",
      "checking",
      "up_to_date",
    ]);
  });

  it("never shows a download shorter than 300 ms, and holds a short-lived one at 100", () => {
    expect(run([[0, s("idle", 1)], [10, s("downloading", 2, { progress: 10 })], [200, s("installing", 3)]]).map(([, st]) => st)).toEqual([
      "idle",
      "idle",
      "installing",
    ]);
    // Shown from 300 ms on, so held until 900 ms at 100.
    expect(run([[0, s("downloading", 1, { progress: 10 })], [350, s("downloading", 2, { progress: 40 })], [400, s("installing", 3)], [899, null], [900, null]])).toEqual([
      [0, undefined, undefined],
      [350, "downloading", 40],
      [400, "downloading", 100],
      [899, "downloading", 100],
      [900, "installing", undefined],
    ]);
  });

  it("drops a status older than the one held", () => {
    let lag: LagState = { shown: null, shownAt: 0, latest: null, downloadSince: null };
    lag = takeLatest(lag, s("available", 5), 0);
    lag = takeLatest(lag, s("checking", 4), 1);
    expect(lag.latest?.state).toBe("available");
  });

  it.each([
    [{ unavailable: "dev", state: "checking" }, "Not in dev builds"],
    [{ state: "idle", updated: false }, null],
    [{ state: "idle", updated: true, version: "1.2" }, "Updated to 1.2"],
    [{ state: "available", latest: "2.0" }, "Version 2.0 available"],
    [{ state: "downloading", progress: 42.4 }, "Downloading 42%"],
    [{ state: "downloading", progress: null }, "Downloading…"],
    [{ state: "something_new" }, null],
  ])("the status line of %j reads %j", (status, text) => expect(updateLine(en, status as UpdateStatus).text).toBe(text));
});

describe("small settings rules", () => {
  it.each([
    [{ key: "Shift", code: "ShiftLeft" }, { kind: "wait" }],
    [{ key: "F3", code: "F3", repeat: true }, { kind: "wait" }],
    [{ key: "Control", code: "ControlRight" }, { kind: "wait" }],
    [{ key: "Escape", code: "Escape" }, { kind: "cancel" }],
    [{ key: "Backspace", code: "Backspace" }, { kind: "clear" }],
    [{ key: "Backspace", code: "Backspace", ctrlKey: true }, { kind: "send", combo: { ctrl: true, alt: false, shift: false, win: false, code: "Backspace" } }],
    [{ key: "F3", code: "F3", ctrlKey: true, shiftKey: true }, { kind: "send", combo: { ctrl: true, alt: false, shift: true, win: false, code: "F3" } }],
  ])("a capture reads %j as %j", (event, read) =>
    expect(readCaptureKey({ repeat: false, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...event })).toEqual(read),
  );

  it.each([
    [3, 500, 500, { up: false, height: null }],
    [3, 50, 500, { up: true, height: null }],
    [3, 60, 40, { up: false, height: 82 }],
    [10, 200, 300, { up: true, height: 300 }],
  ])("%d options with %d px below and %d above open as %j", (n, below, above, place) => expect(placeList(n, below, above)).toEqual(place));

  it("shows a log level choice at once; Off under an environment override keeps writing as it was", () => {
    expect(chosenLogging({ option: "info", choice: "info", writing: true }, "info")).toBeNull();
    expect(chosenLogging({ option: "info", choice: null, writing: true }, "info")).toMatchObject({ choice: "info" });
    expect(chosenLogging({ option: "info", choice: null, writing: true }, "off")).toMatchObject({ option: "off", writing: false });
    expect(chosenLogging({ option: "info", choice: null, writing: true, env_override: "debug" }, "off")).toMatchObject({ writing: true });
  });

  it("the driver's state line and action", () => {
    expect(driverStateLine(false, false, { state: "installed_external" })).toBe("app.fakerInputAvailable");
    expect(driverAction({ state: "installed_external" })).toBeNull();
    expect(driverStateLine(false, true, { state: "installed" })).toBe("app.fakerInputUnknown");
    expect(driverAction(null)).toBe("install");
    expect(driverAction({ state: "broken" })).toBe("reinstall");
  });

  it("the helper's lines: a launcher needed even while off, permission, update, the launcher and a found one", () => {
    const keys = (helper: object, game = true) => helperLines({ helper } as never, game).map((l) => l.key);
    expect(keys({ enabled: false, launch_exe: null })).toEqual(["app.gameHelperNoLaunch"]);
    expect(keys({ enabled: false, launch_exe: "x" })).toEqual([]);
    expect(keys({ enabled: true, launch_exe: "x", mismatch: "needs_setup" })).toEqual(["app.gameHelperConfirmNeeded"]);
    expect(keys({ enabled: true, launch_exe: "x", outdated: true })).toEqual(["app.gameHelperUpdate"]);
    expect(keys({ enabled: true, launch_exe: "x", found_launch: "y" })).toEqual(["app.gameHelperLaunch", "app.gameHelperFound"]);
    expect(keys({ enabled: true, launch_exe: null }, false)).toEqual([]);
  });
});

describe("the drop-down", () => {
  it("opens on arrow down with the chosen option focused, moves, stops at the ends, Escape gives the focus back", async () => {
    const onChange = vi.fn();
    render(
      <Dropdown label="Pick" value="b" onChange={onChange} options={["a", "b", "c"].map((v) => ({ value: v, label: v.toUpperCase() }))} />,
    );
    const button = screen.getByRole("button", { name: "Pick" });
    fireEvent.keyDown(button, { key: "ArrowDown" });
    expect(document.activeElement?.textContent).toBe("B");
    const list = screen.getByRole("listbox");
    fireEvent.keyDown(list, { key: "ArrowDown" });
    fireEvent.keyDown(list, { key: "ArrowDown" });
    expect(document.activeElement?.textContent).toBe("C");
    fireEvent.keyDown(list, { key: "Home" });
    expect(document.activeElement?.textContent).toBe("A");
    fireEvent.keyDown(list, { key: "Escape" });
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(document.activeElement).toBe(button);
    fireEvent.click(button);
    fireEvent.click(screen.getByRole("option", { name: "C" }));
    expect(onChange).toHaveBeenCalledWith("c");
    expect(document.activeElement).toBe(button);
  });
});

describe("the PC's name", () => {
  const status = (name: string): HomeStatus => ({ connected: true, offline: false, paused: false, device_name: name });
  beforeEach(() => vi.useFakeTimers());

  it("never sends blanks, sends once for a blur and Save, and is saved when the status shows it", async () => {
    const shell = installShell();
    const onRefresh = vi.fn();
    const view = render(wrap(<NameField status={status("PC")} onRefresh={onRefresh} />));
    await settle();
    const field = screen.getByLabelText("PC name") as HTMLInputElement;
    fireEvent.change(field, { target: { value: "   " } });
    fireEvent.blur(field);
    expect(field.value).toBe("PC");
    fireEvent.change(field, { target: { value: " Rig " } });
    const save = screen.getByRole("button", { name: "Save" });
    fireEvent.blur(field);
    fireEvent.click(save);
    await settle();
    expect(shell.calls("set_name")).toEqual([{ name: "Rig" }]);
    view.rerender(wrap(<NameField status={status("Rig")} onRefresh={onRefresh} />));
    expect(screen.getByRole("img", { name: "Saved" })).toBeTruthy();
    await act(async () => void vi.advanceTimersByTime(2_000));
    expect(screen.queryByRole("img", { name: "Saved" })).toBeNull();
  });

  it("counts a name not taken within 4 s as failed, and keeps an edit when the name changes elsewhere", async () => {
    installShell();
    const view = render(wrap(<NameField status={status("PC")} onRefresh={vi.fn()} />));
    await settle();
    const field = screen.getByLabelText("PC name") as HTMLInputElement;
    fireEvent.change(field, { target: { value: "Rig" } });
    fireEvent.keyDown(field, { key: "Enter" });
    await act(async () => void vi.advanceTimersByTime(NAME_TAKEN_MS));
    expect(screen.getByText("Couldn't save")).toBeTruthy();
    expect(field.getAttribute("aria-invalid")).toBe("true");
    fireEvent.change(field, { target: { value: "Rig2" } });
    view.rerender(wrap(<NameField status={status("Other")} onRefresh={vi.fn()} />));
    expect(field.value).toBe("Rig2");
  });
});

describe("the hotkeys", () => {
  const view = {
    end_session: { label: "Ctrl+Alt+E", is_default: true, state: "ok" },
    pause: { label: "Ctrl+Alt+P", is_default: false, state: "in_use" },
  };
  beforeEach(() => vi.useFakeTimers());

  it("captures in one row at a time, tells the program once, and shows the refusal while it goes on", async () => {
    const shell = installShell({
      get_hotkeys: view,
      hotkey_capture: null,
      set_hotkey: (args) => {
        if ((args as { combo: { code: string } | null }).combo?.code === "KeyE") throw "duplicate";
        return { ...view, pause: { label: "Ctrl+F3", is_default: false, state: "ok" } };
      },
    });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    render(wrap(<HotkeysSection />));
    await settle();
    expect(screen.getByText("Shortcut already in use")).toBeTruthy();
    const first = screen.getByRole("button", { name: "Ctrl+Alt+E" });
    fireEvent.click(first, { detail: 1 });
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Ctrl+Alt+P" }), { detail: 1 });
    await settle();
    expect(shell.calls("hotkey_capture")).toEqual([{ active: true }]);
    const pause = screen.getByRole("button", { name: "Press keys" });
    fireEvent.keyDown(pause, { key: "Shift", code: "ShiftLeft", shiftKey: true });
    fireEvent.keyDown(pause, { key: "e", code: "KeyE", ctrlKey: true });
    await settle();
    expect(screen.getByText("Already used for “End session”")).toBeTruthy();
    fireEvent.keyDown(pause, { key: "F3", code: "F3", ctrlKey: true });
    await settle();
    expect(shell.calls("set_hotkey").at(-1)).toEqual({ action: "pause", combo: { ctrl: true, alt: false, shift: false, win: false, code: "F3" } });
    expect(screen.getByRole("button", { name: "Ctrl+F3" })).toBeTruthy();
    expect(shell.calls("hotkey_capture")).toEqual([{ active: true }, { active: false }]);
  });

  it("shows the keys in force whether the view opens before or after the agent has them, and follows a change", async () => {
    const defaults = {
      end_session: { label: "Ctrl+F3", is_default: true, state: "ok" },
      pause: { label: "Ctrl+Shift+F3", is_default: true, state: "ok" },
    };
    const changed = { ...defaults, pause: { label: "Ctrl+Alt+P", is_default: false, state: "ok" } };
    const visibility = (state: "hidden" | "visible") => {
      Object.defineProperty(document, "visibilityState", { value: state, configurable: true });
      document.dispatchEvent(new Event("visibilitychange"));
    };
    for (const [name, refusals] of [
      ["the agent has its hotkeys before the view opens", 0],
      ["the view opens while the agent is not ready", 1],
      ["the view opens while the agent is not ready for a few seconds", 3],
    ] as const) {
      let left: number = refusals;
      let answer: unknown = defaults;
      const shell = installShell({
        get_hotkeys: () => {
          if (left > 0) {
            left--;
            throw "not_ready";
          }
          return answer;
        },
      });
      vi.spyOn(console, "warn").mockImplementation(() => {});
      const { unmount } = render(wrap(<HotkeysSection />));
      await settle();
      for (let i = 0; i < refusals; i++) await act(async () => void vi.advanceTimersByTime(STATUS_POLL_MS));
      const pause = screen.getByRole("button", { name: "Ctrl+Shift+F3" }) as HTMLButtonElement;
      expect(pause.disabled, name).toBe(false);
      expect(screen.getByRole("button", { name: "Ctrl+F3" }), name).toBeTruthy();
      expect(screen.queryByText("Not set"), name).toBeNull();
      // Shown: no more reads while the window stays in sight.
      const asked = shell.calls("get_hotkeys").length;
      await act(async () => void vi.advanceTimersByTime(5 * STATUS_POLL_MS));
      expect(shell.calls("get_hotkeys").length, name).toBe(asked);
      // A change made while the window was away shows when it is seen again.
      answer = changed;
      visibility("hidden");
      visibility("visible");
      await settle();
      expect(screen.getByRole("button", { name: "Ctrl+Alt+P" }), name).toBeTruthy();
      unmount();
    }
  });

  it("does not put older keys back when a read answers after a change made meanwhile", async () => {
    const set = { end_session: { label: "Ctrl+Alt+E", is_default: false, state: "ok" }, pause: view.pause };
    const reset = { end_session: { label: "Ctrl+F3", is_default: true, state: "ok" }, pause: view.pause };
    let late!: (v: unknown) => void;
    let reads = 0;
    installShell({
      get_hotkeys: () => (++reads === 1 ? set : new Promise((r) => (late = r))),
      reset_hotkey: reset,
    });
    render(wrap(<HotkeysSection />));
    await settle();
    // The window seen again: a read goes out, and the owner resets meanwhile.
    Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true });
    document.dispatchEvent(new Event("visibilitychange"));
    Object.defineProperty(document, "visibilityState", { value: "visible", configurable: true });
    document.dispatchEvent(new Event("visibilitychange"));
    await settle();
    expect(reads).toBe(2);
    fireEvent.click(screen.getAllByRole("button", { name: "Reset to default" })[0]);
    await settle();
    expect(screen.getByRole("button", { name: "Ctrl+F3" })).toBeTruthy();
    await act(async () => late(set));
    expect(screen.getByRole("button", { name: "Ctrl+F3" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Ctrl+Alt+E" })).toBeNull();
  });

  it("ends a capture by itself after 60 s, Escape keeps the old binding, Backspace clears it", async () => {
    const shell = installShell({ get_hotkeys: view, hotkey_capture: null, set_hotkey: view });
    render(wrap(<HotkeysSection />));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Ctrl+Alt+E" }), { detail: 1 });
    await act(async () => void vi.advanceTimersByTime(CAPTURE_MS));
    expect(screen.queryByRole("button", { name: "Press keys" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Ctrl+Alt+E" }), { detail: 1 });
    fireEvent.keyDown(screen.getByRole("button", { name: "Press keys" }), { key: "Escape", code: "Escape" });
    expect(shell.calls("set_hotkey")).toHaveLength(0);
    fireEvent.click(screen.getByRole("button", { name: "Ctrl+Alt+E" }), { detail: 1 });
    fireEvent.keyDown(screen.getByRole("button", { name: "Press keys" }), { key: "Backspace", code: "Backspace" });
    await settle();
    expect(shell.calls("set_hotkey")).toEqual([{ action: "end_session", combo: null }]);
  });
});

describe("the game-only section", () => {
  const status: HomeStatus = { connected: true, offline: false, paused: false, home: { game: "off", game_name: null } };

  it("without a game: Show only the game and Guests only cannot be turned on, nor the helper", async () => {
    installShell({ get_game_only: { enabled: false, for_guests: false, game: null, helper: { enabled: false, launch_exe: null } } });
    render(wrap(<GameOnlySection status={status} />));
    await settle();
    for (const name of ["Show only the game", "Guests only", "Launch the game automatically"])
      expect((screen.getByRole("switch", { name }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("turning the helper on shows it on with only the waiting line, then the answer's value", async () => {
    let answer!: (v: unknown) => void;
    const shell = installShell({
      get_game_only: { enabled: true, game: { exe_path: "C:\\g.exe", exe_name: "g.exe" }, helper: { enabled: false, launch_exe: "C:\\l.exe", launch_name: "l.exe" } },
      set_game_helper: () => new Promise((r) => (answer = r)),
      set_game_window: { enabled: true, game: { exe_path: "C:\\h.exe", exe_name: "h.exe" } },
    });
    render(wrap(<GameOnlySection status={status} />));
    await settle();
    const helper = screen.getByRole("switch", { name: "Launch the game automatically" });
    fireEvent.click(helper);
    expect(helper.getAttribute("aria-checked")).toBe("true");
    expect(screen.getByText("Waiting for Windows…")).toBeTruthy();
    await act(async () => answer({ enabled: true, game: { exe_path: "C:\\g.exe", exe_name: "g.exe" }, helper: { enabled: false, launch_exe: "C:\\l.exe" } }));
    expect(helper.getAttribute("aria-checked")).toBe("false");
    expect(shell.calls("set_game_helper")).toEqual([{ enabled: true }]);
  });

  it("a failed helper action says File not found and reads the view again", async () => {
    const shell = installShell({
      get_game_only: { enabled: true, game: { exe_path: "C:\\g.exe", exe_name: "g.exe" }, helper: { enabled: false, launch_exe: null } },
      choose_game_launch: refuse("not_found"),
    });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    render(wrap(<GameOnlySection status={status} />));
    await settle();
    // The game's Choose comes first, the launcher's second.
    fireEvent.click(screen.getAllByRole("button", { name: "Choose" })[1]);
    await settle();
    expect(screen.getByText("File not found")).toBeTruthy();
    expect(shell.calls("get_game_only")).toHaveLength(2);
  });
});
