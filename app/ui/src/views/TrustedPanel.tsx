// The trusted-devices panel at the top of Access, and the dialog of the
// question the controller has open.
import { useEffect, useRef, type ReactNode } from "react";
import { KeyRound, TriangleAlert } from "lucide-react";
import { useI18n } from "../i18n/provider";
import { countKey, type Translator } from "../i18n/translate";
import { Dialog } from "../ui/Dialog";
import { Button, Card, Checkbox, Switch } from "../ui/primitives";
import { cn } from "../ui/cn";
import { AttemptList, DeviceList } from "./DeviceLists";
import { attemptLine, deviceName, deviceSource, lastSeenText, whenLabel } from "./devices";
import {
  dependentChain,
  ownerBlocked,
  personOf,
  questionGated,
  secondStepNeeded,
  tokenHold,
  trustedRefusalText,
  type TrustedQuestion,
} from "./trustedLogic";
import type { TrustedController } from "./useTrustedQuestions";
import { fallbackName } from "./accessRows";

export function TrustedPanel({ controller }: { controller: TrustedController }) {
  const { t } = useI18n();
  const view = controller.view!;
  const damaged = view.state === "damaged";
  const lines: { key: string; tone: string }[] = [];
  if (controller.locked && !damaged) lines.push({ key: "app.trustedLockedSession", tone: "text-muted" });
  if (view.full) lines.push({ key: "app.trustedFull", tone: "text-attention" });
  if (controller.notice) lines.push({ key: controller.notice, tone: "text-muted" });
  return (
    <div className="trusted-panel">
      {damaged && <DamagedListPanel controller={controller} />}
      <TrustedModeRow controller={controller} />
      {lines.length > 0 && (
        <div role="status" className="trusted-lines">
          {lines.map((l) => (
            <p key={l.key} className={l.tone}>
              {t(l.key)}
            </p>
          ))}
        </div>
      )}
    </div>
  );
}

function DamagedListPanel({ controller }: { controller: TrustedController }) {
  const { t } = useI18n();
  const view = controller.view!;
  const reason = view.damage?.reason;
  const newer = reason === "newer_version";
  // What reads the same at every try (no file of this user's at the list's
  // name) is not offered again: only restoring or resetting sets it aside.
  const reopen = view.damage?.can_reopen !== false;
  return (
    <div className="damaged-panel">
      <p className="damaged-title">
        <TriangleAlert size={16} aria-hidden="true" className="text-attention" />
        {t("app.trustedDamagedTitle")}
      </p>
      <p className="text-muted">{t(view.trusted_mode ? "app.trustedDamagedAbout" : "app.trustedDamagedAboutObserve")}</p>
      {newer && <p className="text-attention">{t("app.trustedNewerVersion")}</p>}
      {controller.locked && <p className="text-muted">{t("app.trustedLockedSession")}</p>}
      <div className="button-pair">
        {reopen && (
          <Button size="sm" disabled={controller.locked} busy={controller.repairing} onClick={() => controller.pressRepair("reopen")}>
            {t("app.trustedRepairReopen")}
          </Button>
        )}
        {view.damage?.can_restore && !newer && (
          <Button size="sm" disabled={controller.locked} busy={controller.repairing} onClick={() => controller.pressRepair("restore")}>
            {t("app.trustedRepairRestore")}
          </Button>
        )}
        {view.damage?.can_reset && !newer && (
          <Button size="sm" variant="danger" disabled={controller.locked} busy={controller.repairing} onClick={() => controller.pressRepair("reset")}>
            {t("app.trustedRepairReset")}
          </Button>
        )}
      </div>
      <p role="status" className="text-danger" hidden={!controller.repairFailure || !trustedRefusalText(controller.repairFailure)}>
        {controller.repairFailure && trustedRefusalText(controller.repairFailure) ? t(trustedRefusalText(controller.repairFailure)!) : ""}
      </p>
    </div>
  );
}

