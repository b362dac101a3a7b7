// The Access view's model: one row per person shown, the party cards, and
// which cards each row is drawn under.
import type { Translator } from "../i18n/translate";
import type {
  Binding,
  HeldPairView,
  OwnerRequestView,
  SessionView,
  TrustedAttempt,
  TrustedDevice,
  TrustedParty,
  TrustedPerson,
  TrustedWindowView,
} from "../ipc/types";
import { SEPARATOR } from "../ui/helpers";

export const OWNER_REQUEST_SETTLE_MS = 3_000;

export interface AccessRow {
  id: number;
  name: string;
  handle: string | null;
  watch: "live" | "connecting" | null;
  bound: boolean;
  held: boolean;
  role: "owner" | "guest" | null;
  request: OwnerRequestView | null;
  devices: TrustedDevice[] | null;
  noAccess: boolean;
  attempts: TrustedAttempt[];
  keysOwner: boolean;
  binding: Binding | null;
}

type Named = { telegram_user_id: number; first_name?: string | null; username?: string | null };

export function fallbackName(p: Named): string {
  if (p.first_name) return p.first_name;
  if (p.username) return `@${p.username}`;
  return `#${p.telegram_user_id}`;
}

export function fallbackHandle(p: Named): string | null {
  if (!p.first_name) return null;
  return p.username ? `@${p.username}` : `#${p.telegram_user_id}`;
}

const usable = (view: TrustedWindowView | null): view is TrustedWindowView => view !== null && view.state !== "damaged";
const peopleOf = (view: TrustedWindowView | null): TrustedPerson[] => (view && Array.isArray(view.people) ? view.people : []);
const personIn = (view: TrustedWindowView | null, id: number) => peopleOf(view).find((p) => p.telegram_user_id === id);
const roleOf = (r: unknown): "owner" | "guest" | null => (r === "owner" || r === "guest" ? r : null);

export function buildAccessRows(
  sessions: SessionView[],
  bindings: Binding[],
  held: HeldPairView | null,
  view: TrustedWindowView | null,
): AccessRow[] {
  const watch = new Map<number, "live" | "connecting">();
  for (const s of sessions) {
    if (watch.get(s.telegram_user_id) === "live") continue;
    watch.set(s.telegram_user_id, s.connected ? "live" : "connecting");
  }
  const rows: AccessRow[] = [];
  const has = (id: number) => rows.some((r) => r.id === id);
  const base = { attempts: [], keysOwner: false };
  for (const b of bindings) {
    rows.push({
      ...base,
      id: b.telegram_user_id,
      name: fallbackName(b),
      handle: fallbackHandle(b),
      watch: watch.get(b.telegram_user_id) ?? null,
      bound: true,
      held: false,
      role: roleOf(b.role),
      request: b.owner_request ?? null,
      devices: usable(view) ? (personIn(view, b.telegram_user_id)?.devices ?? []) : null,
      noAccess: false,
      binding: b,
    });
  }
  if (held && !has(held.telegram_user_id)) {
    rows.push({
      ...base,
      id: held.telegram_user_id,
      name: fallbackName(held),
      handle: fallbackHandle(held),
      watch: null,
      bound: false,
      held: true,
      role: null,
      request: held.owner_request ?? null,
      devices: null,
      noAccess: false,
      binding: null,
    });
  }
  for (const s of sessions) {
    if (has(s.telegram_user_id)) continue;
    const display = s.display_name ?? "";
    const listed = personIn(view, s.telegram_user_id);
    const named = display === `@${s.username}` || display === `#${s.telegram_user_id}`;
    rows.push({
      ...base,
      id: s.telegram_user_id,
      name: display,
      handle: named ? null : fallbackHandle({ telegram_user_id: s.telegram_user_id, first_name: display || null, username: s.username }),
      watch: watch.get(s.telegram_user_id) ?? null,
      bound: false,
      held: false,
      role: null,
      request: null,
      devices: listed ? (listed.devices ?? []) : null,
      noAccess: listed !== undefined,
      binding: null,
    });
  }
  for (const p of peopleOf(view)) {
    if (has(p.telegram_user_id)) continue;
    rows.push({
      ...base,
      id: p.telegram_user_id,
      name: fallbackName(p),
      handle: fallbackHandle(p),
      watch: null,
      bound: false,
      held: false,
      role: null,
      request: null,
      devices: p.devices ?? [],
      noAccess: true,
      binding: null,
    });
  }
  for (const row of rows) {
    if (row.held) continue;
    const listed = usable(view) ? personIn(view, row.id) : undefined;
    row.attempts = listed?.attempts ?? [];
    row.keysOwner = listed?.role === "owner";
  }
  return rows;
}

