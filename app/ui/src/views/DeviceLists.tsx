// The lists drawn inside a person's row: their trusted devices, their
// connection attempts with what became of a press, and Remove all devices.
import { ShieldCheck, Trash2 } from "lucide-react";
import { useI18n } from "../i18n/provider";
import type { Translator } from "../i18n/translate";
import type { TrustedAttempt, TrustedDevice, TrustedParty } from "../ipc/types";
import { Button } from "../ui/primitives";
import { cn } from "../ui/cn";
import { SEPARATOR, dateLabel } from "../ui/helpers";
import { attemptLine, deviceName, deviceSource, keyShortOf, lastSeenText } from "./devices";
import { trustedRefusalText, type AttemptNote } from "./trustedLogic";

export function noteLines(t: Translator, note: AttemptNote): { text: string; tone: "attention" | "danger" | "muted" }[] {
  switch (note.kind) {
    case "tainted":
      return [
        { text: t("app.trustedTaintNotTrusted"), tone: "attention" },
        { text: t("app.trustedTaintNotTrustedAbout"), tone: "muted" },
      ];
    case "gone":
      return [
        { text: t("app.trustedAttemptGone"), tone: "attention" },
        { text: t("app.trustedAttemptAddDevice"), tone: "muted" },
      ];
    case "other_person":
      return [{ text: t("app.trustedAttemptOtherPerson"), tone: "attention" }];
    case "failed": {
      const code = note.code ?? "refused";
      return [{ text: t(trustedRefusalText(code) ?? "app.trustedSaveFailed"), tone: code === "session" ? "attention" : "danger" }];
    }
  }
}

function NoteLines({ note }: { note: AttemptNote }) {
  const { t } = useI18n();
  return (
    <>
      {noteLines(t, note).map((line, i) => (
        <p key={i} role="status" className={`text-${line.tone} text-small`}>
          {line.text}
        </p>
      ))}
    </>
  );
}

export function DeviceList({
  devices,
  mode,
  locked,
  review = false,
  parties,
  onRemove,
  onConfirm,
  onAddDevice,
}: {
  devices: TrustedDevice[];
  mode: boolean;
  locked: boolean;
  review?: boolean;
  parties: TrustedParty[];
  onRemove: (device: TrustedDevice) => void;
  onConfirm: (device: TrustedDevice) => void;
  onAddDevice: () => void;
}) {
  const { t, locale } = useI18n();
  if (devices.length === 0) {
    return (
      <div className="device-empty">
        <p className="text-muted">{t(mode ? "app.trustedNeededAbout" : "app.trustedNoneYetAbout")}</p>
        {mode && (
          <Button size="sm" className="w-full" disabled={locked} onClick={onAddDevice}>
            <ShieldCheck size={16} aria-hidden="true" />
            {t("app.trustedConfirmDevice")}
          </Button>
        )}
      </div>
    );
  }
  return (
    <ul className="device-list">
      {devices.map((d) => {
        const name = deviceName(t, d.kind, d.platform);
        const party = (parties ?? []).find((p) => p.party_id === d.party_id)?.party ?? null;
        const source = deviceSource(t, d.source, d.by ?? null, party);
        const added = typeof d.added_at === "number" ? dateLabel(d.added_at, locale) : "";
        return (
          <li key={d.key_id} className="device-item" data-key={d.key_id}>
            <span className="ellipsis text-ink" title={name}>
              {name}
            </span>
            {d.unconfirmed && (
              <span className={cn("badge", mode ? "text-attention" : "text-faint")}>
                <span className="badge-dot" aria-hidden="true" />
                {t("app.trustedUnconfirmed")}
              </span>
            )}
            <span className="text-hint">{source ? `${source}${SEPARATOR}${added}` : added}</span>
            <span className="text-hint">{lastSeenText(t, d.last_used_at, locale)}</span>
            {review && <span className="text-hint">{t("app.trustedConfirmKey", { key: d.key_short ?? "" })}</span>}
            {d.unconfirmed && <p className="text-muted text-small">{t("app.trustedUnconfirmedAbout")}</p>}
            <span className="device-buttons">
              {d.unconfirmed && (
                <Button size="xs" variant="ghost" aria-haspopup="dialog" disabled={locked} onClick={() => onConfirm(d)}>
                  {t("app.trustedConfirm")}
                </Button>
              )}
              <Button size="xs" variant="dangerQuiet" aria-haspopup="dialog" disabled={locked} onClick={() => onRemove(d)}>
                {t(review ? "app.trustedRemove" : "app.trustedUntrust")}
              </Button>
            </span>
          </li>
        );
      })}
    </ul>
  );
}

