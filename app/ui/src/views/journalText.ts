// The journal's texts: event kinds, declined reasons, session details, the
// grouping by day, and the main view's History line. Values a newer agent
// sends that have no text here add nothing.
import type { Translator } from "../i18n/translate";
import type { JournalEntryView } from "../ipc/types";
import { dayKey, dayKind, dayLabel, SEPARATOR, splitAroundName, timeLabel } from "../ui/helpers";

export const JOURNAL_POLL_MS = 2_000;

export const EVENT_TEXTS: Record<string, string> = {
  granted: "app.journalGranted",
  invited: "app.journalInvited",
  revoked: "app.journalRevoked",
  paused: "app.journalPaused",
  device_added: "app.journalDeviceAdded",
  key_restored: "app.journalKeyRestored",
  declined_no_key: "app.journalDeclinedNoKey",
  declined_untrusted: "app.journalDeclinedUntrusted",
  declined_unknown: "app.journalDeclinedUnknown",
  trusted_on: "app.journalTrustedOn",
  trusted_off: "app.journalTrustedOff",
  device_untrusted: "app.journalUntrusted",
  other_device_attempt: "app.journalOtherDeviceAttempt",
  party_added: "app.journalPartyAdded",
  party_left: "app.journalPartyLeft",
  party_leader: "app.journalPartyLeader",
  party_guest: "app.journalPartyGuest",
};

export const DECLINED_REASON_TEXTS: Record<string, string> = {
  grant_stale: "app.journalDeclinedGrantStale",
  key_unconfirmed: "app.journalDeclinedUnconfirmed",
  party_leader: "app.journalDeclinedPartyLeader",
};

export const TRUSTED_EVENT_KINDS = new Set([
  "device_added",
  "key_restored",
  "declined_no_key",
  "declined_untrusted",
  "declined_unknown",
  "trusted_on",
  "trusted_off",
  "device_untrusted",
  "other_device_attempt",
  "party_added",
  "party_left",
  "party_leader",
  "party_guest",
]);
export const PARTY_EVENT_KINDS = new Set(["party_added", "party_left", "party_leader", "party_guest"]);
const NAMELESS_KINDS = new Set(["trusted_on", "trusted_off"]);

export const END_REASON_TEXTS: Record<string, string> = {
  pc: "app.journalEndPc",
  owner: "app.journalEndOwner",
  revoked: "app.journalRevoked",
  lost: "app.journalEndLost",
  failed: "app.journalEndFailed",
  app_closed: "app.journalEndAppClosed",
};

const own = (table: Record<string, string>, key: unknown): string | undefined =>
  typeof key === "string" && Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;

// The reason's own text when it has one, else the kind's; none for a kind
// without a text.
export function eventText(t: Translator, kind: string, reason?: string | null): string | null {
  const key = own(DECLINED_REASON_TEXTS, reason) ?? own(EVENT_TEXTS, kind);
  return key ? t(key) : null;
}

export function plainEventText(t: Translator, kind: string): string | null {
  const key = own(EVENT_TEXTS, kind);
  return key ? t(key) : null;
}

export function partyEventParts(t: Translator, entry: JournalEntryView) {
  return splitAroundName(t, EVENT_TEXTS[entry.kind], "person", entry.name ?? "", { party: entry.party ?? "" });
}

export function clientName(t: Translator, device: unknown): string | null {
  switch (device) {
    case "iphone":
      return "iPhone";
    case "android":
      return "Android";
    case "mac":
      return "Mac";
    case "desktop":
      return t("app.clientDesktop");
    case "browser":
      return t("app.clientBrowser");
    default:
      return null;
  }
}

export function sessionDetail(t: Translator, entry: JournalEntryView): string {
  const parts: string[] = [];
  const client = clientName(t, entry.device);
  if (client) parts.push(client);
  if (typeof entry.duration === "string" && entry.duration !== "") parts.push(entry.duration);
  if (!entry.live && entry.ending != null) {
    const key = own(END_REASON_TEXTS, entry.ending);
    if (key) parts.push(t(key));
  }
  if (entry.game_only === true) parts.push(t("app.gameOnlyTitle"));
  if (!entry.live && entry.weak === true) parts.push(t("app.journalWeak"));
  return parts.join(SEPARATOR);
}

// Neighbouring entries of one local day make one group; live ones are left out.
export function groupByDay(entries: JournalEntryView[]): { day: string; entries: JournalEntryView[] }[] {
  const groups: { day: string; entries: JournalEntryView[] }[] = [];
  for (const entry of entries) {
    if (entry.live) continue;
    const day = dayKey(entry.at_ms);
    const last = groups[groups.length - 1];
    if (last && last.day === day) last.entries.push(entry);
    else groups.push({ day, entries: [entry] });
  }
  return groups;
}

// The main view's History row: words before, a name that alone gives way,
// words after.
export function journalRowLine(
  t: Translator,
  entry: JournalEntryView | null | undefined,
  locale: string,
  now = Date.now(),
): { before: string; name: string | null; after: string } {
  if (!entry) return { before: t("app.journalRowEmpty"), name: null, after: "" };
  const name = entry.name ?? "";
  if (entry.kind !== "session") {
    if (PARTY_EVENT_KINDS.has(entry.kind)) return partyEventParts(t, entry);
    if (NAMELESS_KINDS.has(entry.kind)) return { before: eventText(t, entry.kind) ?? "", name: null, after: "" };
    const text = eventText(t, entry.kind, entry.declined_reason);
    return { before: "", name, after: text ? `${SEPARATOR}${text}` : "" };
  }
  if (entry.live) return { before: `${t("app.journalNow")}${SEPARATOR}`, name, after: "" };
  const day = dayLabel(t, entry.at_ms, locale, now);
  const when = dayKind(entry.at_ms, now) === "older" ? day : `${day} ${timeLabel(entry.at_ms, locale)}`;
  return { before: `${when}${SEPARATOR}`, name, after: "" };
}
