// Diagnostics: a card that opens on a press, with the log level, the logs
// folder, sending logs and the PC's ID.
import { useEffect, useRef, useState } from "react";
import { Check, ChevronDown, Copy, FolderOpen } from "lucide-react";
import { useI18n } from "../../i18n/provider";
import { errorText, getLogging, isLogLevel, openLogsDir, setLogLevel } from "../../ipc/commands";
import type { HomeStatus, LoggingView } from "../../ipc/types";
import { Dropdown } from "../../ui/Dropdown";
import { Button, Card, MiddleCut } from "../../ui/primitives";
import { cn } from "../../ui/cn";
import { SendLogsButton, SendLogsDialog, useSendLogs } from "../SendLogs";

export const LOG_FILTER_VARIABLE = "HALVERN_LOG";
export const COPIED_MS = 1_500;

// The view after a choice, shown before the program answers; null when the
// choice changes nothing.
export function chosenLogging(view: LoggingView, value: string): LoggingView | null {
  if (value === view.option && view.choice != null) return null;
  const writing = typeof view.env_override === "string" ? view.writing : value !== "off";
  return { ...view, choice: value, level: value, option: value, writing };
}

export function DiagnosticsSection({ status }: { status: HomeStatus }) {
  const { t } = useI18n();
  const [open, setOpen] = useState(false);
  const [logging, setLogging] = useState<LoggingView | null>(null);
  const [copied, setCopied] = useState(false);
  const copyTimer = useRef<ReturnType<typeof setTimeout>>();
  const sendLogs = useSendLogs();
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    getLogging()
      .then((view) => alive.current && setLogging(view))
      .catch((error) => console.warn(`[ipc] get_logging failed: ${errorText(error)}`));
    return () => {
      alive.current = false;
      clearTimeout(copyTimer.current);
    };
  }, []);

  const option = typeof logging?.option === "string" ? logging.option : null;
  const chooseLevel = (value: string) => {
    if (!logging) return;
    if (!isLogLevel(value)) {
      console.warn(`[settings] log level ${value} is not one Settings offers`);
      return;
    }
    const next = chosenLogging(logging, value);
    if (!next) return;
    setLogging(next);
    console.debug(`[settings] log level: ${value}`);
    setLogLevel(value)
      .then((view) => alive.current && setLogging(view))
      .catch((error) => {
        console.warn(`[ipc] set_log_level (${value}) failed: ${errorText(error)}`);
        getLogging()
          .then((view) => alive.current && setLogging(view))
          .catch(() => {});
      });
  };
  const deviceId = typeof status.device_id === "string" ? status.device_id : "";
  const copyId = () =>
    navigator.clipboard.writeText(deviceId).then(
      () => {
        if (!alive.current) return;
        setCopied(true);
        clearTimeout(copyTimer.current);
        copyTimer.current = setTimeout(() => alive.current && setCopied(false), COPIED_MS);
      },
      (error) => console.warn(`[clipboard] PC ID not copied: ${errorText(error)}`),
    );
  const env = typeof logging?.env_override === "string" ? logging.env_override : null;
  return (
    <Card as="section" className="diagnostics" aria-label={t("app.sectionDiagnostics")}>
      <button type="button" className="diagnostics-head" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <span className="flex-1 text-ink">{t("app.sectionDiagnostics")}</span>
        <ChevronDown size={16} aria-hidden="true" className={cn("chevron", open && "chevron-open")} />
      </button>
      <div className="diagnostics-body" hidden={!open}>
        <div className="row row-setting">
          <span id="log-level-label">{t("app.logLevel")}</span>
          {logging === null ? (
            <span className="placeholder" aria-hidden="true" />
          ) : (
            <Dropdown
              label={t("app.logLevel")}
              value={option ?? ""}
              onChange={chooseLevel}
              options={[
                { value: "debug", label: t("app.logLevelDetailed") },
                { value: "info", label: t("app.logLevelStandard") },
                { value: "off", label: t("app.logLevelOff") },
              ]}
            />
          )}
        </div>
        {env ? (
          <p className="text-hint setting-note" title={env}>
            {t("app.logLevelEnvOverride")}
            {LOG_FILTER_VARIABLE}
          </p>
        ) : option === "off" ? (
          <p className="text-hint setting-note">{t("app.logLevelOffHint")}</p>
        ) : null}
        <div className="setting-buttons">
          <Button
            size="sm"
            title={typeof logging?.dir === "string" ? logging.dir : undefined}
            onClick={() => {
              openLogsDir().catch((error) => console.warn(`[ipc] open_logs_dir failed: ${errorText(error)}`));
            }}
          >
            <FolderOpen size={14} aria-hidden="true" />
            {t("app.openLogs")}
          </Button>
          <SendLogsButton model={sendLogs} tooltip={logging !== null && logging.writing === false ? t("app.sendLogsOff") : undefined} />
        </div>
        <div className="row row-setting">
          <span>{t("app.deviceId")}</span>
          <span className="device-id">
            <MiddleCut text={deviceId} align="end" translate="no" className="selectable mono" />
            <Button size="icon" variant="ghost" aria-label={t("app.copyId")} title={t("app.copyId")} onClick={copyId}>
              {copied ? <Check size={16} className="text-live" aria-hidden="true" /> : <Copy size={16} aria-hidden="true" />}
            </Button>
            <span className="sr-only" aria-live="polite">
              {copied ? t("app.copied") : ""}
            </span>
          </span>
        </div>
      </div>
      <SendLogsDialog model={sendLogs} />
    </Card>
  );
}
