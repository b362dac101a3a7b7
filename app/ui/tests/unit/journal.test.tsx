import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../../src/i18n/provider";
import { makeTranslator } from "../../src/i18n/translate";
import type { Binding, JournalEntryView } from "../../src/ipc/types";
import { eventText, groupByDay, journalRowLine, sessionDetail } from "../../src/views/journalText";
import { JournalView } from "../../src/views/JournalView";
import { installShell } from "./fakeShell";

const en = makeTranslator("en");
const ru = makeTranslator("ru");
const NOW = new Date(2026, 5, 10, 12, 0).getTime();
const at = (d: number, h = 9) => new Date(2026, 5, d, h, 5).getTime();
let n = 0;
const entry = (over: Partial<JournalEntryView>): JournalEntryView => ({
  id: `e${++n}`,
  kind: "session",
  telegram_user_id: 7,
  name: "Anna",
  at_ms: at(10),
  ...over,
});

describe("journal texts", () => {
  it.each([
    [{ device: "iphone", duration: "5\u00a0min", ending: "lost" }, "iPhone · 5\u00a0min · Connection lost"],
    [{ device: "desktop", ending: "pc", game_only: true, weak: true }, "Computer · Ended on this PC · Game only · Poor connection"],
    [{ live: true, device: "browser", duration: "2\u00a0min", ending: "lost", weak: true }, "Browser · 2\u00a0min"],
    [{ device: "toaster", ending: "exploded", duration: "" }, ""],
    [{ ending: null, weak: false }, ""],
  ])("sessionDetail of %j", (over, text) => expect(sessionDetail(en, entry(over))).toBe(text));

  it("takes a declined reason's own text before the kind's, and nothing for an unknown kind", () => {
    expect(eventText(en, "declined_untrusted", "key_unconfirmed")).toBe("Declined: device not confirmed");
    expect(eventText(en, "declined_untrusted", "something_new")).toBe("Declined: removed from trusted");
    expect(eventText(ru, "paused")).toBe("Отклонено: ПК на паузе");
    expect(eventText(en, "new_kind")).toBeNull();
    expect(eventText(en, "toString")).toBeNull();
  });

  it("groups neighbouring entries by local day, leaving live ones out", () => {
    const list = [
      entry({ live: true, at_ms: at(10, 11) }),
      entry({ at_ms: at(10, 10) }),
      entry({ kind: "granted", at_ms: at(10, 1) }),
      entry({ at_ms: at(9, 23) }),
      entry({ at_ms: at(1) }),
    ];
    const groups = groupByDay(list);
    expect(groups.map((g) => g.entries.length)).toEqual([2, 1, 1]);
    expect(groups[0].entries).not.toContain(list[0]);
  });

  it.each([
    [null, "Nothing yet"],
    [{ live: true }, "Now · Anna"],
    [{ at_ms: at(10, 9) }, "Today 9:05 AM · Anna"],
    [{ at_ms: at(9, 9) }, "Yesterday 9:05 AM · Anna"],
    [{ at_ms: at(1, 9) }, "June 1 · Anna"],
    [{ kind: "granted" }, "Anna · Access granted"],
    [{ kind: "declined_unknown", declined_reason: "grant_stale" }, "Anna · Declined: old invitation"],
    [{ kind: "trusted_on" }, "Trusted devices turned on"],
    [{ kind: "party_leader", party: "Crew" }, "New leader of “Crew”: Anna"],
    [{ kind: "party_left" }, "PC removed from “”"],
    [{ kind: "new_kind" }, "Anna"],
  ])("the History row of %j reads %s", (over, line) => {
    const parts = journalRowLine(en, over === null ? null : entry(over), "en", NOW);
    expect(`${parts.before}${parts.name ?? ""}${parts.after}`).toBe(line);
  });
});

