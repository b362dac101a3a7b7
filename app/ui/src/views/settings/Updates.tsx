// Updates: the version, the updater's state with its small lag, the action
// it offers and automatic updates.
import { useEffect, useRef, useState } from "react";
import { useI18n } from "../../i18n/provider";
import { Section } from "./Section";
import type { Translator } from "../../i18n/translate";
import {
  applyUpdate,
  checkForUpdates,
  errorText,
  getBuildInfo,
  getUpdateStatus,
  listenUpdateStatus,
  setAutoUpdate,
  type BuildInfo,
} from "../../ipc/commands";
import type { UpdateStatus } from "../../ipc/types";
import { Button, Card, Row, Switch } from "../../ui/primitives";
import { dateLabel, dayKind, SEPARATOR, timeLabel } from "../../ui/helpers";
import { lagStep, takeLatest, type LagState } from "./updateLag";

export const UPDATE_POLL_MS = 1_000;

export function checkedText(t: Translator, ms: number, locale: string, now = Date.now()): string {
  const kind = dayKind(ms, now);
  if (kind === "today") return t("app.updateCheckedAt", { time: timeLabel(ms, locale) });
  if (kind === "yesterday") return t("app.updateCheckedYesterday", { time: timeLabel(ms, locale) });
  return t("app.updateCheckedOn", { date: dateLabel(ms, locale, now) });
}

// The status line for the shown status: its text, and the check time for up_to_date.
export function updateLine(t: Translator, s: UpdateStatus): { text: string | null; checked: boolean } {
  if (s.unavailable === "dev") return { text: t("app.updateDevBuild"), checked: false };
  if (s.unavailable === "off") return { text: t("app.updateUnavailable"), checked: false };
  const version = s.version ?? "";
  switch (s.state) {
    case "checking":
      return { text: t("app.updateChecking"), checked: false };
    case "after_session":
      return { text: t("app.updateAfterSession"), checked: false };
    case "later":
      return { text: t("app.updateLater"), checked: false };
    case "installing":
      return { text: t("app.updateInstalling"), checked: false };
    case "check_failed":
      return { text: t("app.updateCheckFailed"), checked: false };
    case "download_failed":
      return { text: t("app.updateDownloadFailed"), checked: false };
    case "rolled_back":
      return { text: t("app.updateRolledBack"), checked: false };
    case "idle":
      return { text: s.updated ? t("app.updateUpdated", { version }) : null, checked: false };
    case "up_to_date":
      return { text: s.updated ? t("app.updateUpdated", { version }) : t("app.updateUpToDate"), checked: typeof s.checked_at_ms === "number" };
    case "available":
      return { text: t("app.updateAvailable", { version: s.latest ?? "" }), checked: false };
    case "downloading":
      return {
        text: typeof s.progress === "number" ? t("app.updateDownloadingPercent", { percent: Math.round(s.progress) }) : t("app.updateDownloading"),
        checked: false,
      };
    default:
      return { text: null, checked: false };
  }
}

const ACTIONS = {
  check: { key: "app.updateCheck", primary: false, call: checkForUpdates, name: "check_for_updates" },
  retry_check: { key: "common.retry", primary: false, call: checkForUpdates, name: "check_for_updates" },
  install: { key: "app.updateInstall", primary: true, call: applyUpdate, name: "apply_update" },
  retry_update: { key: "common.retry", primary: false, call: applyUpdate, name: "apply_update" },
} as const;

