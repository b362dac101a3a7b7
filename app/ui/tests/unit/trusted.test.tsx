import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../../src/i18n/provider";
import type { TrustedCode } from "../../src/ipc/commands";
import type { Binding, TrustedDevice, TrustedWindowView } from "../../src/ipc/types";
import { AccessView } from "../../src/views/AccessView";
import {
  attemptOutcome,
  dependentChain,
  questionCommand,
  refusalEffect,
  tokenHold,
  trustedRefusalText,
  TRUSTED_NOTICE_MS,
  type TrustedQuestion,
} from "../../src/views/trustedLogic";
import { installShell, refuse } from "./fakeShell";

const device = (key: string, over: Partial<TrustedDevice> = {}): TrustedDevice => ({
  key_id: key,
  key_short: key.slice(0, 8),
  kind: "telegram",
  platform: "android",
  source: "pairing",
  added_at: Date.now(),
  last_used_at: null,
  unconfirmed: false,
  dependents: 0,
  ...over,
});
const attempt = { key_id: "att0000000", key_short: "att00000", kind: "browser", platform: "linux", count: 2, first_at: Date.now(), last_at: Date.now(), at: Date.now() };
const view = (over: Partial<TrustedWindowView> = {}): TrustedWindowView => ({
  state: "ok",
  damage: null,
  trusted_mode: false,
  owner_device: "ready",
  clean: true,
  token: "5",
  full: false,
  parties: [],
  people: [
    { telegram_user_id: 1, first_name: "Olga", role: "owner", devices: [device("own00000")], attempts: [] },
    { telegram_user_id: 2, first_name: "Gleb", role: "guest", devices: [device("gst00000")], attempts: [attempt] },
  ],
  ...over,
});
const bindings: Binding[] = [
  { telegram_user_id: 1, first_name: "Olga", role: "owner" },
  { telegram_user_id: 2, first_name: "Gleb", role: "guest" },
];

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "debug").mockImplementation(() => {});
  vi.spyOn(console, "info").mockImplementation(() => {});
});
afterEach(() => {
  delete window.__HALVERN__;
  vi.useRealTimers();
  vi.restoreAllMocks();
});
const settle = () => act(async () => {});

describe("the refusal tables", () => {
  const allow: TrustedQuestion = {
    kind: "allow", userId: 2, user: "G", attempt, keyId: "k", keyShort: "k", owner: false, token: "5", spent: false, recognized: true, waits: null,
  };
  it.each([
    ["session", { close: false, spend: true, untick: false, line: "session", slow: false }],
    ["second_step", { close: false, spend: false, untick: true, line: null, slow: false }],
    ["slow", { close: true, spend: false, untick: false, line: null, slow: true }],
    ["not_found", { close: true, spend: false, untick: false, line: null, slow: false }],
    ["newer_version", { close: true, spend: false, untick: false, line: null, slow: false }],
    ["full", { close: false, spend: false, untick: false, line: "full", slow: false }],
    ["added", { close: false, spend: false, untick: false, line: "added", slow: false }],
  ])("refusalEffect(%s) on an allow question", (code, effect) => expect(refusalEffect(code as TrustedCode, allow)).toEqual(effect));

  it.each([
    ["session", "app.trustedBusySession", "tainted"],
    ["full", "app.trustedFull", "quiet"],
    ["slow", "app.trustedSaveSlow", "untaken"],
    ["write_failed", "app.trustedSaveFailed", "failed"],
    ["role", "app.trustedSaveFailed", "failed"],
    ["no_owner_device", "app.trustedOnOwnerMissing", "failed"],
    ["tainted", null, "tainted"],
    ["expired", null, "gone"],
    ["not_found", null, "gone"],
    ["key_other_person", null, "other_person"],
    ["added", null, "quiet"],
    ["damaged", null, "untaken"],
  ])("%s: text %s, an Allow's note %s", (code, text, outcome) => {
    expect(trustedRefusalText(code as TrustedCode)).toBe(text);
    expect(attemptOutcome(code as TrustedCode)).toBe(outcome);
  });

  it("holds a token question by the first reason that applies", () => {
    const confirm = (token: string | null, spent = false): TrustedQuestion => ({ kind: "confirm", userId: 2, user: "G", device: device("x"), token, spent });
    expect(tokenHold(confirm(null), view())).toMatch(/no token/);
    expect(tokenHold(confirm("5", true), view())).toMatch(/spent/);
    expect(tokenHold(confirm("5"), null)).toMatch(/no trusted view/);
    expect(tokenHold(confirm("5"), view({ token: "6" }))).toMatch(/went on since/);
    expect(tokenHold(confirm("5"), view({ clean: false }))).toMatch(/is on/);
    expect(tokenHold(confirm("5"), view())).toBeNull();
    expect(tokenHold({ kind: "mode", on: false, token: null, spent: false }, view({ clean: false }))).toBeNull();
  });

  it("sends the second step and the role with an allow", () => {
    const q = { ...allow, owner: true } as TrustedQuestion;
    const needs = view({ people: [{ telegram_user_id: 2, needs_second_step: true, devices: [], attempts: [attempt] }] });
    expect(questionCommand(q, needs)).toEqual({
      command: "attempt_allow",
      args: { telegramUserId: 2, keyId: "k", token: "5", secondStep: true, role: "owner" },
      what: "attempt_allow #2 key k",
    });
    expect(questionCommand({ ...q, recognized: false } as TrustedQuestion, needs)).toEqual({ held: "the second step needs the box ticked" });
    expect(questionCommand({ ...q, waits: needs } as TrustedQuestion, needs)).toEqual({ held: "waits for the list to be read again" });
  });

  it("walks the devices added through a device, breadth first over every person", () => {
    const v = view({
      people: [
        { telegram_user_id: 1, devices: [device("a"), device("b", { by_key_id: "a" })] },
        { telegram_user_id: 2, devices: [device("c", { by_key_id: "b", in_session: true }), device("d", { by_key_id: "z" })] },
      ],
    });
    expect(dependentChain(v, "a")).toEqual({ count: 2, live: true });
    expect(dependentChain(v, "d")).toEqual({ count: 0, live: false });
  });
});

