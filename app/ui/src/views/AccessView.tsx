// Access: who can reach this PC. The trusted-devices panel, the people, one
// card per party with its people, and Start pairing at the bottom.
import { useEffect, useMemo, useRef, useState } from "react";
import { ChevronDown, ChevronRight, Clock, Crown, Link, Unlink, Users, X } from "lucide-react";
import { useI18n } from "../i18n/provider";
import { countKey } from "../i18n/translate";
import { cancelOwnerRequest, errorText, makeOwner } from "../ipc/commands";
import type { Binding, HeldPairView, SessionView, TrustedWindowView } from "../ipc/types";
import { Button, NameLine, SameWidthLabel } from "../ui/primitives";
import { cn } from "../ui/cn";
import { formatClock, SEPARATOR, splitAroundName, useCountdown } from "../ui/helpers";
import {
  alsoInText,
  buildAccessRows,
  buildPartyCards,
  fallbackName,
  OWNER_REQUEST_SETTLE_MS,
  partyStaysText,
  requestInFlight,
  requestOutcomeText,
  rowParties,
  type AccessRow,
  type PartyCardInfo,
} from "./accessRows";
import { AttemptList, DeviceList, RemoveAllDevicesButton } from "./DeviceLists";
import { QuestionDialog, TrustedPanel } from "./TrustedPanel";
import { useTrustedQuestions, type TrustedController } from "./useTrustedQuestions";
import { UnpairConfirm } from "./UnpairConfirm";

export interface AccessViewProps {
  sessions: SessionView[];
  bindings: Binding[];
  heldPair: HeldPairView | null;
  ownerRequestBusy: boolean;
  trusted: TrustedWindowView | null;
  onTrustedChanged: () => void;
  onChanged: () => void;
  onShowCode: () => void;
}

interface Placed {
  key: string;
  row: AccessRow;
  partyRow: boolean;
  tag: string | null;
  also: string | null;
  stays: string | null;
}

