// History: the sessions going on now, every kept entry grouped by day, and
// the note on how long entries are kept. Read every two seconds while the
// page is visible.
import { useEffect, useRef, useState } from "react";
import { Send, Unlink } from "lucide-react";
import { useI18n } from "../i18n/provider";
import { errorText, getJournal, type Lang } from "../ipc/commands";
import { visibleTicker } from "../ipc/visibleTicker";
import type { Binding, JournalEntryView, TrustedParty } from "../ipc/types";
import { Button, Card, NameLine, SameWidthLabel, Spinner } from "../ui/primitives";
import { cn } from "../ui/cn";
import { dayLabel, SEPARATOR, timeLabel } from "../ui/helpers";
import { partyStaysText } from "./accessRows";
import { deviceName, deviceSource } from "./devices";
import {
  eventText,
  groupByDay,
  JOURNAL_POLL_MS,
  PARTY_EVENT_KINDS,
  partyEventParts,
  plainEventText,
  sessionDetail,
  TRUSTED_EVENT_KINDS,
} from "./journalText";
import { SendLogsDialog, useSendLogs, type SendLogsModel } from "./SendLogs";
import { UnpairConfirm } from "./UnpairConfirm";

export function useJournal(lang: Lang): JournalEntryView[] | null {
  const [entries, setEntries] = useState<JournalEntryView[] | null>(null);
  const told = useRef(false);
  useEffect(() => {
    let ended = false;
    const read = () =>
      getJournal(lang)
        .then((answer) => {
          if (ended) return;
          const list = Array.isArray(answer?.entries) ? answer.entries : [];
          if (!told.current) {
            told.current = true;
            console.debug(`[journal] ${list.length} entries, ${list.filter((e) => e.live).length} going on`);
          }
          setEntries(list);
        })
        .catch((error) => {
          console.warn(`[ipc] get_journal failed: ${errorText(error)}`);
          if (!ended) setEntries((now) => now ?? []);
        });
    const stopTicker = visibleTicker(read, JOURNAL_POLL_MS);
    return () => {
      ended = true;
      stopTicker();
    };
  }, [lang]);
  return entries;
}

export interface JournalViewProps {
  bindings: Binding[];
  parties: TrustedParty[];
  ownerRequestBusy: boolean;
  onChanged: () => void;
}

export function JournalView({ bindings, parties, ownerRequestBusy, onChanged }: JournalViewProps) {
  const { t, locale } = useI18n();
  const entries = useJournal(locale);
  const [open, setOpen] = useState<string | null>(null);
  const [confirm, setConfirm] = useState<string | null>(null);
  const sendLogs = useSendLogs();
  if (entries === null) {
    return (
      <div className="center fill" role="status">
        <Spinner label={t("common.loading")} />
      </div>
    );
  }
  const now = Date.now();
  const live = entries.filter((e) => e.live);
  const anySession = entries.some((e) => e.kind === "session");
  const groups = groupByDay(entries);
  return (
    <div className="journal fade-in">
      {live.length > 0 && (
        <Card className="journal-live">
          {live.map((e) => (
            <div key={e.id} className="row row-event">
              <div className="journal-head">
                <span className="dot dot-live" role="img" aria-label={t("app.watching")} title={t("app.watching")} />
                <span className="ellipsis flex-1" title={e.name ?? ""}>
                  {e.name}
                </span>
                <span className="text-muted tabular">{t("app.journalNow")}</span>
              </div>
              <p className="text-hint journal-indent">{sessionDetail(t, e)}</p>
            </div>
          ))}
        </Card>
      )}
      {!anySession && <p className="text-muted journal-empty">{t("app.journalEmpty")}</p>}
      {groups.map((group, gi) => (
        <section key={group.day} className={cn("journal-day", gi === 0 && live.length === 0 && anySession && "journal-first")}>
          <h2 className="section-heading">{dayLabel(t, group.entries[0].at_ms, locale, now)}</h2>
          <Card>
            {group.entries.map((e) =>
              e.kind === "session" ? (
                <JournalSessionRow
                  key={e.id}
                  entry={e}
                  bindings={bindings}
                  parties={parties}
                  ownerRequestBusy={ownerRequestBusy}
                  open={open === e.id}
                  confirm={confirm === e.id}
                  onToggle={() => {
                    setConfirm(null);
                    setOpen((o) => (o === e.id ? null : e.id));
                  }}
                  onConfirm={(on) => setConfirm(on ? e.id : null)}
                  onChanged={onChanged}
                  sendLogs={sendLogs}
                />
              ) : TRUSTED_EVENT_KINDS.has(e.kind) ? (
                <JournalEventRow key={e.id} entry={e} />
              ) : (
                <div key={e.id} className="row row-event journal-plain text-muted">
                  <span className="ellipsis" title={e.name ?? ""}>
                    {e.name}
                  </span>
                  {plainEventText(t, e.kind) && <span className="nowrap">{`${SEPARATOR}${plainEventText(t, e.kind)}`}</span>}
                  <span className="journal-time text-faint tabular">{timeLabel(e.at_ms, locale)}</span>
                </div>
              ),
            )}
          </Card>
        </section>
      ))}
      <p className="text-hint journal-kept">{t("app.journalKept")}</p>
      <SendLogsDialog model={sendLogs} />
    </div>
  );
}

