import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { tables } from "../../src/i18n/tables";
import { countKey, fillPlaceholders, makeTranslator, pluralForm } from "../../src/i18n/translate";

const forms = { one: "one", few: "few", many: "many" };

describe("texts", () => {
  it("both tables hold the same keys in the same order, every text in both", () => {
    expect(Object.keys(tables.ru)).toEqual(Object.keys(tables.en));
    expect(Object.keys(tables.en)).toHaveLength(435);
    for (const [key, text] of Object.entries(tables.ru)) expect(text, key).not.toBe("");
  });

  it("keeps no-break spaces between a number and its unit", () => {
    const en = makeTranslator("en");
    const ru = makeTranslator("ru");
    expect(en("common.minutesAgo", { count: 5 })).toBe("5\u00a0min ago");
    expect(ru("common.hoursAgo", { count: 2 })).toBe("2\u00a0ч назад");
    expect(ru("common.daysAgo", { count: 3 })).toBe("3\u00a0дн. назад");
    expect(en("common.daysAgo", { count: 3 })).toBe("3d ago");
    expect(ru("app.updateDownloadingPercent", { percent: 40 })).toBe("Загрузка 40\u00a0%");
  });

  it("looks up with the English text and then the key as fallbacks", () => {
    const ru = makeTranslator("ru");
    expect(ru("app.heroPaused")).toBe("На паузе");
    expect(makeTranslator("de")("app.heroPaused")).toBe("Paused");
    expect(ru("app.noSuchKey")).toBe("app.noSuchKey");
    expect(makeTranslator("en")("app.noSuchKey")).toBe("app.noSuchKey");
  });

  it.each([
    ["{user} is in control", undefined, "{user} is in control"],
    ["{user} is in control", { user: "Anna" }, "Anna is in control"],
    ["{user} is in control", { other: 1 }, "{user} is in control"],
    ["{user} is in control", { user: undefined }, "{user} is in control"],
    ["{user} is in control", { user: null }, "null is in control"],
    ["{User} and {user}", { user: "a" }, "{User} and a"],
    ["{count} min", { count: 12345 }, "12345 min"],
    ["{a_1}{b}", { a_1: "x", b: 2 }, "x2"],
    ["{not closed", { not: 1 }, "{not closed"],
  ])("fills %s with %o", (text, values, expected) => {
    expect(fillPlaceholders(text, values)).toBe(expected);
  });

  it("chooses the plural form by the Russian rule", () => {
    for (const n of [1, 21, 101, -1]) expect(pluralForm(n, forms)).toBe("one");
    for (const n of [2, 3, 4, 22, 104]) expect(pluralForm(n, forms)).toBe("few");
    for (const n of [0, 5, 11, 12, 14, 19, 25, 111, 112, 114]) expect(pluralForm(n, forms)).toBe("many");
  });

  it("uses One and Many in English, all three forms in Russian", () => {
    expect(countKey("en", 1, "app.x")).toBe("app.xOne");
    expect(countKey("en", 2, "app.x")).toBe("app.xMany");
    expect(countKey("ru", 2, "app.x")).toBe("app.xFew");
    expect(countKey("ru", 5, "app.x")).toBe("app.xMany");
    expect(countKey("ru", 21, "app.x")).toBe("app.xOne");
  });

  it("carries the program's own texts exactly as its native table does", () => {
    const root = process.env.HALVERN_SOURCE_DIR ?? join(__dirname, "../../../..");
    const source = readFileSync(join(root, "i18n/native_text_table.cpp"), "utf8");
    const row = /\{"((?:[^"\\]|\\.)*)", "((?:[^"\\]|\\.)*)"\},\s*\/\/ \d+ (\S+)/g;
    const unescape = (s: string) => JSON.parse(`"${s}"`) as string;
    const native = [...source.matchAll(row)].map((m) => [m[3], unescape(m[1]), unescape(m[2])]);
    expect(native.length).toBeGreaterThan(40);
    // The tray's tooltip and the toasts' title share one native text, the product's name.
    const pageKeys = Object.keys(tables.en).filter((k) => k.endsWith(".native"));
    expect(pageKeys).toHaveLength(45);
    expect(pageKeys.filter((k) => k !== "tray.tooltip.native").sort()).toEqual(native.map(([key]) => key).sort());
    expect(tables.en["tray.tooltip.native"]).toBe(tables.en["notify.title.native"]);
    expect(tables.ru["tray.tooltip.native"]).toBe(tables.ru["notify.title.native"]);
    for (const [key, en, ru] of native) {
      expect(tables.en[key], key).toBe(en);
      expect(tables.ru[key], key).toBe(ru);
    }
    // The durations keep their no-break spaces.
    expect(makeTranslator("ru")("duration.minutes.native", { minutes: 5 })).toBe("5\u00a0мин");
  });
});