export function AccessView({
  sessions,
  bindings,
  heldPair,
  ownerRequestBusy,
  trusted,
  onTrustedChanged,
  onChanged,
  onShowCode,
}: AccessViewProps) {
  const { t } = useI18n();
  const rows = useMemo(() => buildAccessRows(sessions, bindings, heldPair, trusted), [sessions, bindings, heldPair, trusted]);
  const cards = useMemo(() => buildPartyCards(bindings, trusted), [bindings, trusted]);
  const [openRow, setOpenRow] = useState<string | null>(null);
  const [confirmRow, setConfirmRow] = useState<string | null>(null);
  const [openCards, setOpenCards] = useState<Set<string>>(new Set());
  const mainList = useRef<HTMLDivElement>(null);

  const mainRows: Placed[] = [];
  const partyRows = new Map<string, Placed[]>();
  for (const row of rows) {
    const under = rowParties(row, cards);
    if (under.length === 0) {
      mainRows.push({
        key: `list:${row.id}`,
        row,
        partyRow: false,
        tag: null,
        also: alsoInText(t, row.id, cards),
        stays: partyStaysText(t, cards.map((c) => c.party), row.binding?.parties ?? [], row.name),
      });
      continue;
    }
    for (const card of under) {
      const list = partyRows.get(card.party.party_id) ?? [];
      list.push({
        key: `${card.party.party_id}:${row.id}`,
        row,
        partyRow: true,
        tag: card.party.leader?.telegram_user_id === row.id ? t("app.partyLeaderTag") : null,
        also: alsoInText(t, row.id, cards.filter((c) => c !== card)),
        stays: null,
      });
      partyRows.set(card.party.party_id, list);
    }
  }

  const unbinds = new Set(mainRows.filter((p) => p.row.bound && !requestInFlight(p.row.request)).map((p) => p.row.id));
  const facts = {
    names: new Map(rows.map((r) => [r.id, r.name])),
    bound: new Set(rows.filter((r) => r.bound).map((r) => r.id)),
    unbinds,
    owners: new Set(rows.filter((r) => r.bound && r.role === "owner").map((r) => r.id)),
  };
  const controller = useTrustedQuestions(trusted, facts, () => {
    onTrustedChanged();
    onChanged();
  }, (c) => <QuestionDialog controller={c} onShowCode={onShowCode} />);

  // Debug lines: the session dots and each row's request as they change.
  const dots = rows.map((r) => `#${r.id} ${r.watch ?? "none"}`).join(", ");
  const lastDots = useRef("");
  useEffect(() => {
    if (dots !== lastDots.current) console.debug(`[access] session dots: ${dots || "no rows"}`);
    lastDots.current = dots;
  }, [dots]);
  const requests = rows
    .filter((r) => r.request)
    .map((r) => `#${r.id} ${r.request!.kind ?? "?"} ${r.request!.stage ?? "?"}${r.request!.outcome ? ` ${r.request!.outcome}` : ""}`)
    .join(", ");
  const lastRequests = useRef("");
  useEffect(() => {
    if (requests !== lastRequests.current) console.debug(`[access] owner requests: ${requests || "none"}`);
    lastRequests.current = requests;
  }, [requests]);

  const toggleRow = (key: string, row: AccessRow) => {
    setConfirmRow(null);
    setOpenRow((now) => {
      if (now === key) return null;
      const devices = row.devices ?? [];
      console.debug(
        `[access] row #${row.id} opened: ${devices.length} device(s), ${devices.filter((d) => d.unconfirmed).length} unconfirmed, ${row.attempts.length} attempt(s), mode ${trusted?.trusted_mode ? "on" : "off"}`,
      );
      return key;
    });
  };
  const mode = trusted?.trusted_mode === true;
  const common = {
    mode,
    locked: controller.locked,
    controller,
    ownerRequestBusy,
    openRow,
    confirmRow,
    onToggle: toggleRow,
    onConfirm: (key: string | null) => setConfirmRow(key),
    onChanged,
    onShowCode,
    mainList,
    parties: trusted?.parties ?? [],
  };
  return (
    <div className="access">
      {trusted && <TrustedPanel controller={controller} />}
      {mainRows.length > 0 && (
        <div ref={mainList} tabIndex={-1} aria-label={t("app.access")} role="list" className="card access-list">
          {mainRows.map((p) => (
            <PersonRow key={p.key} placed={p} {...common} />
          ))}
        </div>
      )}
      {cards.map((card) => (
        <PartyCard
          key={card.party.party_id}
          card={card}
          single={cards.length === 1}
          open={openCards.has(card.party.party_id)}
          onToggle={() =>
            setOpenCards((set) => {
              const next = new Set(set);
              if (next.has(card.party.party_id)) next.delete(card.party.party_id);
              else next.add(card.party.party_id);
              console.debug(
                `[access] party ${card.party.party_id} ${next.has(card.party.party_id) ? "opened" : "closed"}: ${card.guests.length} guest(s), ${card.entered} entered`,
              );
              return next;
            })
          }
          rows={partyRows.get(card.party.party_id) ?? []}
          common={common}
        />
      ))}
      <div className="access-bottom">
        <Button size="block" onClick={onShowCode}>
          <Link size={16} aria-hidden="true" />
          {t("app.showCode")}
        </Button>
      </div>
      {controller.dialog}
    </div>
  );
}

interface Common {
  mode: boolean;
  locked: boolean;
  controller: TrustedController;
  ownerRequestBusy: boolean;
  openRow: string | null;
  confirmRow: string | null;
  onToggle: (key: string, row: AccessRow) => void;
  onConfirm: (key: string | null) => void;
  onChanged: () => void;
  onShowCode: () => void;
  mainList: React.RefObject<HTMLDivElement>;
  parties: { party_id: string; party?: string | null }[];
}

function SessionDot({ watch }: { watch: AccessRow["watch"] }) {
  const { t } = useI18n();
  if (watch === "live") return <span className="dot dot-live" role="img" aria-label={t("app.watching")} title={t("app.watching")} />;
  if (watch === "connecting")
    return <span className="dot dot-ring" role="img" aria-label={t("app.sessionConnecting")} title={t("app.sessionConnecting")} />;
  return <span className="dot" aria-hidden="true" />;
}