function JournalSessionRow({
  entry,
  bindings,
  parties,
  ownerRequestBusy,
  open,
  confirm,
  onToggle,
  onConfirm,
  onChanged,
  sendLogs,
}: {
  entry: JournalEntryView;
  bindings: Binding[];
  parties: TrustedParty[];
  ownerRequestBusy: boolean;
  open: boolean;
  confirm: boolean;
  onToggle: () => void;
  onConfirm: (on: boolean) => void;
  onChanged: () => void;
  sendLogs: SendLogsModel;
}) {
  const { t, locale } = useI18n();
  const head = useRef<HTMLButtonElement>(null);
  const binding = bindings.find((b) => b.telegram_user_id === entry.telegram_user_id) ?? null;
  const owner = binding?.role === "owner";
  const opens = binding !== null || entry.logs === true;
  const header = (
    <>
      <span className="journal-head">
        <span className="ellipsis flex-1 font-medium" title={entry.name ?? ""}>
          {entry.name}
        </span>
        <span className="text-muted tabular">{timeLabel(entry.at_ms, locale)}</span>
      </span>
      <span className="text-hint block">{sessionDetail(t, entry)}</span>
    </>
  );
  if (!opens) return <div className="row row-event journal-session">{header}</div>;
  const back = () => {
    onConfirm(false);
    requestAnimationFrame(() => head.current?.focus());
  };
  return (
    <div
      className={cn("journal-session", open && "row-open")}
      onKeyDown={(event) => {
        if (confirm && event.key === "Escape") {
          event.stopPropagation();
          back();
        }
      }}
    >
      <button ref={head} type="button" className="row row-event row-button" aria-expanded={open} onClick={onToggle}>
        {header}
      </button>
      {open && (
        <div className="row-body">
          {confirm && binding ? (
            <UnpairConfirm
              telegramUserId={binding.telegram_user_id}
              owner={owner}
              held={owner && ownerRequestBusy}
              stays={partyStaysText(t, parties, binding.parties ?? [], entry.name ?? "")}
              onCancel={back}
              onRevoked={() => {
                back();
                onChanged();
              }}
            />
          ) : (
            <div className="button-pair">
              {binding && (
                <Button variant="danger" busy={owner && ownerRequestBusy} onClick={() => onConfirm(true)}>
                  <Unlink size={16} aria-hidden="true" />
                  <SameWidthLabel shown={t("app.revokeAccess")} other={entry.logs ? t("app.sendLogs") : ""} />
                </Button>
              )}
              {entry.logs === true && (
                <Button aria-haspopup="dialog" onClick={() => sendLogs.show(entry.id)}>
                  <Send size={16} aria-hidden="true" />
                  <SameWidthLabel shown={t("app.sendLogs")} other={binding ? t("app.revokeAccess") : ""} />
                </Button>
              )}
            </div>
          )}
        </div>
      )}
    </div>
  );
}

function JournalEventRow({ entry }: { entry: JournalEntryView }) {
  const { t, locale } = useI18n();
  let line;
  if (PARTY_EVENT_KINDS.has(entry.kind)) line = <NameLine parts={partyEventParts(t, entry)} nameShare="55%" />;
  else if (entry.kind === "trusted_on" || entry.kind === "trusted_off") line = <span>{eventText(t, entry.kind)}</span>;
  else {
    const text = eventText(t, entry.kind, entry.declined_reason);
    line = <NameLine parts={{ before: "", name: entry.name ?? "", after: text ? `${SEPARATOR}${text}` : "" }} nameShare="55%" />;
  }
  const device = entry.trusted_device;
  const second = device
    ? [deviceName(t, device.kind, device.platform), deviceSource(t, device.source, undefined, entry.party ?? null)]
        .filter(Boolean)
        .join(SEPARATOR)
    : null;
  return (
    <div className="row row-event text-muted">
      <div className="journal-head">
        <span className="flex-1 min-w-0">{line}</span>
        <span className="text-faint tabular">{timeLabel(entry.at_ms, locale)}</span>
      </div>
      {second && <p className="text-hint">{second}</p>}
    </div>
  );
}
