import { countKey, type Translator } from "../i18n/translate";
import { dateLabel, dayKey, dayKind, dayLabel, SEPARATOR, timeLabel } from "../ui/helpers";

const PLATFORMS: Record<string, string> = {
  iphone: "iPhone",
  ipad: "iPad",
  ios: "iOS",
  android: "Android",
  mac: "Mac",
  macos: "macOS",
  windows: "Windows",
  linux: "Linux",
};

const unknownPlatforms = new Set<string>();

export function platformName(platform: unknown): string | null {
  if (typeof platform !== "string") return null;
  const name = PLATFORMS[platform.toLowerCase()];
  if (name) return name;
  const head = platform.slice(0, 32);
  if (!unknownPlatforms.has(head) && unknownPlatforms.size < 32) {
    unknownPlatforms.add(head);
    console.debug(`[access] a platform this page has no name for: ${head}`);
  }
  return null;
}

export function deviceName(t: Translator, kind: unknown, platform: unknown): string {
  const name = platformName(platform);
  if (kind === "telegram") return name ? t("app.trustedDeviceTelegram", { platform: name }) : t("app.trustedDeviceUnknown");
  if (kind === "telegram_desktop") return name ? t("app.trustedDeviceDesktop", { os: name }) : t("app.trustedDeviceUnknown");
  if (kind === "browser") return name ? t("app.trustedDeviceBrowser", { platform: name }) : t("app.trustedDeviceBrowserAny");
  return t("app.trustedDeviceUnknown");
}

// How a key came to the list. `by` undefined: the caller has no endorsing
// device to give, and an endorsed key shows no source.
export function deviceSource(
  t: Translator,
  source: unknown,
  by: { kind?: unknown; platform?: unknown } | null | undefined,
  party: string | null | undefined,
): string | null {
  switch (source) {
    case "pairing":
      return t("app.trustedSourcePairing");
    case "owner":
      return t("app.trustedSourceOwner");
    case "migrated":
      return t("app.trustedSourceMigrated");
    case "restored":
      return t("app.trustedSourceRestored");
    case "party":
      return party ? t("app.trustedSourceParty", { party }) : null;
    case "endorsed": {
      if (by === undefined) return null;
      const name = by ? deviceName(t, by.kind, by.platform) : null;
      return name && name !== t("app.trustedDeviceUnknown")
        ? t("app.trustedSourceEndorsed", { device: name })
        : t("app.trustedSourceEndorsedUnknown");
    }
    default:
      return null;
  }
}

// "Today"/"Yesterday" lowered, with the time; older days the date alone.
export function whenLabel(t: Translator, ms: number, locale: string, now = Date.now()): string {
  const kind = dayKind(ms, now);
  if (kind === "older") return dateLabel(ms, locale, now);
  const day = dayLabel(t, ms, locale, now);
  const lowered = day.charAt(0).toLocaleLowerCase(locale) + day.slice(1);
  return `${lowered} ${timeLabel(ms, locale)}`;
}

export function lastSeenText(t: Translator, lastUsed: number | null | undefined, locale: string, now = Date.now()): string {
  return typeof lastUsed === "number"
    ? t("app.trustedLastSeen", { when: whenLabel(t, lastUsed, locale, now) })
    : t("app.trustedNoConnections");
}

export function attemptLine(
  t: Translator,
  attempt: { count?: number; first_at?: number; last_at?: number; at?: number },
  locale: string,
  now = Date.now(),
): string {
  const count = typeof attempt.count === "number" ? attempt.count : 0;
  const last = attempt.last_at ?? attempt.at ?? 0;
  const first = attempt.first_at ?? last;
  const when =
    dayKey(first) === dayKey(last)
      ? whenLabel(t, last, locale, now)
      : t("app.trustedAttemptRange", { first: dateLabel(first, locale, now), last: whenLabel(t, last, locale, now) });
  return `${t(countKey(locale, count, "app.trustedAttemptCount"), { count })}${SEPARATOR}${when}`;
}

export const keyShortOf = (item: { key_short?: string | null; key_id?: string | null }): string | null =>
  item.key_short || (item.key_id ? item.key_id.slice(0, 8) : null);
