// The trusted-devices controller: each press becomes a question (a
// confirmation dialog) or a one-press action; commands are sent one at a
// time and their refusals become lines, notes and notices.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { errorText, invokeCommand, repairTrusted, trustedRefusal, type TrustedCode } from "../ipc/commands";
import type { TrustedAttempt, TrustedDevice, TrustedWindowView } from "../ipc/types";
import {
  attemptOutcome,
  carriesToken,
  personOf,
  questionCommand,
  refusalEffect,
  tokenHold,
  TRUSTED_NOTICE_MS,
  type AttemptNote,
  type NoteKind,
  type QuestionCommand,
  type TrustedQuestion,
} from "./trustedLogic";
import { keyShortOf } from "./devices";

export interface PeopleFacts {
  names: Map<number, string>;
  bound: Set<number>;
  unbinds: Set<number>;
  owners: Set<number>;
}

export type RepairAction = "reopen" | "restore" | "reset";

export interface TrustedController {
  view: TrustedWindowView | null;
  facts: PeopleFacts;
  locked: boolean;
  question: TrustedQuestion | null;
  sending: boolean;
  failure: TrustedCode | null;
  askMode: (on: boolean) => void;
  askRemove: (userId: number, device: TrustedDevice) => void;
  askConfirm: (userId: number, device: TrustedDevice) => void;
  askRemovePerson: (userId: number) => void;
  askRemoveAttempts: (userId: number) => void;
  askLeaveParty: (partyId: string, party: string) => void;
  askRestore: () => void;
  askReset: () => void;
  pressAllow: (userId: number, attempt: TrustedAttempt) => void;
  pressHide: (userId: number, attempt: TrustedAttempt) => void;
  pressRepair: (action: RepairAction) => void;
  repair: (action: RepairAction) => void;
  repairing: boolean;
  repairFailure: TrustedCode | null;
  attemptNotes: AttemptNote[];
  busy: boolean;
  full: boolean;
  notice: string | null;
  act: () => void;
  cancel: () => void;
  tick: (recognized: boolean) => void;
  dialog: ReactNode;
}

const clean = (view: TrustedWindowView | null) => (view?.clean && typeof view.token === "string" ? view.token : null);

