import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MainWindow } from "../../src/App";
import { I18nProvider } from "../../src/i18n/provider";
import { makeTranslator } from "../../src/i18n/translate";
import type { HomeStatus, SessionView } from "../../src/ipc/types";
import { DriverDialog, stoppedSteps, useDriverMaintenance } from "../../src/views/DriverDialog";
import { heroText, MainView, RECONNECT_HOLD_MS } from "../../src/views/MainView";
import { installShell, refuse } from "./fakeShell";

const person = (id: number, connected: boolean, over: Partial<SessionView> = {}): SessionView => ({
  session_id: `s${id}`,
  telegram_user_id: id,
  display_name: `P${id}`,
  username: `p${id}`,
  connected,
  ...over,
});

function status(over: Partial<HomeStatus> = {}): HomeStatus {
  return {
    connected: true,
    offline: false,
    refusal: null,
    paused: false,
    device_name: "GAMING-PC",
    sessions: [],
    bindings: [],
    bindings_known: true,
    home: { zone: "card", steps: "start", driver: "installed", game: "off" },
    ...over,
  };
}

describe("the hero's caption", () => {
  it.each([
    ["ru", 3, "3 человека подключаются"],
    ["ru", 5, "5 человек подключаются"],
    ["ru", 11, "11 человек подключаются"],
    ["ru", 21, "21 человек подключается"],
    ["en", 2, "2 people are connecting"],
    ["en", 21, "21 people are connecting"],
  ])("in %s, %d connecting people read %s", (lang, count, caption) => {
    const sessions = Array.from({ length: count }, (_, i) => person(i + 1, false));
    expect(heroText(makeTranslator(lang), lang, status({ sessions })).caption).toBe(caption);
  });

  it("names only the connected person when one of two is live, with the time under it", () => {
    const text = heroText(makeTranslator("en"), "en", status({ sessions: [person(1, false), person(2, true)], live_for: "5\u00a0min" }));
    expect(text.caption).toBe("P2 is in control");
    expect(text.name).toEqual({ before: "", name: "P2", after: " is in control" });
    expect(text.line).toBe("@p2 · 5\u00a0min");
  });

  it("counts people, not browsers: one person in control from two browsers is named once", () => {
    const t = makeTranslator("en");
    const twice = [person(1, true), person(1, true, { session_id: "s1-second" })];
    const text = heroText(t, "en", status({ sessions: twice, live_for: "5\u00a0min" }));
    expect(text.caption).toBe("P1 is in control");
    expect(text.line).toBe("@p1 · 5\u00a0min");
    expect(heroText(t, "en", status({ sessions: [...twice, person(2, true)] })).caption).toBe("2 people are in control");
  });

  it("adds no handle when the display name already is it, and paused outranks a live person", () => {
    const t = makeTranslator("en");
    expect(heroText(t, "en", status({ sessions: [person(1, false, { display_name: "@p1" })] })).line).toBe("");
    expect(heroText(t, "en", status({ paused: true, sessions: [person(1, true)] })).caption).toBe("Paused");
    expect(heroText(t, "en", status({ offline: true })).caption).toBe("Offline");
    expect(heroText(t, "en", status({ offline: true, sessions: [person(1, true)] })).caption).toBe("P1 is in control");
  });
});

describe("the driver dialog's steps", () => {
  it.each([
    [["done", "active", "pending"], ["done", "stopped", "pending"]],
    [["pending", "pending", "pending"], ["stopped", "pending", "pending"]],
    [["done", "done", "done"], ["done", "done", "done"]],
  ])("a refusal at %j shows %j", (from, to) => expect(stoppedSteps(from as never)).toEqual(to));
});

