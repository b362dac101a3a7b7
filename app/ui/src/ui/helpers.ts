// Small helpers every view shares: avatar letters, countdowns, the clock
// form of seconds, calendar days and times in the page's language, and the
// split of a text around a name so that only the name gives way.
import { useEffect, useState } from "react";
import type { Translator, Values } from "../i18n/translate";

export const SEPARATOR = " · ";

export function initialOf(name: string | null | undefined): string | null {
  if (!name || name.startsWith("#")) return null;
  const first = [...name.replace(/^@/, "")][0];
  return first ? first.toUpperCase() : null;
}

export function formatClock(seconds: number): string {
  const s = Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

export function secondsLeft(until: number | null | undefined, now = Date.now()): number {
  return typeof until === "number" ? Math.max(0, Math.ceil((until - now) / 1000)) : 0;
}

// Whole seconds left until a Unix-millisecond time, recomputed every second.
export function useCountdown(until: number | null | undefined): number {
  const [value, setValue] = useState(() => secondsLeft(until));
  useEffect(() => {
    setValue(secondsLeft(until));
    if (typeof until !== "number") return;
    const timer = setInterval(() => setValue(secondsLeft(until)), 1000);
    return () => clearInterval(timer);
  }, [until]);
  return value;
}

const pad = (n: number) => String(n).padStart(2, "0");

// A time a newer agent left out or wrote oddly reads as no time at all.
const valid = (ms: unknown): ms is number => typeof ms === "number" && Number.isFinite(ms);

export function dayKey(ms: number): string {
  if (!valid(ms)) return "";
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

const dayBefore = (now: number) => {
  const d = new Date(now);
  d.setDate(d.getDate() - 1);
  return d.getTime();
};

export type DayKind = "today" | "yesterday" | "older";

export function dayKind(ms: number, now = Date.now()): DayKind {
  const key = dayKey(ms);
  if (key === "") return "older";
  if (key === dayKey(now)) return "today";
  if (key === dayKey(dayBefore(now))) return "yesterday";
  return "older";
}

// The day as a number and the month's full name, the year only when it is
// not the current one.
export function dateLabel(ms: number, locale: string, now = Date.now()): string {
  if (!valid(ms)) return "";
  const sameYear = new Date(ms).getFullYear() === new Date(now).getFullYear();
  return new Intl.DateTimeFormat(locale, {
    day: "numeric",
    month: "long",
    ...(sameYear ? {} : { year: "numeric" }),
  }).format(new Date(ms));
}

export function dayLabel(t: Translator, ms: number, locale: string, now = Date.now()): string {
  switch (dayKind(ms, now)) {
    case "today":
      return t("app.journalToday");
    case "yesterday":
      return t("app.journalYesterday");
    default:
      return dateLabel(ms, locale, now);
  }
}

export function timeLabel(ms: number, locale: string): string {
  if (!valid(ms)) return "";
  return new Intl.DateTimeFormat(locale, { hour: "numeric", minute: "2-digit" }).format(new Date(ms));
}

const MARK = "\u0000";

// The text with the name in its place, split into the words before it, the
// name and the words after it; without the marker the whole text is before.
export function splitAroundName(
  t: Translator,
  key: string,
  nameField: string,
  name: string,
  values: Values = {},
): { before: string; name: string | null; after: string } {
  const text = t(key, { ...values, [nameField]: MARK });
  const at = text.indexOf(MARK);
  if (at < 0) return { before: text, name: null, after: "" };
  return { before: text.slice(0, at), name, after: text.slice(at + MARK.length) };
}
