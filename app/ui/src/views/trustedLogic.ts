// The trusted-device questions as data: what each one sends, when it is
// held, and what a refusal does to it.
import type { TrustedCode } from "../ipc/commands";
import type { TrustedAttempt, TrustedDevice, TrustedWindowView } from "../ipc/types";

export const TRUSTED_NOTICE_MS = 15_000;

export type TrustedQuestion =
  | { kind: "mode"; on: boolean; token: string | null; spent: boolean }
  | { kind: "remove"; userId: number; user: string; device: TrustedDevice }
  | { kind: "confirm"; userId: number; user: string; device: TrustedDevice; token: string | null; spent: boolean }
  | { kind: "person"; userId: number; user: string; count: number; party: string | null }
  | { kind: "attempts"; userId: number; user: string }
  | {
      kind: "allow";
      userId: number;
      user: string;
      attempt: TrustedAttempt;
      keyId: string;
      keyShort: string;
      owner: boolean;
      token: string | null;
      spent: boolean;
      recognized: boolean;
      waits: TrustedWindowView | null;
    }
  | { kind: "restore"; token: string | null; spent: boolean }
  | { kind: "reset" }
  | { kind: "party"; partyId: string; party: string };

export type NoteKind = "tainted" | "gone" | "other_person" | "failed";
export interface AttemptNote {
  userId: number;
  keyId: string;
  device: { kind?: string | null; platform?: string | null };
  kind: NoteKind;
  code?: TrustedCode;
}

export function trustedRefusalText(code: TrustedCode | null | undefined): string | null {
  switch (code) {
    case "session":
      return "app.trustedBusySession";
    case "full":
      return "app.trustedFull";
    case "slow":
      return "app.trustedSaveSlow";
    case "write_failed":
    case "busy":
    case "refused":
    case "owner":
    case "second_step":
    case "role":
      return "app.trustedSaveFailed";
    case "no_owner_device":
      return "app.trustedOnOwnerMissing";
    default:
      return null;
  }
}

export interface RefusalEffect {
  close: boolean;
  spend: boolean;
  untick: boolean;
  line: TrustedCode | null;
  slow: boolean;
}

export function refusalEffect(code: TrustedCode, question: TrustedQuestion | null): RefusalEffect {
  const none = { close: false, spend: false, untick: false, line: null, slow: false };
  switch (code) {
    case "session":
      return {
        ...none,
        spend: question !== null && ["mode", "confirm", "allow", "restore"].includes(question.kind),
        line: "session",
      };
    case "second_step":
    case "role":
      return { ...none, untick: question?.kind === "allow" };
    case "slow":
      return { ...none, close: true, slow: true };
    case "damaged":
    case "newer_version":
    case "not_found":
      return { ...none, close: true };
    default:
      return { ...none, line: code };
  }
}

export const carriesToken = (q: TrustedQuestion) =>
  (q.kind === "mode" && q.on) || q.kind === "confirm" || q.kind === "allow" || q.kind === "restore";

// Why a question that carries a token cannot be sent now, or null.
export function tokenHold(q: TrustedQuestion, view: TrustedWindowView | null): string | null {
  if (!carriesToken(q)) return null;
  const token = (q as { token: string | null }).token;
  if (token === null) return "no token (a session was on when it opened)";
  if ((q as { spent: boolean }).spent) return "spent (ask again)";
  if (!view) return "no trusted view";
  if (view.clean && view.token !== token) return "a session went on since it opened";
  if (!view.clean) return "a session is on";
  return null;
}

export const personOf = (view: TrustedWindowView | null, id: number) =>
  (view?.people ?? []).find((p) => p.telegram_user_id === id);

export function secondStepNeeded(q: Extract<TrustedQuestion, { kind: "allow" }>, view: TrustedWindowView | null) {
  return q.waits !== null || personOf(view, q.userId)?.needs_second_step === true;
}