describe("the main view", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(console, "debug").mockImplementation(() => {});
  });
  afterEach(() => {
    delete window.__HALVERN__;
    vi.useRealTimers();
    vi.restoreAllMocks();
  });
  const settle = () => act(async () => {});
  const draw = (s: HomeStatus, onChanged = vi.fn()) => {
    const props = {
      trusted: null,
      onShowCode: vi.fn(),
      onSettings: vi.fn(),
      onOpenRow: vi.fn(),
      gearRef: () => {},
      rowRef: () => {},
      onChanged,
    };
    const view = render(
      <I18nProvider>
        <MainView status={s} {...props} />
      </I18nProvider>,
    );
    const redraw = (next: HomeStatus) =>
      view.rerender(
        <I18nProvider>
          <MainView status={next} {...props} />
        </I18nProvider>,
      );
    return { ...props, redraw };
  };
  const zone = () => document.querySelector("[data-zone]")?.getAttribute("data-zone");

  it("holds the loader 2.5 s after Reconnect even while the refusal stays; a second press does nothing", async () => {
    const shell = installShell();
    const refused = status({ refusal: "replaced", home: { zone: "refused" } });
    draw(refused);
    await settle();
    expect(zone()).toBe("refused");
    // The zone says it: no toast.
    expect(document.querySelector("[data-toast]")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Reconnect" }));
    expect(zone()).toBe("loading");
    await act(async () => void vi.advanceTimersByTime(RECONNECT_HOLD_MS - 1));
    fireEvent.click(screen.getByRole("button", { name: "Reconnect", hidden: true }));
    expect(zone()).toBe("loading");
    await act(async () => void vi.advanceTimersByTime(1));
    expect(zone()).toBe("refused");
    expect(shell.calls("retry_connection")).toHaveLength(1);
  });

  it("offers no Reconnect for a blocked PC, and shows the toast without Retry over the card", async () => {
    installShell();
    const { redraw } = draw(status({ refusal: "blocked", home: { zone: "refused" } }));
    await settle();
    const refusedLayer = document.querySelector('[data-layer="refused"]')!;
    expect(refusedLayer.textContent).toContain("PC blocked");
    expect(refusedLayer.querySelector("button")).toBeNull();
    redraw(status({ refusal: "blocked", home: { zone: "card", driver: "hidden", game: "off" } }));
    const toast = document.querySelector("[data-toast]")!;
    expect(toast.textContent).toContain("PC blocked");
    expect(toast.querySelector("button")).toBeNull();
    // A hidden driver row leaves the game-only row first.
    expect(document.querySelector(".rows-card [data-row]")?.getAttribute("data-row")).toBe("game");
  });

  it("pauses through the confirmation, focus on the kill switch after; a failure keeps the dialog", async () => {
    let fail = true;
    const shell = installShell({ kill_switch: () => (fail ? Promise.reject("no") : null) });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { onChanged } = draw(status());
    await settle();
    const kill = screen.getByRole("button", { name: "Pause access" });
    fireEvent.click(kill);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Cancel" }));
    fireEvent.click(screen.getByRole("button", { name: "Pause" }));
    await settle();
    expect(screen.getByRole("dialog")).toBeTruthy();
    expect(warn).toHaveBeenCalledWith("[ipc] kill_switch failed: no");
    fail = false;
    onChanged.mockClear();
    fireEvent.click(screen.getByRole("button", { name: "Pause" }));
    await settle();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(onChanged).toHaveBeenCalled();
    await act(async () => void vi.advanceTimersByTime(20));
    expect(document.activeElement).toBe(kill);
    expect(shell.calls("kill_switch")).toHaveLength(2);
  });

  it("sends one game-only call for a switch pressed twice, and a picked game turns game-only on", async () => {
    let answer!: (v: unknown) => void;
    const shell = installShell({
      set_game_only: () => new Promise((r) => (answer = r)),
      list_game_windows: [{ exe_path: "C:\\g.exe", exe_name: "g.exe", window_class: "G", title: "Game", needs_driver: false }],
      get_fakerinput_status: { state: "installed", windows_language: "ru" },
    });
    const { redraw } = draw(status());
    await settle();
    const toggle = screen.getByRole("switch", { name: "Show only the game" });
    fireEvent.click(toggle);
    fireEvent.click(toggle);
    expect(shell.calls("set_game_only")).toEqual([{ enabled: true, from: "home" }]);
    await act(async () => answer(null));
    redraw(status({ home: { zone: "card", driver: "installed", game: "choose" } }));
    fireEvent.click(screen.getByRole("button", { name: "Choose game" }));
    await settle();
    fireEvent.click(screen.getByTitle("Game C:\\g.exe"));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(shell.calls("set_game_window")).toEqual([{ exePath: "C:\\g.exe", windowClass: "G", enable: true, from: "home" }]);
  });

  it("says under Access that a damaged config.json gave the PC a new device id, and only then", async () => {
    installShell();
    const { redraw } = draw(status({ home: { zone: "card", driver: "hidden", game: "off", new_device_id: true } }));
    await settle();
    const access = () => document.querySelector('[data-row="access"]')!;
    expect(access().textContent).toContain("This PC has a new device id (config.json was damaged): every browser must pair again");
    redraw(status({ home: { zone: "card", driver: "hidden", game: "off", new_device_id: false } }));
    expect(access().textContent).not.toContain("new device id");
  });

  it("the helper update line: an outdated answer brings the line back at once, another one after 5 s", async () => {
    let view: unknown = { helper: { enabled: true, mismatch: null, outdated: true } };
    installShell({ update_game_helper: () => view });
    draw(status({ home: { zone: "card", driver: "hidden", game: "off", game_helper_update: true } }));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Update" }));
    expect(screen.getByText("Waiting for Windows…")).toBeTruthy();
    await settle();
    expect(screen.getByText("Game auto-launch: update needed")).toBeTruthy();
    view = { helper: { enabled: true, mismatch: null, outdated: false } };
    fireEvent.click(screen.getByRole("button", { name: "Update" }));
    await settle();
    expect(screen.getByText("Waiting for Windows…")).toBeTruthy();
    await act(async () => void vi.advanceTimersByTime(5_000));
    expect(screen.getByRole("button", { name: "Update" })).toBeTruthy();
  });
});

