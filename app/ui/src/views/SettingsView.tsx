import { useEffect, useState } from "react";
import { useI18n } from "../i18n/provider";
import { FolderOpen } from "lucide-react";
import { errorText, getLogging, isLogLevel, openLogsDir, setLogLevel, type LangChoice } from "../ipc/commands";
import { SendLogsButton, SendLogsDialog, useSendLogs } from "./SendLogs";
import type { HomeStatus, LoggingView } from "../ipc/types";
import type { SettingsFocus } from "../App";

const LANGUAGE_NAMES = { ru: "Русский", en: "English" } as const;

export function SettingsView(_props: { status: HomeStatus; onRefresh: () => void; focus: SettingsFocus }) {
  const { t, locale, preference, setPreference } = useI18n();
  const [logging, setLogging] = useState<LoggingView | null>(null);
  const sendLogs = useSendLogs();

  useEffect(() => {
    let alive = true;
    getLogging()
      .then((view) => alive && setLogging(view))
      .catch((error) => console.warn(`[ipc] get_logging failed: ${errorText(error)}`));
    return () => {
      alive = false;
    };
  }, []);

  const option = typeof logging?.option === "string" ? logging.option : null;
  const chooseLevel = (value: string) => {
    if (!isLogLevel(value)) {
      console.warn(`[settings] log level ${value} is not one Settings offers`);
      return;
    }
    if (value === option && logging?.choice != null) return;
    setLogging((v) => ({ ...v, choice: value, level: value, option: value }));
    console.debug(`[settings] log level: ${value}`);
    setLogLevel(value)
      .then((view) => setLogging(view))
      .catch((error) => {
        console.warn(`[ipc] set_log_level (${value}) failed: ${errorText(error)}`);
        getLogging()
          .then(setLogging)
          .catch(() => {});
      });
  };

  const env = typeof logging?.env_override === "string" ? logging.env_override : null;
  return (
    <div className="settings">
      <section className="card" aria-label={t("app.sectionThisPc")}>
        <label className="setting-row">
          <span>{t("common.language")}</span>
          <select
            value={preference}
            onChange={(e) => setPreference(e.target.value as LangChoice)}
            className="select"
          >
            <option value="auto">{`${t("common.languageAuto")} (${LANGUAGE_NAMES[locale]})`}</option>
            <option value="ru" lang="ru">
              {LANGUAGE_NAMES.ru}
            </option>
            <option value="en" lang="en">
              {LANGUAGE_NAMES.en}
            </option>
          </select>
        </label>
      </section>
      <section className="card" aria-label={t("app.sectionDiagnostics")}>
        <label className="setting-row">
          <span>{t("app.logLevel")}</span>
          {logging === null ? (
            <span className="placeholder" aria-hidden="true" />
          ) : (
            <select value={option ?? ""} onChange={(e) => chooseLevel(e.target.value)} className="select">
              <option value="debug">{t("app.logLevelDetailed")}</option>
              <option value="info">{t("app.logLevelStandard")}</option>
              <option value="off">{t("app.logLevelOff")}</option>
            </select>
          )}
        </label>
        {env ? (
          <p className="text-hint setting-note" title={env}>
            {t("app.logLevelEnvOverride")}HALVERN_LOG
          </p>
        ) : option === "off" ? (
          <p className="text-hint setting-note">{t("app.logLevelOffHint")}</p>
        ) : null}
        <div className="setting-buttons">
          <button
            type="button"
            className="button-small"
            title={typeof logging?.dir === "string" ? logging.dir : undefined}
            onClick={() => {
              openLogsDir().catch((error) => console.warn(`[ipc] open_logs_dir failed: ${errorText(error)}`));
            }}
          >
            <FolderOpen size={14} aria-hidden="true" />
            {t("app.openLogs")}
          </button>
          <SendLogsButton
            model={sendLogs}
            tooltip={logging !== null && logging.writing === false ? t("app.sendLogsOff") : undefined}
          />
        </div>
      </section>
      <SendLogsDialog model={sendLogs} />
    </div>
  );
}
