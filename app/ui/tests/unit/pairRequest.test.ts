import { describe, expect, it } from "vitest";
import { makeTranslator } from "../../src/i18n/translate";
import { deviceName } from "../../src/views/devices";
import {
  cutName,
  decideAccept,
  fitNameLength,
  deviceLineKind,
  fullName,
  handleOf,
  offerLines,
  type PendingPair,
} from "../../src/views/pairRequestLogic";

const base: PendingPair = { request_id: "r" };

describe("the request card's texts", () => {
  it.each([
    [{ first_name: "Anna", username: "anna_k", telegram_user_id: 7 }, "Anna", "@anna_k"],
    [{ first_name: null, username: "anna_k", telegram_user_id: 7 }, "@anna_k", null],
    [{ first_name: null, username: null, telegram_user_id: 7 }, "#7", null],
    [{ first_name: "Anna", username: null, telegram_user_id: 7 }, "Anna", "#7"],
    [{ display_name: "Shown", telegram_user_id: 7 }, "Shown", null],
  ])("names %o as %s with handle %s", (fields, name, handle) => {
    const p = { ...base, ...fields };
    expect(fullName(p)).toBe(name);
    expect(handleOf(p)).toBe(handle);
  });

  it("cuts a long name in the middle, keeping a tail of at most 12", () => {
    const name = "A".repeat(38) + "abcdefghijkl";
    const cut = cutName(name, 36);
    expect(cut).toBe("A".repeat(23) + "…abcdefghijkl");
    expect(cutName("short", 36)).toBe("short");
    expect(cutName("Anna   Maria Karenina Tolstaya Long Name", 6)).toBe("Ann…me");
    // Code points, not UTF-16 units.
    expect([...cutName("😀".repeat(40), 36)].length).toBe(36);
  });

  it.each([
    [{}, "none"],
    [{ device: { kind: "telegram", platform: "ios" } }, "trusted"],
    [{ key_state: "absent" }, "no_key"],
    [{ key_state: "invalid" }, "no_key"],
    [{ key_state: "not_trusted_session" }, "not_trusted"],
    [{ key_state: "was_removed" }, "again"],
    [{ key_state: "was_removed", will_be_unconfirmed: true }, "unconfirmed_again"],
    [{ key_state: "valid" }, "trusted"],
    [{ key_state: "valid", will_be_unconfirmed: true }, "unconfirmed"],
    [{ key_state: "valid", device_line: "list_full" }, "list_full"],
  ])("device line of %o is %s", (fields, kind) => {
    expect(deviceLineKind({ ...base, ...fields })).toBe(kind);
  });

  it("says why Allow is not offered", () => {
    expect(offerLines({ ...base, allow_gives: "no_key", owner_here: true })).toEqual({
      fact: "app.pairNoKey",
      step: "app.pairNoKeyOwner",
    });
    expect(offerLines({ ...base, allow_gives: "no_key" })?.step).toBe("app.pairNoKeyInvite");
    expect(offerLines({ ...base, allow_gives: "something_new" })).toBeNull();
  });

  it("decides what an acceptance sends", () => {
    expect(decideAccept({ ...base, allow_connects: false, allow_gives: "no_key" }, true)).toMatchObject({ held: true });
    expect(decideAccept({ ...base, needs_owner_step: true }, false)).toMatchObject({ held: true });
    expect(decideAccept({ ...base, needs_owner_step: true }, true)).toEqual({ held: false, secondStep: true, role: "owner" });
    expect(decideAccept({ ...base, role: "guest" }, false)).toEqual({ held: false, secondStep: false, role: "guest" });
  });

  it("names devices by kind and platform", () => {
    const t = makeTranslator("en");
    expect(deviceName(t, "telegram", "IPhone")).toBe("Telegram on iPhone");
    expect(deviceName(t, "telegram_desktop", "windows")).toBe("Telegram Desktop on Windows");
    expect(deviceName(t, "browser", "plan9")).toBe("Browser");
    expect(deviceName(t, "telegram", null)).toBe("Unknown device");
    expect(deviceName(makeTranslator("ru"), "browser", "mac")).toBe("Браузер на Mac");
  });
});

describe("the heading's name fit", () => {
  const name = "N".repeat(50);
  it.each([
    // The longest length that fits, found by a binary search down to 6.
    [(n: number) => n <= 36, 36, true],
    [(n: number) => n <= 20, 20, true],
    [(n: number) => n <= 6, 6, true],
    [() => false, 6, false],
  ])("fits %s → %d", (fits, length, fitted) => expect(fitNameLength(name, fits)).toEqual({ length, fitted }));

  it("keeps a short name whole when it fits, and never asks for more than its length", () => {
    const asked: number[] = [];
    expect(fitNameLength("Anna", (n) => (asked.push(n), true))).toEqual({ length: 4, fitted: true });
    expect(asked).toEqual([4]);
  });
});
