// What the request card shows and sends, apart from drawing it.

export interface PendingPair {
  request_id: string;
  first_name?: string | null;
  username?: string | null;
  telegram_user_id?: number | null;
  display_name?: string | null;
  expires_at?: number | null;
  asks_role?: boolean;
  step?: string | null;
  link?: string | null;
  device?: { kind?: string | null; platform?: string | null } | null;
  key_state?: string | null;
  will_be_unconfirmed?: boolean;
  removed_here_at?: number | null;
  allow_connects?: boolean;
  allow_gives?: string | null;
  owner_here?: boolean;
  needs_owner_step?: boolean;
  role?: "owner" | "guest" | null;
  shown?: number | null;
  device_line?: string | null;
}

export const NAME_LIMIT = 36;

export function fullName(p: PendingPair): string {
  if (!("first_name" in p) && !("username" in p)) return p.display_name ?? "";
  if (p.first_name !== null && p.first_name !== undefined) return p.first_name;
  if (p.username) return `@${p.username}`;
  return `#${p.telegram_user_id ?? ""}`;
}

export function handleOf(p: PendingPair): string | null {
  if (!p.first_name) return null;
  return p.username ? `@${p.username}` : `#${p.telegram_user_id ?? ""}`;
}

// Cut in the middle to `length` code points: the tail keeps at most 12.
export function cutName(name: string, length: number): string {
  const points = [...name];
  if (points.length <= length) return name;
  const r = Math.max(length - 1, 2);
  const tail = Math.min(12, Math.floor(r / 2));
  const head = points.slice(0, r - tail).join("").trimEnd();
  const end = points.slice(points.length - tail).join("").trimStart();
  return `${head}…${end}`;
}

export const DEVICE_LINES: Record<string, { main: string; second?: string } | null> = {
  trusted: { main: "app.pairTrustedDevice" },
  again: { main: "app.pairTrustedAgain" },
  unconfirmed: { main: "app.pairUnconfirmed", second: "app.pairUnconfirmedAbout" },
  unconfirmed_again: { main: "app.pairUnconfirmed", second: "app.pairUnconfirmedAbout" },
  no_key: { main: "app.pairNoKey" },
  not_trusted: { main: "app.pairNotTrustedSession", second: "app.pairNotTrustedSessionAbout" },
  added: { main: "app.trustedAttemptAdded" },
  listed_waiting: { main: "app.pairListedWaiting", second: "app.pairListedConfirm" },
  other_person: { main: "app.trustedAttemptOtherPerson" },
  list_full: { main: "app.trustedFull" },
  list_unavailable: { main: "app.trustedHomeDamaged" },
  none: null,
};

export function deviceLineKind(p: PendingPair): string {
  if (typeof p.device_line === "string") return p.device_line;
  const key = p.key_state;
  if (key === undefined || key === null) return p.device ? "trusted" : "none";
  if (key === "absent" || key === "invalid") return "no_key";
  if (key === "not_trusted_session") return "not_trusted";
  if (key === "was_removed") return p.will_be_unconfirmed ? "unconfirmed_again" : "again";
  return p.will_be_unconfirmed ? "unconfirmed" : "trusted";
}

export function offerLines(p: PendingPair): { fact: string; step?: string } | null {
  switch (p.allow_gives) {
    case "no_key":
      return { fact: "app.pairNoKey", step: p.owner_here ? "app.pairNoKeyOwner" : "app.pairNoKeyInvite" };
    case "session":
      return { fact: "app.pairNotTrustedSession", step: "app.pairNotTrustedSessionAbout" };
    case "other_person":
      return { fact: "app.trustedAttemptOtherPerson" };
    case "list_closed":
      return { fact: "app.pairListClosed" };
    case "listed_waiting":
      return { fact: "app.pairListedWaiting", step: "app.pairListedConfirm" };
    default:
      return null;
  }
}

export type Acceptance =
  | { held: true; reason: string }
  | { held: false; secondStep: boolean; role: "owner" | "guest" | null };

export function decideAccept(p: PendingPair, ticked: boolean): Acceptance {
  if (p.allow_connects === false) {
    return {
      held: true,
      reason: `«Разрешить» is not offered: it would not let the person connect (${p.allow_gives ?? "-"})`,
    };
  }
  if (p.needs_owner_step) {
    return ticked
      ? { held: false, secondStep: true, role: "owner" }
      : { held: true, reason: "an owner on this PC and «Это моё устройство» is not ticked" };
  }
  return { held: false, secondStep: false, role: p.role ?? null };
}

export const DOUBLE_PRESS_MS = 500;
export const BAR_FULL_S = 120;
// How far the held primary button moves before the card starts a window drag.
export const DRAG_START_PX = 4;

export const NAME_LEAST = 6;

// The longest length the name may keep so that the heading fits: its own
// length (at most 36) when that fits, else a binary search down to 6.
export function fitNameLength(name: string, fits: (length: number) => boolean): { length: number; fitted: boolean } {
  const top = Math.min([...name].length, NAME_LIMIT);
  if (fits(top)) return { length: top, fitted: true };
  let lo = NAME_LEAST;
  let hi = top - 1;
  let best: number | null = null;
  while (lo <= hi) {
    const mid = Math.floor((lo + hi) / 2);
    if (fits(mid)) {
      best = mid;
      lo = mid + 1;
    } else hi = mid - 1;
  }
  return best === null ? { length: NAME_LEAST, fitted: false } : { length: best, fitted: true };
}