export interface PartyCardInfo {
  party: TrustedParty;
  guests: number[];
  entered: number;
}

export function buildPartyCards(bindings: Binding[], view: TrustedWindowView | null): PartyCardInfo[] {
  if (!usable(view) || !Array.isArray(view.parties)) return [];
  return view.parties.map((party) => {
    const guests: number[] = [];
    const add = (id: number) => !guests.includes(id) && guests.push(id);
    for (const b of bindings) if (b.role !== "owner" && (b.parties ?? []).includes(party.party_id)) add(b.telegram_user_id);
    let entered = 0;
    for (const p of peopleOf(view)) {
      if ((p.devices ?? []).some((d) => d.party_id === party.party_id)) {
        entered++;
        add(p.telegram_user_id);
      }
    }
    return { party, guests, entered };
  });
}

// The cards a row is drawn under; none sends it to the main list.
export function rowParties(row: AccessRow, cards: PartyCardInfo[]): PartyCardInfo[] {
  if (row.role === "owner") return [];
  const ids = row.binding?.parties ?? [];
  if (row.binding?.via === "party") {
    const byBinding = cards.filter((c) => ids.includes(c.party.party_id));
    if (byBinding.length > 0) return byBinding;
  } else if (ids.length > 0) return [];
  const devices = row.devices ?? [];
  const known = (id: string | null | undefined) => cards.some((c) => c.party.party_id === id);
  if (devices.length === 0 || !devices.every((d) => known(d.party_id))) return [];
  return cards.filter((c) => devices.some((d) => d.party_id === c.party.party_id));
}

export function alsoInText(t: Translator, id: number, cards: PartyCardInfo[]): string | null {
  const names = cards.filter((c) => c.guests.includes(id)).map((c) => t("app.partyAlsoIn", { party: c.party.party ?? "" }));
  return names.length > 0 ? names.join(SEPARATOR) : null;
}

export function partyStaysText(t: Translator, parties: TrustedParty[], bindingParties: string[], user: string): string | null {
  const cards = parties.filter((p) => bindingParties.includes(p.party_id));
  if (cards.length === 0) return null;
  if (cards.length === 1) return t("app.revokePartyStaysOne", { user, party: cards[0].party ?? "" });
  return t("app.revokePartyStaysMany", { user });
}

export function requestInFlight(request: OwnerRequestView | null | undefined): boolean {
  if (!request || request.stage === "ended") return false;
  if (typeof request.owner_asked === "boolean") return request.owner_asked;
  return request.stage !== "asked";
}

const OUTCOMES: Record<string, { key: string; error: boolean }> = {
  confirmed: { key: "owner.confirmed", error: false },
  declined: { key: "owner.declined", error: false },
  expired: { key: "owner.expired", error: false },
  cancelled: { key: "owner.cancelled", error: false },
  busy: { key: "app.ownerRequestBusy", error: true },
  rate_limited: { key: "app.ownerRequestRateLimited", error: true },
  failed: { key: "app.ownerRequestFailed", error: true },
};

export function requestOutcomeText(request: OwnerRequestView): { key: string; error: boolean } | null {
  if (request.outcome === "confirmed" && request.kind === "pc_allow") return { key: "owner.allowed", error: false };
  return typeof request.outcome === "string" && Object.prototype.hasOwnProperty.call(OUTCOMES, request.outcome)
    ? OUTCOMES[request.outcome]
    : null;
}