describe("the journal view", () => {
  beforeEach(() => vi.useFakeTimers({ now: NOW }));
  afterEach(() => {
    delete window.__HALVERN__;
    vi.useRealTimers();
    vi.restoreAllMocks();
  });
  const settle = () => act(async () => {});
  const draw = (bindings: Binding[] = [], onChanged = vi.fn()) =>
    render(
      <I18nProvider>
        <JournalView bindings={bindings} parties={[]} ownerRequestBusy={false} onChanged={onChanged} />
      </I18nProvider>,
    );
  const setVisibility = (state: "visible" | "hidden") => {
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
    document.dispatchEvent(new Event("visibilitychange"));
  };

  it("reads at once and every 2 s while visible, none while hidden, at once when shown again", async () => {
    vi.spyOn(console, "debug").mockImplementation(() => {});
    const shell = installShell({ get_journal: { entries: [] } });
    setVisibility("visible");
    draw();
    await settle();
    expect(shell.calls("get_journal")).toEqual([{ lang: "en" }]);
    await act(async () => void vi.advanceTimersByTime(4_000));
    expect(shell.calls("get_journal")).toHaveLength(3);
    setVisibility("hidden");
    await act(async () => void vi.advanceTimersByTime(60_000));
    expect(shell.calls("get_journal")).toHaveLength(3);
    setVisibility("visible");
    await settle();
    expect(shell.calls("get_journal")).toHaveLength(4);
  });

  it("keeps the list on a failed read, and an empty one when none came yet", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    installShell({ get_journal: new Error("down") });
    setVisibility("visible");
    draw();
    await settle();
    expect(screen.getByText("No connections yet")).toBeTruthy();
    expect(warn).toHaveBeenCalledWith("[ipc] get_journal failed: down");
  });

  it("shows events without a session under the empty line, live sessions on top without an ending", async () => {
    vi.spyOn(console, "debug").mockImplementation(() => {});
    installShell({
      get_journal: {
        entries: [
          entry({ live: true, name: "Live Lena", ending: "lost", weak: true, device: "android" }),
          entry({ kind: "device_added", name: "Bob", trusted_device: { kind: "telegram", platform: "android", source: "endorsed" } }),
        ],
      },
    });
    setVisibility("visible");
    draw();
    await settle();
    expect(screen.getByText("Live Lena")).toBeTruthy();
    expect(screen.getByText("Android")).toBeTruthy();
    // A live session is a session: the empty line does not show.
    expect(screen.queryByText("No connections yet")).toBeNull();
    // An endorsed device shows no source in History.
    expect(screen.getByText("Telegram on Android")).toBeTruthy();
  });

  it("opens a session row: Send logs alone for a person without access, Unpair for a bound one", async () => {
    vi.spyOn(console, "debug").mockImplementation(() => {});
    const shell = installShell({
      get_journal: {
        entries: [
          entry({ id: "gone", name: "Gone Greg", telegram_user_id: 1, logs: true }),
          entry({ id: "none", name: "Nobody Nick", telegram_user_id: 2, logs: false }),
          entry({ id: "bound", name: "Bound Bea", telegram_user_id: 3, logs: false }),
        ],
      },
      send_logs: { outcome: "sent", report_id: "r" },
    });
    setVisibility("visible");
    draw([{ telegram_user_id: 3, role: "guest" }]);
    await settle();
    expect(screen.queryByRole("button", { name: /Nobody Nick/ })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: /Gone Greg/ }));
    expect(screen.queryByRole("button", { name: /Unpair/ })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: /Send logs/ }));
    expect(screen.getByRole("dialog")).toBeTruthy();
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    fireEvent.click(screen.getByRole("button", { name: /Bound Bea/ }));
    expect(screen.getByRole("button", { name: /Gone Greg/ }).getAttribute("aria-expanded")).toBe("false");
    fireEvent.click(screen.getByRole("button", { name: /Unpair/ }));
    const cancel = screen.getByRole("button", { name: "Cancel" });
    expect(document.activeElement).toBe(cancel);
    fireEvent.click(screen.getAllByRole("button", { name: /Unpair/ }).at(-1)!);
    await settle();
    expect(shell.calls("unbind")).toEqual([{ telegramUserId: 3 }]);
  });
});