function OwnerRequestLine({ request }: { request: NonNullable<AccessRow["request"]> }) {
  const { t } = useI18n();
  const left = useCountdown(typeof request.expires_at === "number" ? request.expires_at : null);
  if (request.stage === "ended") {
    const outcome = requestOutcomeText(request);
    if (!outcome) return null;
    return (
      <p role="status" className={cn("ellipsis text-small", outcome.error ? "text-danger" : "text-muted")}>
        {t(outcome.key)}
      </p>
    );
  }
  if (!requestInFlight(request)) return null;
  return (
    <p role="status" className="ellipsis text-small text-muted">
      {t("app.ownerRequestPending")}
      {typeof request.expires_at === "number" && (
        <>
          {SEPARATOR}
          <span role="timer">{formatClock(left)}</span>
        </>
      )}
    </p>
  );
}

function DeviceSummary({ row, also, mode }: { row: AccessRow; also: string | null; mode: boolean }) {
  const { t, locale } = useI18n();
  const count = (row.devices ?? []).filter((d) => !d.unconfirmed).length;
  if (count > 0)
    return (
      <p className={cn("text-faint text-small", also ? "" : "ellipsis")}>
        {t(countKey(locale, count, "app.trustedCount"), { count })}
        {also && `${SEPARATOR}${also}`}
      </p>
    );
  return (
    <p className="text-small">
      <span className={mode ? "text-attention" : "text-faint"}>{t(mode ? "app.trustedNeeded" : "app.trustedNoneYet")}</span>
      {also && <span className="text-faint">{`${SEPARATOR}${also}`}</span>}
    </p>
  );
}

function PersonHeader({ placed, mode }: { placed: Placed; mode: boolean }) {
  const { t } = useI18n();
  const { row, tag, also, partyRow } = placed;
  const second = [row.handle, tag].filter(Boolean).join(SEPARATOR);
  const devices = row.devices ?? [];
  let third = null;
  if (row.noAccess && !row.bound)
    third = (
      <p className="text-muted text-small">
        {t(row.attempts.length > 0 && devices.length === 0 ? "app.trustedOnAttempts" : "app.trustedNoAccess")}
      </p>
    );
  else if (partyRow && devices.length === 0) third = also ? <p className="text-faint text-small">{also}</p> : null;
  else if (row.devices !== null) third = <DeviceSummary row={row} also={also} mode={mode} />;
  return (
    <span className="person-header">
      <SessionDot watch={row.watch} />
      <span className="flex-1">
        <span className="person-name-line">
          <span className="ellipsis flex-1 text-ink" title={row.name}>
            {row.name}
          </span>
          {row.role === "owner" && <span className="text-muted">{t("role.owner")}</span>}
        </span>
        {second && <span className="ellipsis text-hint block">{second}</span>}
        {row.request && <OwnerRequestLine request={row.request} />}
        {third}
      </span>
    </span>
  );
}