function TrustedModeRow({ controller }: { controller: TrustedController }) {
  const { t } = useI18n();
  const view = controller.view!;
  const mode = view.trusted_mode === true;
  const blocked = !mode && (view.owner_device === "needs_device" || view.owner_device === "needs_confirm");
  const said = useRef<string | null>(null);
  useEffect(() => {
    const why = blocked ? (view.owner_device === "needs_device" ? "no device of the owner's here" : "the owner's device here is unconfirmed") : null;
    if (why && why !== said.current) console.debug(`[access] the mode switch is not offered: ${why}`);
    said.current = why;
  }, [blocked, view.owner_device]);
  return (
    <Card className="mode-row">
      <span className={cn("mode-badge", mode && "mode-badge-on")} aria-hidden="true">
        <KeyRound size={16} />
      </span>
      <span className="flex-1">
        <label id="trusted-mode-label" className="text-ink block" htmlFor="trusted-mode-switch">
          {t("app.trustedTitle")}
        </label>
        <span className="text-hint block">{t("app.trustedAboutOn")}</span>
        {blocked && (
          <span className="text-attention block text-small">
            {t(view.owner_device === "needs_device" ? "app.trustedOnNeedOwnDevice" : "app.trustedOnConfirmOwnDevice")}
          </span>
        )}
      </span>
      {!blocked && (
        <span className="contents">
          <Switch
            id="trusted-mode-switch"
            checked={mode}
            label={t("app.trustedTitle")}
            disabled={view.state === "damaged" || view.clean !== true}
            onChange={(next) => controller.askMode(next)}
          />
        </span>
      )}
    </Card>
  );
}

const TITLES: Record<string, [string, string, "primary" | "destructive"]> = {
  modeOff: ["app.trustedOffTitle", "app.trustedOffAction", "primary"],
  modeOn: ["app.trustedOnTitle", "app.trustedOnAction", "primary"],
  remove: ["app.trustedUntrustTitle", "app.trustedUntrustAction", "destructive"],
  confirm: ["app.trustedConfirmTitle", "app.trustedConfirmAction", "primary"],
  person: ["app.trustedRemovePersonTitle", "app.trustedRemovePersonAction", "destructive"],
  attempts: ["app.trustedRemoveAttemptsTitle", "app.trustedRemove", "destructive"],
  allow: ["app.trustedAllowTitle", "app.trustedAllowAction", "primary"],
  restore: ["app.trustedRestoreTitle", "app.trustedRestoreAction", "primary"],
  reset: ["app.trustedResetTitle", "app.trustedResetAction", "destructive"],
  party: ["app.partyLeaveTitle", "app.partyLeaveAction", "destructive"],
};

const titleKey = (q: TrustedQuestion) => (q.kind === "mode" ? (q.on ? "modeOn" : "modeOff") : q.kind);

// The lines of the remove question, by the first case that fits, then the additions.
export function removeLines(t: Translator, locale: string, q: Extract<TrustedQuestion, { kind: "remove" }>, c: Pick<TrustedController, "view" | "facts">) {
  const view = c.view;
  const device = deviceName(t, q.device.kind, q.device.platform);
  const lines: { text: string; tone?: string }[] = [];
  if (view?.trusted_mode) {
    const party = q.device.source === "party" ? (view.parties ?? []).find((p) => p.party_id === q.device.party_id) : undefined;
    if (personOf(view, q.userId)?.role === "owner") lines.push({ text: t("app.trustedUntrustNoteOwn", { device }) });
    else if (party) lines.push({ text: t("app.trustedUntrustNoteParty", { user: q.user, device, party: party.party ?? "" }) });
    else {
      lines.push({ text: t("app.trustedUntrustNote", { user: q.user, device }) });
      if (c.facts.unbinds.has(q.userId)) lines.push({ text: t("app.trustedUntrustCutOff") });
    }
  } else lines.push({ text: t("app.trustedUntrustNoteObserve", { user: q.user, device }) });
  if (q.device.in_session) lines.push({ text: t("app.trustedUntrustLive") });
  const dependents = q.device.dependents ?? 0;
  if (dependents > 0) {
    lines.push({ text: t(countKey(locale, dependents, "app.trustedUntrustDependents"), { count: dependents }) });
    if (dependentChain(view, q.device.key_id).live) lines.push({ text: t("app.trustedUntrustDependentsLive") });
  }
  return lines;
}