export function AttemptList({
  userId,
  attempts,
  notes,
  locked,
  busy,
  full = false,
  removable,
  about = true,
  onAllow,
  onHide,
  onRemoveAttempts,
}: {
  userId: number;
  attempts: TrustedAttempt[];
  notes: AttemptNote[];
  locked: boolean;
  busy: boolean;
  full?: boolean;
  removable: boolean;
  about?: boolean;
  onAllow: (attempt: TrustedAttempt) => void;
  onHide: (attempt: TrustedAttempt) => void;
  onRemoveAttempts: () => void;
}) {
  const { t, locale } = useI18n();
  const mine = notes.filter((n) => n.userId === userId);
  const stray = mine.filter((n) => !attempts.some((a) => a.key_id === n.keyId));
  if (attempts.length === 0 && stray.length === 0) return null;
  return (
    <div className="attempts">
      {stray.map((n) => (
        <div key={n.keyId} className="attempt-stray">
          <span className="text-faint">{deviceName(t, n.device.kind, n.device.platform)}</span>
          <NoteLines note={n} />
        </div>
      ))}
      {attempts.length > 0 && (
        <ul className="device-list">
          {attempts.map((a, i) => {
            const note = mine.find((n) => n.keyId === a.key_id);
            const key = keyShortOf(a);
            const other = note?.kind === "other_person";
            return (
              <li key={a.key_id ?? i} className="device-item" data-key={a.key_id ?? undefined}>
                <span className="ellipsis text-ink">{deviceName(t, a.kind, a.platform)}</span>
                <span className="badge text-attention">
                  <span className="badge-dot" aria-hidden="true" />
                  {t("app.trustedNotVerified")}
                </span>
                <span className="text-hint">{attemptLine(t, a, locale)}</span>
                {key && <span className="text-hint">{t("app.trustedConfirmKey", { key })}</span>}
                {note && <NoteLines note={note} />}
                {full && !other && <p className="text-attention text-small">{t("app.trustedFull")}</p>}
                <span className="device-buttons">
                  {!full && !other && (
                    <Button size="xs" variant="ghost" disabled={locked} busy={busy} onClick={() => onAllow(a)}>
                      {t("app.trustedAttemptAllow")}
                    </Button>
                  )}
                  <Button size="xs" variant="ghost" disabled={locked} busy={busy} onClick={() => onHide(a)}>
                    {t("app.trustedAttemptHide")}
                  </Button>
                </span>
              </li>
            );
          })}
        </ul>
      )}
      {about && attempts.length > 0 && <p className="text-muted text-small">{t("app.trustedAttemptAbout")}</p>}
      {removable && attempts.length > 0 && (
        <Button size="sm" variant="danger" className="w-full" aria-haspopup="dialog" disabled={locked} busy={busy} onClick={onRemoveAttempts}>
          <Trash2 size={16} aria-hidden="true" />
          {t("app.trustedRemoveAttempts")}
        </Button>
      )}
    </div>
  );
}

export function RemoveAllDevicesButton({ locked, onPress }: { locked: boolean; onPress: () => void }) {
  const { t } = useI18n();
  return (
    <Button size="sm" variant="danger" className="w-full" aria-haspopup="dialog" disabled={locked} onClick={onPress}>
      <Trash2 size={16} aria-hidden="true" />
      {t("app.trustedRemovePerson")}
    </Button>
  );
}