function PersonRow({ placed, ...c }: { placed: Placed } & Common) {
  const { row, key, partyRow } = placed;
  const head = useRef<HTMLButtonElement>(null);
  const inFlight = requestInFlight(row.request);
  const devices = row.devices ?? [];
  const bareParty = partyRow && devices.length === 0 && row.attempts.length === 0;
  const opens = (row.bound && !bareParty) || row.noAccess || (row.held && inFlight);
  const open = opens && c.openRow === key;
  const confirming = open && c.confirmRow === key;
  const header = <PersonHeader placed={placed} mode={c.mode} />;
  if (!opens)
    return (
      <div role="listitem" className="row row-person">
        {header}
      </div>
    );
  const focusHead = () => requestAnimationFrame(() => head.current?.focus());
  const closeConfirm = () => {
    c.onConfirm(null);
    focusHead();
  };
  const held = c.ownerRequestBusy && !inFlight;
  const showDevices = !confirming && row.devices !== null && (row.bound || devices.length > 0) && !bareParty;
  let actions = null;
  if (partyRow || (row.noAccess && !row.bound)) {
    if (!(row.attempts.length > 0 && devices.length === 0))
      actions = <RemoveAllDevicesButton locked={c.locked} onPress={() => c.controller.askRemovePerson(row.id)} />;
  } else if (confirming)
    actions = (
      <UnpairConfirm
        telegramUserId={row.id}
        owner={row.role === "owner"}
        held={row.role === "owner" && held}
        stays={placed.stays}
        onCancel={closeConfirm}
        onRevoked={() => {
          c.onConfirm(null);
          c.mainList.current?.focus();
          c.onChanged();
        }}
      />
    );
  else if (!inFlight && !row.held)
    actions = (
      <PersonActions
        row={row}
        held={held}
        onUnpair={() => c.onConfirm(key)}
        onSent={() => (row.held ? c.mainList.current?.focus() : head.current?.focus())}
        onChanged={c.onChanged}
      />
    );
  else
    actions = (
      <CancelRequestButton
        request={row.request}
        onSent={() => (row.held ? c.mainList.current?.focus() : head.current?.focus())}
        onChanged={c.onChanged}
      />
    );
  return (
    <div
      role="listitem"
      className={cn("person-row", open && "row-open")}
      onKeyDown={(event) => {
        if (confirming && event.key === "Escape") {
          event.stopPropagation();
          closeConfirm();
        }
      }}
    >
      <button ref={head} type="button" className="row row-person row-button" aria-expanded={open} onClick={() => c.onToggle(key, row)}>
        {header}
      </button>
      {open && (
        <div className="row-body">
          {showDevices && (
            <DeviceList
              devices={devices}
              mode={c.mode}
              locked={c.locked}
              parties={c.parties as never}
              onRemove={(d) => c.controller.askRemove(row.id, d)}
              onConfirm={(d) => c.controller.askConfirm(row.id, d)}
              onAddDevice={c.onShowCode}
            />
          )}
          {!confirming && (
            <AttemptList
              userId={row.id}
              attempts={row.attempts}
              notes={c.controller.attemptNotes}
              locked={c.locked}
              busy={c.controller.busy}
              full={c.controller.full}
              removable={row.attempts.length > 0 && devices.length === 0 && row.role !== "owner" && !row.keysOwner}
              onAllow={(a) => c.controller.pressAllow(row.id, a)}
              onHide={(a) => c.controller.pressHide(row.id, a)}
              onRemoveAttempts={() => c.controller.askRemoveAttempts(row.id)}
            />
          )}
          {actions}
        </div>
      )}
    </div>
  );
}

// A flag set on a press that comes back by itself once the status showed
// nothing within the settle time, or at once when `clearWhen` turns true.
function useSettlingFlag(clearWhen: boolean, watch: unknown): [boolean, (on: boolean) => void] {
  const [sent, setSent] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);
  useEffect(() => {
    if (!sent) return;
    if (clearWhen) {
      clearTimeout(timer.current);
      setSent(false);
      return;
    }
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setSent(false), OWNER_REQUEST_SETTLE_MS);
  }, [sent, clearWhen, watch]);
  return [sent, setSent];
}

function PersonActions({
  row,
  held,
  onUnpair,
  onSent,
  onChanged,
}: {
  row: AccessRow;
  held: boolean;
  onUnpair: () => void;
  onSent: () => void;
  onChanged: () => void;
}) {
  const { t } = useI18n();
  const guest = row.role !== "owner";
  const [sent, setSent] = useSettlingFlag(held, held);
  const transfer = () => {
    if (sent || held) return;
    setSent(true);
    console.info(`[access] Transfer ownership pressed for #${row.id}`);
    makeOwner(row.id).then(
      () => {
        onSent();
        onChanged();
      },
      (error) => {
        console.warn(`[ipc] make_owner #${row.id} failed: ${errorText(error)}`);
        setSent(false);
      },
    );
  };
  return (
    <div className="button-pair">
      {guest && (
        <Button busy={sent || held} onClick={transfer}>
          <Crown size={16} aria-hidden="true" />
          <SameWidthLabel shown={t("app.makeOwner")} other={t("app.revokeAccess")} />
        </Button>
      )}
      <Button variant="danger" busy={!guest && held} onClick={onUnpair}>
        <Unlink size={16} aria-hidden="true" />
        <SameWidthLabel shown={t("app.revokeAccess")} other={guest ? t("app.makeOwner") : ""} />
      </Button>
    </div>
  );
}