export function QuestionDialog({ controller, onShowCode }: { controller: TrustedController; onShowCode: () => void }) {
  const { t, locale } = useI18n();
  const cancelRef = useRef<HTMLButtonElement>(null);
  const q = controller.question;
  if (!q) return null;
  const view = controller.view;
  const [title, action, variant] = TITLES[titleKey(q)];
  const hold = tokenHold(q, view);
  const gated = questionGated(q, view);
  const status = controller.locked
    ? t("app.trustedBusySession")
    : controller.failure
      ? trustedRefusalText(controller.failure)
        ? t(trustedRefusalText(controller.failure)!)
        : ""
      : hold
        ? t("app.trustedBusySession")
        : "";
  const danger = controller.failure !== null && controller.failure !== "session";
  const close = () => controller.cancel();
  return (
    <Dialog
      title={t(title, q.kind === "party" ? { party: q.party } : undefined)}
      wrapTitle
      onClose={close}
      initialFocus={cancelRef}
      footer={
        <>
          <p role="status" hidden={status === ""} className={cn("question-status", danger ? "text-danger" : "text-attention")}>
            {status}
          </p>
          <div className="button-pair">
            <Button ref={cancelRef} onClick={close}>
              {t("common.cancel")}
            </Button>
            <Button variant={variant} disabled={controller.locked} busy={controller.sending || gated || hold !== null} onClick={controller.act}>
              {t(action)}
            </Button>
          </div>
        </>
      }
    >
      <div className="question-lines">
        <QuestionLines q={q} controller={controller} locale={locale} onShowCode={onShowCode} />
      </div>
    </Dialog>
  );
}

function QuestionLines({
  q,
  controller,
  locale,
  onShowCode,
}: {
  q: TrustedQuestion;
  controller: TrustedController;
  locale: string;
  onShowCode: () => void;
}): ReactNode {
  const { t } = useI18n();
  const view = controller.view;
  const p = (text: string, tone = "text-muted") => <p className={tone}>{text}</p>;
  switch (q.kind) {
    case "mode":
      if (!q.on) return p(t("app.trustedOffNote"));
      return (
        <>
          {p(t("app.trustedOnNote"))}
          {ownerBlocked(view) && (
            <>
              {p(t("app.trustedOnOwnerMissing"), "text-attention")}
              <p className="text-muted text-small">
                {t(view?.owner_device === "needs_confirm" ? "app.trustedOnConfirmOwnDeviceShort" : "app.trustedOnNeedOwnDeviceShort")}
              </p>
            </>
          )}
          {p(t("app.trustedOnReview"))}
          <ReviewList controller={controller} onShowCode={onShowCode} />
        </>
      );
    case "remove":
      return (
        <>
          {removeLines(t, locale, q, controller).map((l, i) => (
            <p key={i} className={l.tone ?? "text-muted"}>
              {l.text}
            </p>
          ))}
        </>
      );
    case "confirm": {
      const device = deviceName(t, q.device.kind, q.device.platform);
      const party = (view?.parties ?? []).find((x) => x.party_id === q.device.party_id)?.party ?? null;
      const source = deviceSource(t, q.device.source, q.device.by ?? null, party);
      const attempts = personOf(view, q.userId)?.attempts ?? [];
      return (
        <>
          <div className="framed">
            <span className="ellipsis text-ink" title={device}>
              {device}
            </span>
            {source && <span className="text-hint">{source}</span>}
            <span className="text-hint">{t("app.trustedConfirmKey", { key: q.device.key_short ?? "" })}</span>
            {typeof q.device.added_at === "number" && (
              <span className="text-hint">{t("app.trustedConfirmAdded", { when: whenLabel(t, q.device.added_at, locale) })}</span>
            )}
            <span className="text-hint">{lastSeenText(t, q.device.last_used_at, locale)}</span>
          </div>
          {p(t("app.trustedConfirmNote", { user: q.user, device }))}
          {attempts.length > 0 &&
            p(t("app.trustedConfirmAttempt", { user: q.user, when: whenLabel(t, attempts[0].at ?? attempts[0].last_at ?? 0, locale) }), "text-attention")}
        </>
      );
    }
    case "person":
      return p(
        q.party
          ? t("app.trustedRemovePersonNoteParty", { user: q.user, party: q.party })
          : t("app.trustedRemovePersonNote", { user: q.user, count: q.count }),
      );
    case "attempts":
      return p(t("app.trustedRemoveAttemptsNote", { user: q.user }));
    case "allow": {
      const device = deviceName(t, q.attempt.kind, q.attempt.platform);
      const second = secondStepNeeded(q, view);
      return (
        <>
          <div className="framed">
            <span className="ellipsis text-ink">{device}</span>
            <span className="badge text-attention">
              <span className="badge-dot" aria-hidden="true" />
              {t("app.trustedNotVerified")}
            </span>
            <span className="text-hint">{attemptLine(t, q.attempt, locale)}</span>
            <span className="text-hint">{t("app.trustedConfirmKey", { key: q.keyShort })}</span>
          </div>
          {p(t("app.trustedAllowNote", { user: q.user, device }))}
          {q.owner && p(t("app.trustedAllowOwner"), "text-attention")}
          {second && (
            <Checkbox checked={q.recognized} disabled={controller.sending || (q.waits !== null && q.waits === view)} onChange={controller.tick}>
              {t("app.trustedAllowOwnerCheck")}
            </Checkbox>
          )}
        </>
      );
    }
    case "restore":
      return p(t("app.trustedRestoreNote"));
    case "reset":
      return (
        <>
          {p(t("app.trustedResetNote"))}
          {(view === null || view.trusted_mode) && p(t("app.trustedResetNoteOn"), "text-attention")}
        </>
      );
    case "party":
      return p(t("app.partyLeaveNote"));
  }
}