export function UpdatesSection() {
  const { t, locale } = useI18n();
  const [build, setBuild] = useState<BuildInfo | null>(null);
  const [lag, setLag] = useState<LagState>({ shown: null, shownAt: 0, latest: null, downloadSince: null });
  const [auto, setAuto] = useState<boolean | null>(null);
  const wake = useRef<ReturnType<typeof setTimeout>>();
  const alive = useRef(true);

  const step = (next: LagState) => {
    const now = Date.now();
    const { lag: after, wake: at } = lagStep(next, now);
    clearTimeout(wake.current);
    if (at !== null) wake.current = setTimeout(() => alive.current && setLag((l) => step(l)), Math.max(0, at - now));
    return after;
  };
  const take = (status: unknown) => {
    if (!alive.current || !status || typeof status !== "object") return;
    setLag((l) => step(takeLatest(l, status as UpdateStatus, Date.now())));
  };
  const read = () => getUpdateStatus().then(take, (error) => console.warn(`[ipc] get_update_status failed: ${errorText(error)}`));

  useEffect(() => {
    alive.current = true;
    getBuildInfo().then(
      (info) => alive.current && setBuild(info),
      (error) => console.warn(`[ipc] get_build_info failed: ${errorText(error)}`),
    );
    read();
    const poll = setInterval(read, UPDATE_POLL_MS);
    let off: (() => void) | null = null;
    let ended = false;
    listenUpdateStatus(take)
      .then((unlisten) => (ended ? unlisten() : (off = unlisten)))
      .catch((error) => console.warn(`[ipc] update-status events not followed: ${errorText(error)}`));
    return () => {
      ended = true;
      alive.current = false;
      clearInterval(poll);
      clearTimeout(wake.current);
      off?.();
    };
  }, []);

  const latest = lag.latest;
  const shown = lag.shown;
  const version = build?.label || latest?.version || "—";
  const tooltip = [build?.commit ? `${build.commit}${build.dirty ? "-dirty" : ""}` : null, build?.built_at || null]
    .filter(Boolean)
    .join(SEPARATOR);
  const line = shown ? updateLine(t, shown) : { text: null, checked: false };
  const checked = line.checked && typeof shown?.checked_at_ms === "number" ? checkedText(t, shown.checked_at_ms, locale) : null;
  const spoken =
    shown?.state === "downloading" ? t("app.updateDownloading") : line.text ? `${line.text}${checked ? `, ${checked}` : ""}` : "";
  const available = latest !== null && latest.unavailable == null;
  const action = available && shown?.action ? ACTIONS[shown.action] : null;
  const showAuto = auto ?? latest?.auto === true;
  return (
    <Section id="section-updates" title={t("app.sectionUpdates")}>
      <Card>
        <Row density="option" className="update-row">
          <span className="update-version">
            <span>{t("app.version")}</span>
            <span className="selectable" translate="no" title={tooltip || undefined}>
              {version}
            </span>
          </span>
          {line.text && (
            <span className="text-small" aria-hidden="true">
              {line.text}
              {checked && <span className="text-muted">{`${SEPARATOR}${checked}`}</span>}
            </span>
          )}
          <span className="sr-only" aria-live="polite">
            {spoken}
          </span>
          {shown?.state === "downloading" && typeof shown.progress === "number" && (
            <span className="progress" role="progressbar" aria-label={t("app.updateDownloading")} aria-valuenow={shown.progress}>
              <span className="progress-fill" style={{ width: `${Math.min(100, Math.max(0, shown.progress))}%` }} />
            </span>
          )}
          {action && (
            <Button
              size="sm"
              variant={action.primary ? "primary" : "secondary"}
              disabled={shown?.busy === true}
              onClick={() =>
                action
                  .call()
                  .catch((error) => console.warn(`[ipc] ${action.name} failed: ${errorText(error)}`))
                  .finally(read)
              }
            >
              {t(action.key)}
            </Button>
          )}
        </Row>
        {available && (
          <Row>
            <span>{t("app.updateAuto")}</span>
            <Switch
              checked={showAuto}
              label={t("app.updateAuto")}
              onChange={(next) => {
                setAuto(next);
                setAutoUpdate(next)
                  .catch((error) => console.warn(`[ipc] set_auto_update (${next}) failed: ${errorText(error)}`))
                  .finally(() => read().then(() => alive.current && setAuto(null)));
              }}
            />
          </Row>
        )}
      </Card>
    </Section>
  );
}