describe("Access with trusted devices", () => {
  const draw = (trusted: TrustedWindowView | null, lang = "en", over: Partial<Parameters<typeof AccessView>[0]> = {}) => {
    const props = {
      sessions: [],
      bindings,
      heldPair: null,
      ownerRequestBusy: false,
      trusted,
      onTrustedChanged: vi.fn(),
      onChanged: vi.fn(),
      onShowCode: vi.fn(),
      ...over,
    };
    const tree = (p: typeof props) => (
      <I18nProvider>
        <AccessView {...p} />
      </I18nProvider>
    );
    const view = render(tree(props));
    return { props, redraw: (next: Partial<typeof props>) => view.rerender(tree({ ...props, ...next })) };
  };
  const openRow = (name: RegExp) => fireEvent.click(screen.getByRole("button", { name }));

  it("replaces the switch while the owner has no device, offers it while on, and locks it during a session", async () => {
    installShell({ get_locale: { locale: "en", preference: "en" } });
    const { redraw } = draw(view({ owner_device: "needs_device" }));
    await settle();
    expect(screen.queryByRole("switch")).toBeNull();
    expect(screen.getByText("First add your own device: click “Start pairing” below")).toBeTruthy();
    redraw({ trusted: view({ owner_device: "needs_device", trusted_mode: true }) });
    expect(screen.getByRole("switch").getAttribute("aria-checked")).toBe("true");
    redraw({ trusted: view({ clean: false }) });
    const toggle = screen.getByRole("switch") as HTMLButtonElement;
    expect(toggle.disabled).toBe(true);
    expect(screen.getByText(/you can't change anything here/)).toBeTruthy();
    fireEvent.click(toggle);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("closes a token question whose window went stale and says so for 15 s", async () => {
    installShell();
    const { redraw } = draw(view());
    await settle();
    fireEvent.click(screen.getByRole("switch"));
    expect(screen.getByRole("dialog", { name: "Turn on Trusted devices?" })).toBeTruthy();
    redraw({ trusted: view({ clean: false, token: "5" }) });
    redraw({ trusted: view({ token: "6" }) });
    await settle();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByText("A session is in progress. Try again when it ends")).toBeTruthy();
    await act(async () => void vi.advanceTimersByTime(TRUSTED_NOTICE_MS));
    expect(screen.queryByText("A session is in progress. Try again when it ends")).toBeNull();
  });

  it("a slow answer closes the question and says Saving the change until the list changes", async () => {
    const shell = installShell({ remove_trusted_device: refuse("slow") });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { props, redraw } = draw(view());
    await settle();
    openRow(/Gleb/);
    fireEvent.click(screen.getByRole("button", { name: "Remove from trusted" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Remove" }));
    await settle();
    expect(shell.calls("remove_trusted_device")).toEqual([{ keyId: "gst00000" }]);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByText("Saving the change…")).toBeTruthy();
    expect(props.onTrustedChanged).toHaveBeenCalled();
    expect(props.onChanged).toHaveBeenCalled();
    redraw({ trusted: view({ people: view().people!.map((p) => (p.telegram_user_id === 2 ? { ...p, devices: [] } : p)) }) });
    await settle();
    expect(screen.queryByText("Saving the change…")).toBeNull();
  });

  it("Allow for a person who needs the second step asks for the box and then sends it", async () => {
    const shell = installShell({ attempt_allow: null });
    const needs = view({ people: [view().people![0], { ...view().people![1], needs_second_step: true }] });
    draw(needs);
    await settle();
    openRow(/Gleb/);
    fireEvent.click(screen.getByRole("button", { name: "Allow" }));
    const dialog = screen.getByRole("dialog", { name: "Allow device?" });
    const action = within(dialog).getByRole("button", { name: "Allow" });
    expect(action.getAttribute("aria-disabled")).toBe("true");
    fireEvent.click(action);
    expect(shell.calls("attempt_allow")).toHaveLength(0);
    fireEvent.click(within(dialog).getByLabelText("This is my device"));
    fireEvent.click(action);
    await settle();
    expect(shell.calls("attempt_allow")).toEqual([{ telegramUserId: 2, keyId: "att0000000", token: "5", secondStep: true, role: "guest" }]);
  });

  it("a one-press Allow answered second_step opens the dialog, its box held until the list is read again", async () => {
    installShell({ attempt_allow: refuse("second_step") });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { redraw } = draw(view());
    await settle();
    openRow(/Gleb/);
    fireEvent.click(screen.getByRole("button", { name: "Allow" }));
    await settle();
    const box = () => within(screen.getByRole("dialog")).getByRole("checkbox", { name: "This is my device" }) as HTMLInputElement;
    expect(box().disabled).toBe(true);
    // The list read again says what the agent meant: the second step is needed.
    redraw({ trusted: view({ people: [view().people![0], { ...view().people![1], needs_second_step: true }] }) });
    await settle();
    expect(box().disabled).toBe(false);
  });

  it("an attempt of someone else's key loses its Allow and keeps the note", async () => {
    installShell({ attempt_allow: refuse("key_other_person") });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    draw(view());
    await settle();
    openRow(/Gleb/);
    fireEvent.click(screen.getByRole("button", { name: "Allow" }));
    await settle();
    expect(screen.getByText("Someone else's device")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Allow" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Hide" }));
    await settle();
    expect(screen.getByText("Someone else's device")).toBeTruthy();
  });

  it("removing a device with three dependents, one of them in a session, in Russian", async () => {
    installShell({ get_locale: { locale: "ru", preference: "ru" } });
    const v = view({
      trusted_mode: true,
      people: [
        view().people![0],
        {
          telegram_user_id: 2,
          first_name: "Gleb",
          role: "guest",
          devices: [
            device("root0000", { dependents: 3 }),
            device("d1", { by_key_id: "root0000" }),
            device("d2", { by_key_id: "d1", in_session: true }),
            device("d3", { by_key_id: "root0000" }),
          ],
          attempts: [],
        },
      ],
    });
    draw(v);
    await settle();
    openRow(/Gleb/);
    fireEvent.click(screen.getAllByRole("button", { name: "Удалить из доверенных" })[0]);
    const text = screen.getByRole("dialog").textContent!;
    expect(text).toContain("Удалятся и 3 устройства, которые добавили через это устройство");
    expect(text).toContain("Сеансы с этих устройств тоже прервутся сразу");
    expect(text).toContain("Чтобы закрыть доступ совсем, нажми «Отвязать»");
  });

  it("offers Try again alone for a list saved by a newer version", async () => {
    installShell({ repair_trusted: refuse("write_failed") });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    draw(view({ state: "damaged", damage: { reason: "newer_version", can_restore: true, can_reset: true } }));
    await settle();
    expect(screen.queryByRole("button", { name: "Restore from backup" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Start a new list" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await settle();
    expect(screen.getByText("Couldn't save the change. Try again")).toBeTruthy();
  });

  it("offers no Try again for a list no reading brings back, only what sets it aside", async () => {
    installShell({});
    draw(view({ state: "damaged", damage: { reason: "unreadable", can_restore: false, can_reset: true, can_reopen: false } }));
    await settle();
    expect(screen.queryByRole("button", { name: "Try again" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Restore from backup" })).toBeNull();
    expect(screen.getByRole("button", { name: "Start a new list" })).toBeTruthy();
  });
});

describe("Access rows and owner requests", () => {
  const draw = (over: Partial<Parameters<typeof AccessView>[0]>) =>
    render(
      <I18nProvider>
        <AccessView sessions={[]} bindings={bindings} heldPair={null} ownerRequestBusy={false} trusted={null}
          onTrustedChanged={vi.fn()} onChanged={vi.fn()} onShowCode={vi.fn()} {...over} />
      </I18nProvider>,
    );

  it("Transfer ownership comes back 3 s after a press the status never answered", async () => {
    const shell = installShell({ make_owner: null });
    draw({});
    await settle();
    fireEvent.click(screen.getByRole("button", { name: /Gleb/ }));
    const transfer = screen.getByRole("button", { name: /Transfer ownership/ });
    fireEvent.click(transfer);
    await settle();
    fireEvent.click(transfer);
    expect(shell.calls("make_owner")).toEqual([{ telegramUserId: 2 }]);
    expect(transfer.getAttribute("aria-disabled")).toBe("true");
    await act(async () => void vi.advanceTimersByTime(3_000));
    expect(transfer.getAttribute("aria-disabled")).toBeNull();
  });

  it("the owner's Unpair is held while another person's request is in flight", async () => {
    installShell();
    draw({ ownerRequestBusy: true });
    await settle();
    fireEvent.click(screen.getByRole("button", { name: /Olga/ }));
    const unpair = screen.getByRole("button", { name: /Unpair/ });
    expect(unpair.getAttribute("aria-disabled")).toBe("true");
    fireEvent.click(unpair);
    expect(screen.queryByText("The owner will be asked in Telegram")).toBeNull();
  });

  it("shows a request in flight with its time left, and Cancel request only while pending", async () => {
    const shell = installShell({ cancel_owner_request: null });
    const request = { kind: "make_owner", stage: "asked", owner_asked: true, expires_at: Date.now() + 65_000 };
    draw({ bindings: [bindings[0], { ...bindings[1], owner_request: request }] });
    await settle();
    expect(screen.getByRole("timer").textContent).toBe("1:05");
    fireEvent.click(screen.getByRole("button", { name: /Gleb/ }));
    const cancel = screen.getByRole("button", { name: "Cancel request" });
    expect(cancel.getAttribute("aria-disabled")).toBe("true");
    fireEvent.click(cancel);
    expect(shell.calls("cancel_owner_request")).toHaveLength(0);
  });

  it("a request the owner was not asked about shows no line and leaves the actions; the held newcomer's row opens to Cancel request", async () => {
    const shell = installShell({ cancel_owner_request: null });
    const quiet = { kind: "make_owner", stage: "pending", owner_asked: false };
    draw({
      bindings: [bindings[0], { ...bindings[1], owner_request: quiet }],
      heldPair: { telegram_user_id: 7, first_name: "Nina", username: "nina", owner_request: { kind: "pc_allow", stage: "pending", owner_asked: true } },
    });
    await settle();
    expect(screen.getAllByText("Awaiting confirmation")).toHaveLength(1);
    fireEvent.click(screen.getByRole("button", { name: /Gleb/ }));
    expect(screen.getByRole("button", { name: /Transfer ownership/ })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /Nina/ }));
    fireEvent.click(screen.getByRole("button", { name: "Cancel request" }));
    await settle();
    expect(shell.calls("cancel_owner_request")).toHaveLength(1);
    // The held newcomer's row may go: the focus goes to the main list.
    expect(document.activeElement?.getAttribute("aria-label")).toBe("Access");
  });

  it("names the party in the leave button only when there are two", async () => {
    installShell();
    const parties = [
      { party_id: "P", party: "Pals", leader: { telegram_user_id: 50, first_name: "Lea" } },
      { party_id: "Q", party: "Quest", leader: { telegram_user_id: 51, first_name: "Quin" } },
    ];
    const { rerender } = draw({ trusted: view({ parties: [parties[0]] }) });
    await settle();
    fireEvent.click(screen.getByRole("button", { name: /“Pals” party/ }));
    expect(screen.getByText("Leader: Lea · no guests yet")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Remove PC from party" })).toBeTruthy();
    rerender(
      <I18nProvider>
        <AccessView sessions={[]} bindings={bindings} heldPair={null} ownerRequestBusy={false} trusted={view({ parties })}
          onTrustedChanged={vi.fn()} onChanged={vi.fn()} onShowCode={vi.fn()} />
      </I18nProvider>,
    );
    // Only the name is its own piece of the line, so that it alone gives way.
    const leave = screen.getAllByRole("button").find((b) => b.textContent === "Remove PC from “Pals”");
    expect(leave?.querySelector(".name-line-name")?.textContent).toBe("Pals");
  });
});