// The mode question turning on is gated while the owner has no usable device.
export const ownerBlocked = (view: TrustedWindowView | null) =>
  view !== null && !view.trusted_mode && (view.owner_device === "needs_device" || view.owner_device === "needs_confirm");

export function questionGated(q: TrustedQuestion, view: TrustedWindowView | null): boolean {
  if (q.kind === "mode" && q.on) return ownerBlocked(view);
  if (q.kind === "allow") return secondStepNeeded(q, view) && !q.recognized;
  return false;
}

export type QuestionCommand =
  | { held: string }
  | { command: string; args: Record<string, unknown>; what: string };

export function questionCommand(q: TrustedQuestion, view: TrustedWindowView | null): QuestionCommand {
  const hold = tokenHold(q, view);
  switch (q.kind) {
    case "mode":
      if (!q.on) return { command: "set_trusted_mode", args: { enabled: false, token: null }, what: "set_trusted_mode off" };
      if (hold) return { held: hold };
      return { command: "set_trusted_mode", args: { enabled: true, token: q.token }, what: "set_trusted_mode on" };
    case "remove":
      return {
        command: "remove_trusted_device",
        args: { keyId: q.device.key_id },
        what: `remove_trusted_device #${q.userId} key ${q.device.key_short ?? q.device.key_id.slice(0, 8)}`,
      };
    case "confirm":
      if (hold) return { held: hold };
      return {
        command: "confirm_trusted_device",
        args: { keyId: q.device.key_id, token: q.token },
        what: `confirm_trusted_device #${q.userId} key ${q.device.key_short ?? q.device.key_id.slice(0, 8)}`,
      };
    case "person":
    case "attempts":
      return { command: "remove_person", args: { telegramUserId: q.userId }, what: `remove_person #${q.userId}` };
    case "allow": {
      if (q.waits !== null && q.waits === view) return { held: "waits for the list to be read again" };
      const second = secondStepNeeded(q, view);
      if (second && !q.recognized) return { held: "the second step needs the box ticked" };
      if (hold) return { held: hold };
      return {
        command: "attempt_allow",
        args: { telegramUserId: q.userId, keyId: q.keyId, token: q.token, secondStep: second && q.recognized, role: q.owner ? "owner" : "guest" },
        what: `attempt_allow #${q.userId} key ${q.keyShort}`,
      };
    }
    case "restore":
      if (hold) return { held: hold };
      return { command: "repair_trusted", args: { action: "restore", token: q.token }, what: "repair_trusted(restore)" };
    case "reset":
      return { command: "repair_trusted", args: { action: "reset", token: null }, what: "repair_trusted(reset)" };
    case "party":
      return { command: "leave_party", args: { partyId: q.partyId }, what: `leave_party ${q.partyId}` };
  }
}

// What an Allow's refusal leaves on the attempt: quiet (nothing), a note
// kind, or untaken (the common refusal effect applies).
export function attemptOutcome(code: TrustedCode): "quiet" | "untaken" | NoteKind {
  switch (code) {
    case "added":
    case "full":
      return "quiet";
    case "damaged":
    case "newer_version":
    case "slow":
      return "untaken";
    case "tainted":
    case "session":
      return "tainted";
    case "expired":
    case "not_found":
      return "gone";
    case "key_other_person":
      return "other_person";
    default:
      return "failed";
  }
}

// The devices added through this one, breadth first over every person.
export function dependentChain(view: TrustedWindowView | null, keyId: string): { count: number; live: boolean } {
  const devices = (view?.people ?? []).flatMap((p) => p.devices ?? []);
  const reached = new Set([keyId]);
  const queue = [keyId];
  let live = false;
  while (queue.length > 0) {
    const at = queue.shift()!;
    for (const d of devices) {
      if (d.by_key_id === at && !reached.has(d.key_id)) {
        reached.add(d.key_id);
        queue.push(d.key_id);
        if (d.in_session) live = true;
      }
    }
  }
  return { count: reached.size - 1, live };
}