export function useTrustedQuestions(
  view: TrustedWindowView | null,
  facts: PeopleFacts,
  changed: () => void,
  renderDialog?: (c: TrustedController) => ReactNode,
): TrustedController {
  const [question, setQuestionState] = useState<TrustedQuestion | null>(null);
  const [sending, setSending] = useState(false);
  const [failure, setFailure] = useState<TrustedCode | null>(null);
  const [repairing, setRepairing] = useState(false);
  const [repairFailure, setRepairFailure] = useState<TrustedCode | null>(null);
  const [notes, setNotes] = useState<AttemptNote[]>([]);
  const [slow, setSlow] = useState<string | null>(null);
  const [askAgain, setAskAgain] = useState(false);
  const backToReview = useRef(false);
  const questionRef = useRef<TrustedQuestion | null>(null);
  const viewRef = useRef(view);
  viewRef.current = view;
  const sendingRef = useRef(false);
  const repairingRef = useRef(false);
  const alive = useRef(true);
  const changedRef = useRef(changed);
  changedRef.current = changed;
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  const setQuestion = (q: TrustedQuestion | null) => {
    questionRef.current = q;
    setQuestionState(q);
  };

  const locked = view !== null && view.clean !== true;
  const lockedRef = useRef(locked);
  lockedRef.current = locked;
  const lastLock = useRef<boolean | null>(null);
  useEffect(() => {
    if (lastLock.current !== null && lastLock.current !== locked)
      console.debug(`[access] trusted-device controls ${locked ? "locked: a session counts against changes" : "unlocked"}`);
    lastLock.current = locked;
  }, [locked]);

  const keepOtherPerson = () => setNotes((list) => list.filter((n) => n.kind === "other_person"));
  const addNote = (note: AttemptNote) => setNotes((list) => [...list.filter((n) => n.keyId !== note.keyId), note]);
  const nameOf = (id: number) => facts.names.get(id) ?? `#${id}`;

  const open = (q: TrustedQuestion) => {
    if (lockedRef.current) return;
    const now = questionRef.current;
    if (now?.kind === "mode" && now.on && q.kind !== "mode") backToReview.current = true;
    keepOtherPerson();
    setFailure(null);
    setAskAgain(false);
    setQuestion(q);
  };

  const close = (why: string) => {
    if (questionRef.current) console.debug(`[access] question ${questionRef.current.kind} closed: ${why}`);
    setQuestion(null);
  };

  const send = (
    command: Extract<QuestionCommand, { command: string }>,
    options: { keep?: boolean; handler?: (code: TrustedCode) => boolean } = {},
  ) => {
    if (sendingRef.current) return;
    sendingRef.current = true;
    setSending(true);
    setFailure(null);
    const snapshot = JSON.stringify(viewRef.current);
    console.info(`[access] ${command.what}: sending`);
    invokeCommand(command.command, command.args)
      .then((answer) => {
        console.info(`[access] ${command.what}: done${typeof answer === "number" ? `, ${answer} counted` : ""}`);
        if (alive.current && !options.keep) close("done");
      })
      .catch((error) => {
        const code = trustedRefusal(error);
        console.warn(`[ipc] ${command.what} failed: ${code}${code === "refused" ? ` (${errorText(error)})` : ""}`);
        if (!alive.current || options.handler?.(code)) return;
        const q = questionRef.current;
        const effect = refusalEffect(code, q);
        if (effect.slow) setSlow(snapshot);
        if (!q) return;
        if (effect.close) close(`refused ${code}`);
        else {
          if (effect.spend && carriesToken(q)) setQuestion({ ...(q as Extract<TrustedQuestion, { spent: boolean }>), spent: true });
          if (effect.untick && q.kind === "allow") setQuestion({ ...q, recognized: false });
          setFailure(effect.line);
        }
      })
      .finally(() => {
        sendingRef.current = false;
        if (!alive.current) return;
        setSending(false);
        changedRef.current();
      });
  };

  const allowQuestion = (userId: number, attempt: TrustedAttempt, waits: TrustedWindowView | null): TrustedQuestion => ({
    kind: "allow",
    userId,
    user: nameOf(userId),
    attempt,
    keyId: attempt.key_id ?? "",
    keyShort: keyShortOf(attempt) ?? "",
    owner: personOf(viewRef.current, userId)?.role === "owner",
    token: clean(viewRef.current),
    spent: false,
    recognized: false,
    waits,
  });

  const pressAllow = (userId: number, attempt: TrustedAttempt) => {
    if (lockedRef.current || sendingRef.current || !attempt.key_id) return;
    const q = allowQuestion(userId, attempt, null);
    console.debug(`[access] Allow on ${keyShortOf(attempt)} (${attempt.kind ?? "?"}) for #${userId}`);
    if (personOf(viewRef.current, userId)?.needs_second_step) {
      open(q);
      return;
    }
    keepOtherPerson();
    const command = questionCommand(q, viewRef.current);
    if ("held" in command) {
      console.debug(`[access] attempt_allow #${userId} held: ${command.held}`);
      return;
    }
    send(command, {
      keep: true,
      handler: (code) => {
        if (code === "second_step" || code === "role") {
          setFailure(null);
          setQuestion(allowQuestion(userId, attempt, viewRef.current));
          return true;
        }
        const outcome = attemptOutcome(code);
        if (outcome === "untaken") return false;
        if (outcome !== "quiet") addNote({ userId, keyId: attempt.key_id!, device: attempt, kind: outcome, code });
        return true;
      },
    });
  };

  const pressHide = (userId: number, attempt: TrustedAttempt) => {
    const token = clean(viewRef.current);
    if (lockedRef.current || sendingRef.current || !attempt.key_id || token === null) return;
    keepOtherPerson();
    const keyId = attempt.key_id;
    send(
      {
        command: "attempt_hide",
        args: { telegramUserId: userId, keyId, token },
        what: `attempt_hide #${userId} key ${keyShortOf(attempt)}`,
      },
      {
        keep: true,
        handler: (code) => {
          if (code === "not_found" || code === "damaged" || code === "newer_version") return false;
          addNote({ userId, keyId, device: attempt, kind: "failed", code });
          return true;
        },
      },
    );
  };

  const act = () => {
    const q = questionRef.current;
    if (!q || sendingRef.current || lockedRef.current) return;
    const command = questionCommand(q, viewRef.current);
    if ("held" in command) {
      console.debug(`[access] ${q.kind} held: ${command.held}`);
      return;
    }
    if (q.kind !== "allow") {
      send(command);
      return;
    }
    send(command, {
      handler: (code) => {
        const outcome = attemptOutcome(code);
        if (outcome === "failed" || outcome === "untaken") return false;
        close(`refused ${code}`);
        setFailure(null);
        if (outcome !== "quiet") addNote({ userId: q.userId, keyId: q.keyId, device: q.attempt, kind: outcome as NoteKind, code });
        return true;
      },
    });
  };

  const repair = useCallback((action: RepairAction) => {
    if (repairingRef.current || lockedRef.current) return;
    repairingRef.current = true;
    setRepairing(true);
    setRepairFailure(null);
    console.info(`[access] repair_trusted(${action}): sending`);
    repairTrusted(action, null)
      .then(() => console.info(`[access] repair_trusted(${action}): done`))
      .catch((error) => {
        const code = trustedRefusal(error);
        console.warn(`[ipc] repair_trusted(${action}) failed: ${code}${code === "refused" ? ` (${errorText(error)})` : ""}`);
        if (alive.current) setRepairFailure(code);
      })
      .finally(() => {
        repairingRef.current = false;
        if (!alive.current) return;
        setRepairing(false);
        changedRef.current();
      });
  }, []);

  // Upkeep: the open question against the newest view.
  useEffect(() => {
    if (sending) return;
    const q = question;
    if (q?.kind === "allow") {
      const person = personOf(view, q.userId);
      if (!(person?.attempts ?? []).some((a) => a.key_id === q.keyId)) return close("its attempt left the list");
      const owner = person?.role === "owner";
      if (q.waits !== null && q.waits !== view) {
        console.debug(`[access] allow question shown anew as ${owner ? "owner" : "guest"}`);
        return setQuestion({ ...q, waits: null, owner, recognized: false });
      }
      if (owner !== q.owner) {
        console.debug(`[access] allow question shown anew as ${owner ? "owner" : "guest"}`);
        return setQuestion({ ...q, owner, recognized: false });
      }
    }
    if (q?.kind === "remove" || q?.kind === "confirm") {
      const device = (view?.people ?? []).flatMap((p) => p.devices ?? []).find((d) => d.key_id === q.device.key_id);
      if (!device) return close("its device left the list");
      if (q.kind === "confirm" && !device.unconfirmed) return close("the device was confirmed meanwhile");
    }
    if (q?.kind === "party" && view && !(view.parties ?? []).some((p) => p.party_id === q.partyId))
      return close("its party left the list");
    if (!q && backToReview.current) {
      backToReview.current = false;
      if (view && view.state !== "damaged") {
        const token = askAgain ? null : clean(view);
        console.debug(`[access] back to the review ${token ? "with" : "without"} a token`);
        return setQuestion({ kind: "mode", on: true, token, spent: false });
      }
    }
    if (q && view?.clean && carriesToken(q) && tokenHold(q, view) !== null) {
      close("its window went stale");
      setFailure(null);
      setAskAgain(true);
    }
    setNotes((list) => {
      const kept = list.filter(
        (n) => n.kind !== "other_person" || (personOf(view, n.userId)?.attempts ?? []).some((a) => a.key_id === n.keyId),
      );
      return kept.length === list.length ? list : kept;
    });
  }, [view, question, sending]);

  useEffect(() => {
    if (!askAgain) return;
    const timer = setTimeout(() => setAskAgain(false), TRUSTED_NOTICE_MS);
    return () => clearTimeout(timer);
  }, [askAgain]);
  useEffect(() => {
    if (slow === null) return;
    if (JSON.stringify(view) !== slow) {
      console.debug("[access] the slow write landed");
      setSlow(null);
      return;
    }
    const timer = setTimeout(() => setSlow(null), TRUSTED_NOTICE_MS);
    return () => clearTimeout(timer);
  }, [slow, view]);

  const personCount = (userId: number) =>
    view && view.state !== "damaged" ? (personOf(view, userId)?.devices ?? []).length : 0;
  const personParty = (userId: number) => {
    for (const d of personOf(view, userId)?.devices ?? []) {
      const party = (view?.parties ?? []).find((p) => p.party_id === d.party_id);
      if (party) return party.party ?? "";
    }
    return null;
  };

  const controller: TrustedController = {
    view,
    facts,
    locked,
    question,
    sending,
    failure,
    askMode: (on) => open({ kind: "mode", on, token: on ? clean(view) : null, spent: false }),
    askRemove: (userId, device) => open({ kind: "remove", userId, user: nameOf(userId), device }),
    askConfirm: (userId, device) => open({ kind: "confirm", userId, user: nameOf(userId), device, token: clean(view), spent: false }),
    askRemovePerson: (userId) =>
      open({ kind: "person", userId, user: nameOf(userId), count: personCount(userId), party: personParty(userId) }),
    askRemoveAttempts: (userId) => open({ kind: "attempts", userId, user: nameOf(userId) }),
    askLeaveParty: (partyId, party) => open({ kind: "party", partyId, party }),
    askRestore: () => open({ kind: "restore", token: clean(view), spent: false }),
    askReset: () => open({ kind: "reset" }),
    pressAllow,
    pressHide,
    pressRepair: (action) => (action === "reopen" ? repair(action) : action === "restore" ? controllerAsk("restore") : controllerAsk("reset")),
    repair,
    repairing,
    repairFailure,
    attemptNotes: notes,
    busy: sending,
    full: view?.full === true,
    notice: slow !== null ? "app.trustedSaveSlow" : askAgain ? "app.trustedBusySession" : null,
    act,
    cancel: () => {
      if (sendingRef.current) return;
      close("cancelled");
      setFailure(null);
    },
    tick: (recognized) => {
      const q = questionRef.current;
      if (sendingRef.current || q?.kind !== "allow") return;
      console.debug(`[access] "This is my device" ${recognized ? "ticked" : "unticked"}`);
      setQuestion({ ...q, recognized });
    },
    dialog: null,
  };
  function controllerAsk(kind: "restore" | "reset") {
    if (kind === "restore") controller.askRestore();
    else controller.askReset();
  }
  controller.dialog = question && renderDialog ? renderDialog(controller) : null;
  return controller;
}
