import { tables } from "./tables";

export type Values = Record<string, unknown>;
export type Translator = (key: string, values?: Values) => string;

const placeholder = /\{([A-Za-z0-9_]+)\}/g;

export function fillPlaceholders(text: string, values?: Values): string {
  if (!values) return text;
  return text.replace(placeholder, (whole, name: string) => {
    if (!Object.prototype.hasOwnProperty.call(values, name) || values[name] === undefined) return whole;
    return String(values[name]);
  });
}

export function makeTranslator(lang: string): Translator {
  const table = (tables as Record<string, Record<string, string>>)[lang] ?? tables.en;
  return (key, values) => fillPlaceholders(table[key] ?? tables.en[key] ?? key, values);
}

export interface PluralForms<T> {
  one: T;
  few: T;
  many: T;
}

export function pluralForm<T>(count: number, forms: PluralForms<T>): T {
  const m = Math.abs(count) % 100;
  const r = m % 10;
  if (m > 10 && m < 20) return forms.many;
  if (r === 1) return forms.one;
  if (r >= 2 && r <= 4) return forms.few;
  return forms.many;
}

// A three-form family by the page's language: Russian by the plural rule,
// English One for exactly one and Many otherwise.
export function countKey(lang: string, count: number, family: string): string {
  if (lang === "ru") return pluralForm(count, { one: `${family}One`, few: `${family}Few`, many: `${family}Many` });
  return count === 1 ? `${family}One` : `${family}Many`;
}