function CancelRequestButton({
  request,
  onSent,
  onChanged,
}: {
  request: AccessRow["request"];
  onSent: () => void;
  onChanged: () => void;
}) {
  const { t } = useI18n();
  const stage = request?.stage;
  const pressable = stage === "pending" || stage === "rechecking";
  const [sent, setSent] = useSettlingFlag(!pressable, stage);
  const press = () => {
    if (!pressable || sent) return;
    setSent(true);
    console.info(`[access] Cancel request pressed (${request?.kind ?? "?"})`);
    cancelOwnerRequest().then(
      () => {
        onSent();
        onChanged();
      },
      (error) => {
        console.warn(`[ipc] cancel_owner_request failed: ${errorText(error)}`);
        setSent(false);
      },
    );
  };
  return (
    <Button busy={!pressable || sent} onClick={press}>
      {t("app.ownerRequestCancel")}
    </Button>
  );
}

function PartyCard({
  card,
  single,
  open,
  onToggle,
  rows,
  common,
}: {
  card: PartyCardInfo;
  single: boolean;
  open: boolean;
  onToggle: () => void;
  rows: Placed[];
  common: Common;
}) {
  const { t, locale } = useI18n();
  const name = card.party.party ?? "";
  const title = t("app.partyTitle", { party: name });
  const leaderRecord = card.party.leader;
  const leader = leaderRecord ? fallbackName(leaderRecord) : "";
  const guests =
    card.guests.length === 0
      ? t("app.partyGuestsNone")
      : t(countKey(locale, card.guests.length, "app.partyGuests"), { count: card.guests.length });
  const id = `party-${card.party.party_id}`;
  const cleanView = common.controller.view?.clean === true;
  const leave = single
    ? { before: t("app.partyLeave"), name: null, after: "" }
    : splitAroundName(t, "app.partyLeaveNamed", "party", name);
  return (
    <section className="card party-card" aria-labelledby={id}>
      <button type="button" className="party-head" aria-expanded={open} onClick={onToggle}>
        <span className="party-badge" aria-hidden="true">
          <Users size={16} />
        </span>
        <span className="flex-1">
          <span id={id} className="ellipsis text-ink" title={title}>
            {title}
          </span>
          <span className="ellipsis text-hint block">{t("app.partyDelegation", { leader, guests })}</span>
        </span>
        {open ? <ChevronDown size={16} aria-hidden="true" /> : <ChevronRight size={16} aria-hidden="true" />}
      </button>
      {open && (
        <div className="party-body">
          {common.mode && card.entered === 0 && (
            <div className="party-wait">
              <Clock size={16} aria-hidden="true" className="text-muted" />
              <span>
                <span className="text-ink block">{t("app.partyWaitTitle")}</span>
                <span className="text-faint block">{t("app.partyWaitNote", { leader })}</span>
              </span>
            </div>
          )}
          <div role="list" aria-label={title}>
            {rows.map((p) => (
              <PersonRow key={p.key} placed={p} {...common} />
            ))}
          </div>
          <Button
            variant="danger"
            size="block"
            aria-haspopup="dialog"
            disabled={!cleanView}
            onClick={() => common.controller.askLeaveParty(card.party.party_id, name)}
          >
            <X size={16} aria-hidden="true" />
            <NameLine parts={leave} />
          </Button>
        </div>
      )}
    </section>
  );
}
