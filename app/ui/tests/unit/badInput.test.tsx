import { act, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../../src/i18n/provider";
import type { HomeStatus, TrustedWindowView } from "../../src/ipc/types";
import { AccessView } from "../../src/views/AccessView";
import { JournalView } from "../../src/views/JournalView";
import { MainView } from "../../src/views/MainView";
import { installShell } from "./fakeShell";

// Records from a newer agent: values the page has no text for, fields left
// out or of another shape. They add nothing and never throw.
describe("records from a newer agent", () => {
  afterEach(() => {
    delete window.__HALVERN__;
    vi.restoreAllMocks();
  });
  const settle = () => act(async () => {});

  it("the main view draws a status with unknown values and missing fields", async () => {
    installShell();
    vi.spyOn(console, "debug").mockImplementation(() => {});
    const status = {
      connected: true,
      offline: false,
      paused: false,
      refusal: "banned_by_moon",
      sessions: "many",
      home: { zone: "quantum", driver: "levitating", game: "sideways", journal_last: { id: "j", kind: "new_kind", at_ms: "soon" } },
    } as unknown as HomeStatus;
    render(
      <I18nProvider>
        <MainView status={status} trusted={{ state: "odd" } as TrustedWindowView} onShowCode={vi.fn()} onSettings={vi.fn()}
          onOpenRow={vi.fn()} gearRef={() => {}} rowRef={() => {}} onChanged={vi.fn()} />
      </I18nProvider>,
    );
    await settle();
    expect(screen.getByText("Ready to connect")).toBeTruthy();
    expect(document.querySelector("[data-toast]")).toBeNull();
    expect(document.querySelector("[data-zone]")?.getAttribute("data-zone")).toBe("loading");
    expect(document.querySelector('[data-row="driver"]')).toBeNull();
  });

  it("History draws entries without times or with kinds, clients and endings it has no text for", async () => {
    installShell({
      get_journal: {
        entries: [
          { id: "a", kind: "session", name: "Anna", at_ms: 1_781_078_700_000, device: "holo", ending: "teleported", duration: null },
          { id: "b", kind: "mystery", name: "Bob" },
          { id: "c", kind: "device_added", name: "Cid", at_ms: 1_781_078_700_000, trusted_device: { kind: "fridge", platform: null, source: "magic" } },
        ],
      },
    });
    vi.spyOn(console, "debug").mockImplementation(() => {});
    render(
      <I18nProvider>
        <JournalView bindings={[]} parties={[]} ownerRequestBusy={false} onChanged={vi.fn()} />
      </I18nProvider>,
    );
    await settle();
    expect(screen.getByText("Anna")).toBeTruthy();
    expect(screen.getByText("Bob")).toBeTruthy();
    expect(screen.getByText("Unknown device")).toBeTruthy();
  });

  it("Access draws a trusted view whose lists are missing", async () => {
    installShell();
    vi.spyOn(console, "debug").mockImplementation(() => {});
    render(
      <I18nProvider>
        <AccessView sessions={[]} bindings={[{ telegram_user_id: 1, role: "queen" as never }]} heldPair={null} ownerRequestBusy={false}
          trusted={{ state: "ok", clean: true, people: null, parties: null } as unknown as TrustedWindowView}
          onTrustedChanged={vi.fn()} onChanged={vi.fn()} onShowCode={vi.fn()} />
      </I18nProvider>,
    );
    await settle();
    expect(screen.getByText("#1")).toBeTruthy();
  });
});
