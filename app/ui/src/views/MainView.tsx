import { Link, Settings } from "lucide-react";
import { useT, useI18n } from "../i18n/provider";
import { ConnectionToast } from "./ConnectionToast";
import { countKey } from "../i18n/translate";
import type { HomeStatus, SessionView } from "../ipc/types";

export type HeroState = "paused" | "offline" | "idle" | "live" | "connecting";

export function heroState(status: HomeStatus): { state: HeroState; shown: SessionView[] } {
  const sessions = Array.isArray(status.sessions) ? status.sessions : [];
  const live = sessions.filter((s) => s.connected === true);
  const shown = live.length > 0 ? live : sessions;
  if (status.paused) return { state: "paused", shown };
  if (sessions.length === 0) return { state: status.offline ? "offline" : "idle", shown };
  return { state: live.length > 0 ? "live" : "connecting", shown };
}

export function MainView({
  status,
  onShowCode,
  onSettings,
  gearRef,
  onRefresh,
}: {
  status: HomeStatus;
  onShowCode: () => void;
  onSettings: () => void;
  gearRef: (el: HTMLElement | null) => void;
  onRefresh: () => void;
}) {
  const t = useT();
  const { locale } = useI18n();
  const { state, shown } = heroState(status);
  let caption: string;
  let line = "";
  const name = typeof status.device_name === "string" ? status.device_name : "";
  if (state === "paused") {
    caption = t("app.heroPaused");
    line = t("app.heroPausedSub");
  } else if (state === "offline" || state === "idle") {
    caption = t(state === "offline" ? "app.heroOffline" : "app.heroIdle");
    line = name;
  } else {
    const family = state === "live" ? "app.heroWatchingCount" : "app.heroConnectingCount";
    if (shown.length === 1) {
      caption = t(state === "live" ? "app.heroWatching" : "app.heroConnecting", {
        user: shown[0].display_name ?? "",
      });
    } else {
      caption = t(locale === "ru" ? countKey("ru", shown.length, family) : `${family}Many`, { count: shown.length });
    }
    const parts: string[] = [];
    const one = shown.length === 1 ? shown[0] : null;
    if (one && one.username && one.display_name !== `@${one.username}`) parts.push(`@${one.username}`);
    if (state === "live" && typeof status.live_for === "string") parts.push(status.live_for);
    line = parts.join(" · ");
  }
  return (
    <>
    <header className="main-header">
      <button ref={gearRef} type="button" className="button-icon" aria-label={t("app.settings")} title={t("app.settings")} onClick={onSettings}>
        <Settings size={16} aria-hidden="true" />
      </button>
    </header>
    <ConnectionToast status={status} onRefresh={onRefresh} />
    <section className="hero" data-hero={state}>
      <h1 className="hero-caption" title={caption} aria-live="polite">
        {caption}
      </h1>
      <p className="hero-line">{line}</p>
      {status.home?.zone === "steps" && (
        <button type="button" className="button-primary" onClick={onShowCode}>
          <Link size={16} aria-hidden="true" />
          {t("app.showCode")}
        </button>
      )}
    </section>
    </>
  );
}