describe("the driver maintenance dialog", () => {
  afterEach(() => {
    delete window.__HALVERN__;
    vi.useRealTimers();
    vi.restoreAllMocks();
  });
  function Host({ refresh, lang }: { refresh: () => Promise<unknown>; lang: unknown }) {
    const model = useDriverMaintenance(refresh);
    return (
      <>
        <button type="button" onClick={() => model.open("install")}>
          open
        </button>
        <DriverDialog model={model} windowsLanguage={lang} />
      </>
    );
  }
  const settle = () => act(async () => {});

  it("follows only its own operation's progress, reads the driver again before the outcome, closes 1.5 s after done", async () => {
    vi.useFakeTimers();
    let finish!: (v: unknown) => void;
    const shell = installShell({ install_fakerinput: () => new Promise((r) => (finish = r)) });
    const order: string[] = [];
    const refresh = vi.fn(async () => void order.push("refresh"));
    render(
      <I18nProvider>
        <Host refresh={refresh} lang="ru" />
      </I18nProvider>,
    );
    await settle();
    fireEvent.click(screen.getByText("open"));
    expect(screen.getByRole("dialog", { name: "Install the driver?" }).textContent).toContain("Click “Да” when asked");
    fireEvent.click(screen.getByRole("button", { name: "Install" }));
    await settle();
    expect(shell.calls("install_fakerinput")).toEqual([{ consent: true }]);
    // While running it cannot be closed.
    expect(screen.queryByRole("button", { name: "Close" })).toBeNull();
    shell.emit("fakerinput-progress", { operation: "remove", steps: ["done", "done", "active"] });
    shell.emit("fakerinput-progress", { operation: "install", steps: ["done", "active", "pending"] });
    await settle();
    const states = () => [...document.querySelectorAll(".driver-step")].map((s) => s.getAttribute("data-state"));
    expect(states()).toEqual(["done", "active", "pending"]);
    await act(async () => finish({ steps: ["done", "done", "done"], outcome: "done" }));
    expect(refresh).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("dialog", { name: "Driver installed" })).toBeTruthy();
    await act(async () => void vi.advanceTimersByTime(1_500));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(order).toEqual(["refresh"]);
  });

  it("a refusal while step 2 runs stops it in danger; the generic hints on other Windows languages", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    let refuseNow!: (code: string) => void;
    const shell = installShell({ install_fakerinput: () => new Promise((_, reject) => (refuseNow = reject)) });
    render(
      <I18nProvider>
        <Host refresh={async () => {}} lang="de" />
      </I18nProvider>,
    );
    await settle();
    fireEvent.click(screen.getByText("open"));
    expect(screen.getByRole("dialog").textContent).toContain("Confirm the Windows prompt");
    fireEvent.click(screen.getByRole("button", { name: "Install" }));
    await settle();
    shell.emit("fakerinput-progress", { operation: "install", steps: ["done", "active", "pending"] });
    await settle();
    await act(async () => refuseNow("busy"));
    const states = [...document.querySelectorAll(".driver-step")].map((s) => s.getAttribute("data-state"));
    expect(states).toEqual(["done", "stopped", "pending"]);
    expect(document.querySelector(".step-danger")).toBeTruthy();
    expect(screen.getByText("It didn't work. Details are in the logs")).toBeTruthy();
    expect(warn).toHaveBeenCalledWith("[ipc] FakerInput install refused or failed: busy");
    expect(document.activeElement).toBe(screen.getAllByRole("button", { name: "Close" }).at(-1));
  });
});

describe("the main window's navigation", () => {
  afterEach(() => {
    delete window.__HALVERN__;
    vi.restoreAllMocks();
  });

  it("opens settings from the driver row and gives focus back to that row", async () => {
    vi.spyOn(console, "debug").mockImplementation(() => {});
    vi.spyOn(console, "info").mockImplementation(() => {});
    const shell = installShell({ get_status: status(), get_locale: { locale: "en", preference: "auto" }, get_trusted: refuse("nope") });
    render(
      <I18nProvider>
        <MainWindow />
      </I18nProvider>,
    );
    await act(async () => {});
    await act(async () => {});
    const row = screen.getByRole("button", { name: /Game controls/ });
    fireEvent.click(row);
    const back = screen.getByRole("button", { name: "Back" });
    expect(document.activeElement).toBe(back);
    fireEvent.click(back);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: /Game controls/ }));
    expect(shell.calls("main_window_ratio")).toEqual([{ ratio: 1 }]);
    // The trusted view is read again on each change of view.
    expect(shell.calls("get_trusted").length).toBeGreaterThanOrEqual(3);
  });
});
