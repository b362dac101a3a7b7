import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { makeTranslator } from "../../src/i18n/translate";
import { dateLabel, dayLabel, formatClock, initialOf, secondsLeft, splitAroundName, timeLabel } from "../../src/ui/helpers";
import { attemptLine, deviceName, deviceSource, keyShortOf, lastSeenText, platformName, whenLabel } from "../../src/views/devices";

const en = makeTranslator("en");
const ru = makeTranslator("ru");
// Noon on 10 June 2026, local time.
const NOW = new Date(2026, 5, 10, 12, 0).getTime();
const at = (y: number, m: number, d: number, h = 9, min = 5) => new Date(y, m - 1, d, h, min).getTime();

describe("the shared small helpers", () => {
  it.each([
    ["anna", "A"],
    ["@bob", "B"],
    ["#12", null],
    ["", null],
    [null, null],
    ["ёжик", "Ё"],
  ])("initialOf(%j) is %j", (name, letter) => expect(initialOf(name)).toBe(letter));

  it.each([
    [65, "1:05"],
    [0, "0:00"],
    [59.9, "0:59"],
    [-5, "0:00"],
    [600, "10:00"],
  ])("formatClock(%d) is %s", (s, text) => expect(formatClock(s)).toBe(text));

  it("counts down whole seconds rounded up, never below zero", () => {
    expect(secondsLeft(NOW + 1_001, NOW)).toBe(2);
    expect(secondsLeft(NOW + 1_000, NOW)).toBe(1);
    expect(secondsLeft(NOW - 5_000, NOW)).toBe(0);
    expect(secondsLeft(null, NOW)).toBe(0);
  });

  it("labels days in the page's language, with the year only when it differs", () => {
    expect(dayLabel(en, at(2026, 6, 10), "en", NOW)).toBe("Today");
    expect(dayLabel(ru, at(2026, 6, 9), "ru", NOW)).toBe("Вчера");
    expect(dayLabel(en, at(2026, 3, 5), "en", NOW)).toBe("March 5");
    expect(dayLabel(ru, at(2026, 3, 5), "ru", NOW)).toBe("5 марта");
    expect(dateLabel(at(2025, 12, 31), "en", NOW)).toBe("December 31, 2025");
    expect(timeLabel(at(2026, 6, 10, 7, 3), "ru")).toBe("7:03");
  });

  it("splits a text around a name so the name alone can give way", () => {
    expect(splitAroundName(en, "app.heroWatching", "user", "Anna")).toEqual({ before: "", name: "Anna", after: " is in control" });
    expect(splitAroundName(ru, "app.journalPartyLeader", "person", "Bob", { party: "P" })).toEqual({
      before: "Новый лидер пати «P»: ",
      name: "Bob",
      after: "",
    });
    expect(splitAroundName(en, "app.journalRowEmpty", "user", "x")).toEqual({ before: "Nothing yet", name: null, after: "" });
  });
});

describe("device names, sources and times", () => {
  beforeAll(() => void vi.spyOn(console, "debug").mockImplementation(() => {}));
  afterAll(() => vi.restoreAllMocks());

  it.each([
    ["telegram", "ANDROID", "Telegram on Android"],
    ["telegram", "plan9", "Unknown device"],
    ["telegram_desktop", "windows", "Telegram Desktop on Windows"],
    ["browser", "macos", "Browser on macOS"],
    ["browser", "plan9", "Browser"],
    ["browser", null, "Browser"],
    ["fridge", "linux", "Unknown device"],
    [null, "ipad", "Unknown device"],
  ])("deviceName(%j, %j) is %s", (kind, platform, name) => expect(deviceName(en, kind, platform)).toBe(name));

  it("names a platform whatever its case, and nothing for an unknown one", () => {
    expect(platformName("iPhone")).toBe("iPhone");
    expect(platformName("MacOS")).toBe("macOS");
    expect(platformName("<b>x</b>")).toBeNull();
    expect(platformName(7)).toBeNull();
  });

  it.each([
    ["pairing", undefined, null, "Allowed on the PC"],
    ["owner", undefined, null, "Allowed by the owner"],
    ["migrated", undefined, null, "Kept after the update"],
    ["restored", undefined, null, "Restored"],
    ["party", undefined, "Friends", "Accepted into “Friends”"],
    ["party", undefined, null, null],
    ["endorsed", { kind: "telegram", platform: "iphone" }, null, "Confirmed from “Telegram on iPhone”"],
    ["endorsed", null, null, "Confirmed from another device"],
    ["endorsed", { kind: "telegram", platform: "plan9" }, null, "Confirmed from another device"],
    ["endorsed", undefined, null, null],
    ["import", undefined, null, null],
    [null, undefined, null, null],
  ])("deviceSource(%j, %j, %j) is %j", (source, by, party, text) =>
    expect(deviceSource(en, source, by as never, party)).toBe(text),
  );

  it("reads times as today, yesterday or the date", () => {
    expect(whenLabel(en, at(2026, 6, 10, 9, 5), "en", NOW)).toBe("today 9:05 AM");
    expect(whenLabel(ru, at(2026, 6, 9, 21, 40), "ru", NOW)).toBe("вчера 21:40");
    expect(whenLabel(en, at(2026, 5, 1), "en", NOW)).toBe("May 1");
    expect(lastSeenText(en, null, "en", NOW)).toBe("No connections yet");
    expect(lastSeenText(ru, at(2026, 6, 10, 9, 5), "ru", NOW)).toBe("Последнее подключение: сегодня 9:05");
  });

  it.each([
    ["en", { count: 1, first_at: at(2026, 6, 10, 8), last_at: at(2026, 6, 10, 9, 5) }, "1 attempt · today 9:05 AM"],
    ["en", { count: 3, first_at: at(2026, 6, 1), last_at: at(2026, 6, 9, 21, 40) }, "3 attempts · June 1 – yesterday 9:40 PM"],
    ["ru", { count: 3, first_at: at(2026, 6, 10, 8), last_at: at(2026, 6, 10, 9, 5) }, "3 попытки · сегодня 9:05"],
    ["ru", { count: 11, first_at: at(2026, 6, 10, 8), last_at: at(2026, 6, 10, 9, 5) }, "11 попыток · сегодня 9:05"],
    ["ru", { count: 21, first_at: at(2026, 6, 10, 8), last_at: at(2026, 6, 10, 9, 5) }, "21 попытка · сегодня 9:05"],
  ])("attemptLine in %s of %j", (lang, attempt, line) =>
    expect(attemptLine(makeTranslator(lang), attempt, lang, NOW)).toBe(line),
  );

  it("takes a key's short form, or the first 8 characters of its id", () => {
    expect(keyShortOf({ key_short: "abcdefgh", key_id: "zzzzzzzzzz" })).toBe("abcdefgh");
    expect(keyShortOf({ key_id: "0123456789" })).toBe("01234567");
    expect(keyShortOf({})).toBeNull();
  });
});