// Inside the question turning the mode on: who keeps which device.
function ReviewList({ controller, onShowCode }: { controller: TrustedController; onShowCode: () => void }) {
  const { t } = useI18n();
  const view = controller.view;
  const people = view?.people ?? [];
  const nameOf = (id: number, p: (typeof people)[number]) => controller.facts.names.get(id) ?? fallbackName(p);
  const isOwner = (p: (typeof people)[number]) => controller.facts.owners.has(p.telegram_user_id) || p.role === "owner";
  const withDevices = people.filter((p) => (p.devices ?? []).length > 0);
  const owners = withDevices.filter(isOwner);
  const guests = withDevices.filter((p) => !isOwner(p));
  const tried = people.filter((p) => (p.attempts ?? []).length > 0);
  const missing = [...controller.facts.bound].filter((id) => (personOf(view, id)?.devices ?? []).length === 0);
  const missingNames = missing.map((id) => controller.facts.names.get(id) ?? `#${id}`);
  const deviceSection = (list: typeof people) =>
    list.map((p) => (
      <div key={p.telegram_user_id} className="review-person">
        <p className="text-muted text-small ellipsis">{nameOf(p.telegram_user_id, p)}</p>
        <DeviceList
          devices={p.devices ?? []}
          mode
          review
          locked={controller.locked}
          parties={view?.parties ?? []}
          onRemove={(d) => controller.askRemove(p.telegram_user_id, d)}
          onConfirm={(d) => controller.askConfirm(p.telegram_user_id, d)}
          onAddDevice={onShowCode}
        />
      </div>
    ));
  return (
    <div className="review">
      {owners.length > 0 && (
        <section>
          <h3 className="text-ink">{t("app.trustedOnOwner")}</h3>
          {deviceSection(owners)}
        </section>
      )}
      {guests.length > 0 && (
        <section>
          <h3 className="text-ink">{t("app.trustedOnGuests")}</h3>
          {deviceSection(guests)}
        </section>
      )}
      {tried.length > 0 && (
        <section>
          <h3 className="text-ink">{t("app.trustedOnAttempts")}</h3>
          {tried.map((p) => (
            <div key={p.telegram_user_id} className="review-person">
              <p className="text-muted text-small ellipsis">{nameOf(p.telegram_user_id, p)}</p>
              <AttemptList
                userId={p.telegram_user_id}
                attempts={p.attempts ?? []}
                notes={controller.attemptNotes}
                locked={controller.locked}
                busy={controller.busy}
                full={controller.full}
                removable={(p.devices ?? []).length === 0 && !isOwner(p)}
                about={false}
                onAllow={(a) => controller.pressAllow(p.telegram_user_id, a)}
                onHide={(a) => controller.pressHide(p.telegram_user_id, a)}
                onRemoveAttempts={() => controller.askRemoveAttempts(p.telegram_user_id)}
              />
            </div>
          ))}
          <p className="text-muted text-small">{t("app.trustedAttemptAbout")}</p>
        </section>
      )}
      {missing.length > 0 && (
        <section>
          <h3 className="text-attention">{t("app.trustedOnNoKey")}</h3>
          <p className="text-attention">
            {missing.length === 1
              ? t("app.trustedOnMissingOne", { name: missingNames[0] })
              : t("app.trustedOnMissingMany", { names: missingNames.join(", ") })}
          </p>
        </section>
      )}
    </div>
  );
}

