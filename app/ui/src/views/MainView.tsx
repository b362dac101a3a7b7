import { useEffect, useRef, useState, type ReactNode } from "react";
import {
  Check,
  ChevronRight,
  FileKey2,
  Link,
  MonitorOff,
  Play,
  Power,
  Settings,
  ShieldCheck,
  TriangleAlert,
  Unplug,
} from "lucide-react";
import { useI18n } from "../i18n/provider";
import { countKey, type Translator } from "../i18n/translate";
import {
  answerAutostartOffer,
  endSessions,
  errorText,
  getFakerInputStatus,
  killSwitch,
  resumeSessions,
  retryConnection,
  setGameOnly,
  setGameWindow,
  showPairRequest,
  updateGameHelper,
} from "../ipc/commands";
import type { HomeStatus, SessionView, TrustedWindowView } from "../ipc/types";
import { Dialog } from "../ui/Dialog";
import { Button, Card, MiddleCut, NameLine, Spinner, Switch } from "../ui/primitives";
import { cn } from "../ui/cn";
import { initialOf, SEPARATOR, splitAroundName } from "../ui/helpers";
import { StepMark, type StepTone } from "../ui/Steps";
import { ConnectionToast, REFUSAL_TEXTS } from "./ConnectionToast";
import { DriverDialog, useDriverMaintenance } from "./DriverDialog";
import { GamePicker } from "./GamePicker";
import { journalRowLine } from "./journalText";

export type HeroState = "paused" | "offline" | "idle" | "live" | "connecting";
export const RECONNECT_HOLD_MS = 2_500;
export const HELPER_WAIT_MS = 5_000;

export function heroState(status: HomeStatus): { state: HeroState; shown: SessionView[] } {
  const sessions = Array.isArray(status.sessions) ? status.sessions : [];
  const live = sessions.filter((s) => s.connected === true);
  const shown = live.length > 0 ? live : sessions;
  if (status.paused) return { state: "paused", shown };
  if (sessions.length === 0) return { state: status.offline ? "offline" : "idle", shown };
  return { state: live.length > 0 ? "live" : "connecting", shown };
}

export interface HeroText {
  caption: string;
  name: { before: string; name: string | null; after: string } | null;
  line: string;
}

export function heroText(t: Translator, locale: string, status: HomeStatus): HeroText {
  const { state, shown } = heroState(status);
  const pcName = typeof status.device_name === "string" ? status.device_name : "";
  if (state === "paused") return { caption: t("app.heroPaused"), name: null, line: t("app.heroPausedSub") };
  if (state === "offline" || state === "idle")
    return { caption: t(state === "offline" ? "app.heroOffline" : "app.heroIdle"), name: null, line: pcName };
  const family = state === "live" ? "app.heroWatchingCount" : "app.heroConnectingCount";
  // The caption counts people: two browsers of one person are one person.
  const people = shown.filter((s, i) => shown.findIndex((o) => o.telegram_user_id === s.telegram_user_id) === i);
  const parts: string[] = [];
  const one = people.length === 1 ? people[0] : null;
  if (one && one.username && one.display_name !== `@${one.username}`) parts.push(`@${one.username}`);
  if (state === "live" && typeof status.live_for === "string" && status.live_for !== "") parts.push(status.live_for);
  const line = parts.join(SEPARATOR);
  if (one) {
    const key = state === "live" ? "app.heroWatching" : "app.heroConnecting";
    const user = one.display_name ?? "";
    return { caption: t(key, { user }), name: splitAroundName(t, key, "user", user), line };
  }
  return { caption: t(countKey(locale, people.length, family), { count: people.length }), name: null, line };
}

function HeroPicture({ state, initial }: { state: HeroState; initial: string | null }) {
  const live = state === "live";
  return (
    <svg viewBox="0 0 112 88" width="96" className="hero-picture" style={{ opacity: state === "offline" ? 0.5 : 1 }} aria-hidden="true">
      <rect x="48" y="68" width="16" height="12" fill="var(--hero-edge, #3d3d46)" />
      <rect x="30.75" y="79.75" width="50.5" height="6.5" rx="3.25" fill="var(--hero-body, #1a1a1e)" stroke="var(--hero-edge, #3d3d46)" strokeWidth="1.5" />
      <rect x="0.75" y="0.75" width="110.5" height="70.5" rx="11.25" fill="var(--hero-body, #1a1a1e)" stroke="var(--hero-edge, #3d3d46)" strokeWidth="1.5" />
      <rect x="7" y="7" width="98" height="57" rx="6" className="hero-screen" fill={live ? "var(--hero-live, #bff23a)" : "var(--hero-recess, #0c0c0e)"} />
      {state === "connecting" && (
        <rect x="8.75" y="8.75" width="94.5" height="53.5" rx="4.75" fill="none" stroke="var(--hero-live, #bff23a)" strokeWidth="1.5" />
      )}
      {(live || state === "connecting") && initial && (
        <text x="56" y="36.5" textAnchor="middle" dominantBaseline="central" fontSize="28" fontWeight="600"
          fontFamily='"Segoe UI Variable Display", "Segoe UI", system-ui' fill={live ? "var(--hero-ink, #121214)" : "var(--hero-live, #bff23a)"}>
          {initial}
        </text>
      )}
      {state === "paused" && (
        <>
          <rect x="44" y="23" width="8" height="25" rx="2" fill="var(--hero-muted, #9a9aa3)" />
          <rect x="60" y="23" width="8" height="25" rx="2" fill="var(--hero-muted, #9a9aa3)" />
        </>
      )}
    </svg>
  );
}

// Logs a decision once per change.
function useLogChange(line: string | null) {
  const last = useRef<string | null>(null);
  useEffect(() => {
    if (line !== null && line !== last.current) console.debug(line);
    last.current = line;
  }, [line]);
}

const warn = (what: string) => (error: unknown) => console.warn(`[ipc] ${what} failed: ${errorText(error)}`);

// A flag set while a call runs; a press meanwhile does nothing.
function useInFlight(): [boolean, (call: () => Promise<unknown>) => Promise<void> | undefined] {
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  const run = (call: () => Promise<unknown>) => {
    if (running.current) return undefined;
    running.current = true;
    setBusy(true);
    return call()
      .then(() => undefined)
      .finally(() => {
        running.current = false;
        if (alive.current) setBusy(false);
      });
  };
  return [busy, run];
}

export interface MainViewProps {
  status: HomeStatus;
  trusted: TrustedWindowView | null;
  onShowCode: () => void;
  onSettings: () => void;
  onOpenRow: (key: string) => void;
  gearRef: (el: HTMLElement | null) => void;
  rowRef: (key: string, el: HTMLElement | null) => void;
  onChanged: () => void;
}

export function MainView({ status, trusted, onShowCode, onSettings, onOpenRow, gearRef, rowRef, onChanged }: MainViewProps) {
  const { t, locale } = useI18n();
  const { state, shown } = heroState(status);
  const text = heroText(t, locale, status);
  const killRef = useRef<HTMLButtonElement>(null);
  useLogChange(`[home] hero ${state} (paused ${status.paused}, ${(status.sessions ?? []).length} session(s), offline ${status.offline})`);
  useLogChange(text.name ? `[home] the caption names one person` : shown.length > 1 ? `[home] the caption counts ${shown.length}` : null);
  const sessions = status.sessions ?? [];
  return (
    <>
      <div className="main-scroll">
        <ConnectionToast status={status} onRefresh={onChanged} />
        <section className="hero" data-hero={state}>
          <HeroPicture state={state} initial={state === "live" || state === "connecting" ? initialOf(shown[0]?.display_name) : null} />
          <h1 className={cn("hero-caption", text.name && "hero-caption-one")} title={text.caption} aria-live="polite">
            {text.name ? <NameLine parts={text.name} /> : text.caption}
          </h1>
          <p className="hero-line">
            {state === "idle" || state === "offline" ? <MiddleCut text={text.line} align="center" /> : text.line}
          </p>
          {sessions.length > 0 && !status.paused && <EndSession onChanged={onChanged} killRef={killRef} />}
        </section>
        <Zone status={status} trusted={trusted} onShowCode={onShowCode} onOpenRow={onOpenRow} rowRef={rowRef} onChanged={onChanged} />
      </div>
      <footer className="main-footer">
        <KillSwitch status={status} onChanged={onChanged} buttonRef={killRef} />
        <Button ref={gearRef} variant="ghost" size="iconBlock" aria-label={t("app.settings")} title={t("app.settings")} onClick={onSettings}>
          <Settings size={16} aria-hidden="true" />
        </Button>
      </footer>
    </>
  );
}

function EndSession({ onChanged, killRef }: { onChanged: () => void; killRef: React.RefObject<HTMLButtonElement> }) {
  const { t } = useI18n();
  const [busy, run] = useInFlight();
  // When the button goes while it has the focus, the kill switch takes it.
  const focused = useRef(false);
  useEffect(
    () => () => {
      if (focused.current) requestAnimationFrame(() => killRef.current?.focus());
    },
    [],
  );
  return (
    <Button
      size="sm"
      className="end-session"
      busy={busy}
      onFocus={() => (focused.current = true)}
      onBlur={() => (focused.current = false)} onClick={() => run(() => endSessions().catch(warn("end_sessions")).finally(onChanged))}>
      <MonitorOff size={16} aria-hidden="true" />
      {t("app.endSession")}
    </Button>
  );
}

function KillSwitch({ status, onChanged, buttonRef }: { status: HomeStatus; onChanged: () => void; buttonRef: React.RefObject<HTMLButtonElement> }) {
  const { t } = useI18n();
  const [confirm, setConfirm] = useState(false);
  const [busy, run] = useInFlight();
  const cancelRef = useRef<HTMLButtonElement>(null);
  if (status.paused) {
    return (
      <Button ref={buttonRef} variant="primary" size="block" busy={busy} onClick={() => run(() => resumeSessions().catch(warn("resume_sessions")).finally(onChanged))}>
        <Play size={16} aria-hidden="true" />
        {t("app.resume")}
      </Button>
    );
  }
  const someone = (status.sessions ?? []).length > 0;
  const closeDialog = () => {
    setConfirm(false);
    requestAnimationFrame(() => buttonRef.current?.focus());
  };
  return (
    <>
      <Button ref={buttonRef} variant={someone ? "destructive" : "dangerQuiet"} size="block" aria-haspopup="dialog" onClick={() => setConfirm(true)}>
        <Unplug size={16} aria-hidden="true" />
        {t("app.killSwitch")}
      </Button>
      {confirm && (
        <Dialog
          title={t("app.killSwitchConfirm")}
          onClose={closeDialog}
          initialFocus={cancelRef}
          footer={
            <div className="button-pair">
              <Button ref={cancelRef} onClick={closeDialog}>
                {t("common.cancel")}
              </Button>
              <Button
                variant="dangerSolid"
                busy={busy}
                onClick={() =>
                  run(() =>
                    killSwitch().then(
                      () => {
                        onChanged();
                        closeDialog();
                      },
                      warn("kill_switch"),
                    ),
                  )
                }
              >
                {t("app.killSwitchConfirmAction")}
              </Button>
            </div>
          }
        >
          {null}
        </Dialog>
      )}
    </>
  );
}

const ZONES = ["loading", "refused", "steps", "autostart", "card"] as const;

function Zone({
  status,
  trusted,
  onShowCode,
  onOpenRow,
  rowRef,
  onChanged,
}: {
  status: HomeStatus;
  trusted: TrustedWindowView | null;
  onShowCode: () => void;
  onOpenRow: (key: string) => void;
  rowRef: (key: string, el: HTMLElement | null) => void;
  onChanged: () => void;
}) {
  const { t } = useI18n();
  const [hold, setHold] = useState(false);
  const holdTimer = useRef<ReturnType<typeof setTimeout>>();
  const lastRefusal = useRef<string>("fatal");
  if (typeof status.refusal === "string" && status.refusal in REFUSAL_TEXTS) lastRefusal.current = status.refusal;
  useEffect(() => () => clearTimeout(holdTimer.current), []);
  const zone = typeof status.home?.zone === "string" && (ZONES as readonly string[]).includes(status.home.zone) ? status.home.zone : "loading";
  const current = zone === "refused" && hold ? "loading" : zone;
  useLogChange(`[home] zone ${current}${hold ? " (reconnect hold)" : ""}`);
  useLogChange(zone === "refused" ? `[home] the zone shows the refusal ${lastRefusal.current}; the toast stays hidden` : null);
  const reconnect = () => {
    if (hold) return;
    setHold(true);
    holdTimer.current = setTimeout(() => setHold(false), RECONNECT_HOLD_MS);
    retryConnection().catch(warn("retry_connection")).finally(onChanged);
  };
  const refusal = REFUSAL_TEXTS[lastRefusal.current];
  const layer = (name: string, body: ReactNode) => (
    <Layer key={name} name={name} current={name === current}>
      {body}
    </Layer>
  );
  return (
    <div className="zone" data-zone={current}>
      {layer("loading", <div className="center zone-loading"><Spinner label={t("common.loading")} /></div>)}
      {layer(
        "refused",
        <div className="zone-refused">
          <p className="refused-line">
            <TriangleAlert size={16} aria-hidden="true" className="text-danger" />
            <span>{t(refusal.key)}</span>
          </p>
          {refusal.retry && (
            <Button variant="primary" size="block" onClick={reconnect}>
              {t("app.reconnect")}
            </Button>
          )}
        </div>,
      )}
      {layer("steps", <PairingSteps status={status} onShowCode={onShowCode} />)}
      {layer("autostart", <AutostartCard onChanged={onChanged} />)}
      {layer("card", <RowsCard status={status} trusted={trusted} onOpenRow={onOpenRow} rowRef={rowRef} onChanged={onChanged} />)}
    </div>
  );
}

// A layer of the zone: all of them keep their place, only the current one
// is visible, focusable and read out.
function Layer({ name, current, children }: { name: string; current: boolean; children: ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (current) ref.current?.removeAttribute("inert");
    else ref.current?.setAttribute("inert", "");
  }, [current]);
  return (
    <div ref={ref} data-layer={name} className="zone-layer" data-current={current} aria-hidden={current ? undefined : true}>
      {children}
    </div>
  );
}

function PairingSteps({ status, onShowCode }: { status: HomeStatus; onShowCode: () => void }) {
  const { t } = useI18n();
  const request = status.home?.steps === "request";
  const tones: StepTone[] = request ? ["done", "done", "now"] : ["now", "later", "later"];
  const icons = [Link, FileKey2, request ? ChevronRight : ShieldCheck];
  const texts = [
    t("app.stepShowCode", { button: t("app.showCode") }),
    t("app.stepEnterInApp"),
    t("app.stepAllow", { button: t("app.pairApprove") }),
  ];
  const step3 = () =>
    showPairRequest()
      .then((shown) => {
        if (shown === false) console.debug("[home] no request window to bring forward: the request went");
      })
      .catch(warn("show_pair_request"));
  return (
    <div className="zone-steps">
      <Card as="ol">
        {texts.map((text, i) => {
          const Icon = icons[i];
          const tone = tones[i];
          const body = (
            <>
              <StepMark n={i + 1} tone={tone} size="card" />
              <span className="flex-1">{text}</span>
              <Icon size={16} aria-hidden="true" className={tone === "now" ? "text-accent" : "text-muted"} />
            </>
          );
          return (
            <li key={i} className={cn("step-card-row", tone === "now" ? "text-ink" : "text-muted")} data-tone={tone}
              aria-current={request && tone === "now" ? "step" : undefined}>
              {i === 2 && request ? (
                <button type="button" className="step-card-button" onClick={step3}>
                  {body}
                </button>
              ) : (
                body
              )}
            </li>
          );
        })}
      </Card>
      <Button variant="primary" size="block" busy={request} onClick={onShowCode}>
        <Link size={16} aria-hidden="true" />
        {t("app.showCode")}
      </Button>
    </div>
  );
}

function AutostartCard({ onChanged }: { onChanged: () => void }) {
  const { t } = useI18n();
  const [busy, run] = useInFlight();
  const answer = (enable: boolean) =>
    run(() => answerAutostartOffer(enable).catch(warn(`answer_autostart_offer (${enable})`)).finally(onChanged));
  return (
    <Card className="autostart-card">
      <Power size={20} aria-hidden="true" className="text-accent" />
      <p className="text-ink autostart-title">{t("app.cardAutostartTitle")}</p>
      <p className="text-muted">{t("app.cardAutostartText")}</p>
      <div className="button-pair">
        <Button busy={busy} onClick={() => answer(false)}>
          {t("app.cardAutostartNo")}
        </Button>
        <Button variant="primary" busy={busy} onClick={() => answer(true)}>
          {t("app.cardAutostartOn")}
        </Button>
      </div>
    </Card>
  );
}

function HomeRow({
  name,
  title,
  about,
  second,
  tone,
  wrap,
  trailing,
  control,
  note,
  onOpen,
  rowRef,
}: {
  name: string;
  title: string;
  about?: string;
  second?: ReactNode;
  tone?: "danger" | "attention";
  wrap?: boolean;
  trailing?: ReactNode;
  control?: ReactNode;
  note?: ReactNode;
  onOpen: (key: string) => void;
  rowRef: (key: string, el: HTMLElement | null) => void;
}) {
  const ref = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    rowRef(name, ref.current);
    return () => rowRef(name, null);
  }, [name, rowRef]);
  return (
    <div className="home-row" data-row={name}>
      <div className="home-row-main">
        <button ref={ref} type="button" className="home-row-button" onClick={() => onOpen(name)}>
          <span className="home-row-text">
            <span className="home-row-title" title={about}>
              {title}
            </span>
            {second !== undefined && second !== null && (
              <span className={cn("home-row-second", tone ? `text-${tone}` : "text-faint", wrap ? "clamp-2" : "ellipsis")}>{second}</span>
            )}
          </span>
          {trailing}
        </button>
        {control && <div className="home-row-control">{control}</div>}
      </div>
      {note}
    </div>
  );
}

const DRIVER_ROWS: Record<string, { second: string; danger: boolean; control: "install" | "installPrimary" | "check" | "reinstall" | null }> = {
  checking: { second: "app.fakerInputChecking", danger: false, control: null },
  not_installed: { second: "app.fakerInputUnavailable", danger: false, control: "install" },
  needed: { second: "app.homeDriverNeeded", danger: true, control: "installPrimary" },
  installed: { second: "app.fakerInputAvailable", danger: false, control: "check" },
  broken: { second: "app.fakerInputDeviceMissing", danger: true, control: "reinstall" },
  unknown: { second: "app.fakerInputUnknown", danger: false, control: null },
};

function RowsCard({
  status,
  trusted,
  onOpenRow,
  rowRef,
  onChanged,
}: {
  status: HomeStatus;
  trusted: TrustedWindowView | null;
  onOpenRow: (key: string) => void;
  rowRef: (key: string, el: HTMLElement | null) => void;
  onChanged: () => void;
}) {
  const { t, locale } = useI18n();
  const home = status.home ?? {};
  const [windowsLanguage, setWindowsLanguage] = useState<unknown>(null);
  const changed = useRef(onChanged);
  changed.current = onChanged;
  const readDriver = () =>
    getFakerInputStatus(false)
      .then((answer) => setWindowsLanguage(answer?.windows_language ?? null))
      .catch(warn("get_fakerinput_status (main view)"))
      .finally(() => changed.current());
  useEffect(() => {
    readDriver();
    const onVisible = () => document.visibilityState === "visible" && readDriver();
    document.addEventListener("visibilitychange", onVisible);
    return () => document.removeEventListener("visibilitychange", onVisible);
  }, []);
  const maintenance = useDriverMaintenance(readDriver);

  const driver = typeof home.driver === "string" ? home.driver : "hidden";
  const driverRow = DRIVER_ROWS[driver];
  const driverControl = driverRow?.control;

  const bindings = status.bindings ?? [];
  let accessSecond: string | null = null;
  let accessAttention = false;
  if (home.new_device_id === true) {
    // config.json was damaged and nothing kept the PC's device id: the
    // server knows it as a new device, and every browser must pair again.
    accessSecond = t("app.homeNewDeviceId");
    accessAttention = true;
  } else if (trusted) {
    if (trusted.state === "damaged" && trusted.trusted_mode) {
      accessSecond = t("app.trustedHomeDamaged");
      accessAttention = true;
    } else accessSecond = t(trusted.trusted_mode ? "app.trustedHomeOn" : "app.trustedHomeBase");
  }
  const journalLine = journalRowLine(t, home.journal_last ?? null, locale);
  useLogChange(`[home] History line: ${journalLine.before}${journalLine.name ?? ""}${journalLine.after}`);

  return (
    <Card className="rows-card">
      {driverRow && (
        <HomeRow
          name="driver"
          title={t("app.fakerInputTitle")}
          about={t("app.fakerInputAbout")}
          second={t(driverRow.second)}
          tone={driverRow.danger ? "danger" : undefined}
          onOpen={onOpenRow}
          rowRef={rowRef}
          control={
            driverControl === "check" ? (
              <Check size={16} className="text-muted" aria-hidden="true" />
            ) : driverControl ? (
              <Button
                size="xs"
                variant={driverControl === "installPrimary" ? "primary" : "secondary"}
                disabled={maintenance.busy}
                onClick={() => maintenance.open(driverControl === "reinstall" ? "reinstall" : "install")}
              >
                {t(driverControl === "reinstall" ? "app.fakerInputReinstall" : "app.fakerInputInstall")}
              </Button>
            ) : undefined
          }
        />
      )}
      <GameRow status={status} onOpenRow={onOpenRow} rowRef={rowRef} onChanged={onChanged} />
      <HomeRow
        name="access"
        title={t("app.access")}
        second={accessSecond}
        tone={accessAttention ? "attention" : undefined}
        wrap={accessAttention}
        onOpen={onOpenRow}
        rowRef={rowRef}
        trailing={
          <span className="home-row-trailing text-muted">
            {bindings.length}
            <ChevronRight size={16} aria-hidden="true" />
          </span>
        }
      />
      <HomeRow
        name="journal"
        title={t("app.journal")}
        second={<NameLine parts={journalLine} />}
        onOpen={onOpenRow}
        rowRef={rowRef}
        trailing={<ChevronRight size={16} aria-hidden="true" className="text-muted" />}
      />
      <DriverDialog model={maintenance} windowsLanguage={windowsLanguage} />
    </Card>
  );
}

function GameRow({
  status,
  onOpenRow,
  rowRef,
  onChanged,
}: {
  status: HomeStatus;
  onOpenRow: (key: string) => void;
  rowRef: (key: string, el: HTMLElement | null) => void;
  onChanged: () => void;
}) {
  const { t } = useI18n();
  const home = status.home ?? {};
  const game = typeof home.game === "string" ? home.game : "off";
  const [picker, setPicker] = useState(false);
  const running = useRef(false);
  const run = (what: string, call: () => Promise<unknown>) => {
    if (running.current) return;
    running.current = true;
    call()
      .catch(warn(`${what} (main view)`))
      .finally(() => {
        running.current = false;
        onChanged();
      });
  };
  const choose = (
    <Button size="xs" onClick={() => setPicker(true)} aria-haspopup="dialog">
      {t("app.homeChooseGame")}
    </Button>
  );
  const second =
    game === "on" ? (
      <MiddleCut text={home.game_name ?? ""} translate="no" />
    ) : game === "no_game" ? (
      t("app.gameOnlyNoGame")
    ) : (
      t("app.homeGameOnlyOff")
    );
  return (
    <>
      <HomeRow
        name="game"
        title={t("app.homeGameOnlyTitle")}
        about={t("app.gameOnlyAbout")}
        second={second}
        tone={game === "no_game" ? "danger" : undefined}
        wrap={game === "no_game"}
        onOpen={onOpenRow}
        rowRef={rowRef}
        control={
          game === "on" || game === "off" ? (
            <Switch
              checked={game === "on"}
              label={t("app.gameOnlyToggle")}
              title={t("app.gameOnlyToggle")}
              onChange={(next) => run(`set_game_only (${next})`, () => setGameOnly(next, "home"))}
            />
          ) : (
            choose
          )
        }
        note={home.game_helper_update === true ? <HelperUpdateLine onChanged={onChanged} /> : undefined}
      />
      {picker && (
        <GamePicker
          onClose={() => setPicker(false)}
          onPick={(w) => {
            setPicker(false);
            run("set_game_window", () => setGameWindow(w.exe_path, w.window_class, { enable: true, from: "home" }));
          }}
        />
      )}
    </>
  );
}

function HelperUpdateLine({ onChanged }: { onChanged: () => void }) {
  const { t } = useI18n();
  const [waiting, setWaiting] = useState(false);
  const [error, setError] = useState<null | "not_found" | "failed">(null);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  const alive = useRef(true);
  useEffect(() => {
    console.debug("[home] the helper update line is shown");
    return () => {
      alive.current = false;
      clearTimeout(timer.current);
      console.debug("[home] the helper update line went");
    };
  }, []);
  const update = () => {
    if (waiting) return;
    setWaiting(true);
    setError(null);
    updateGameHelper()
      .then((view) => {
        if (!alive.current) return;
        const helper = view?.helper;
        if (helper && helper.enabled && !helper.mismatch && helper.outdated) setWaiting(false);
        else timer.current = setTimeout(() => alive.current && setWaiting(false), HELPER_WAIT_MS);
      })
      .catch((e) => {
        warn("update_game_helper (main view)")(e);
        if (!alive.current) return;
        setError(errorText(e) === "not_found" ? "not_found" : "failed");
        setWaiting(false);
      })
      .finally(onChanged);
  };
  const [key, tone] = waiting
    ? ["app.gameHelperWaiting", "text-muted"]
    : error === "not_found"
      ? ["app.gameHelperNotFound", "text-danger"]
      : error === "failed"
        ? ["app.gameHelperFailed", "text-danger"]
        : ["app.gameHelperUpdateHint", "text-attention"];
  return (
    <div className="helper-line">
      <span className={cn("text-hint", tone)} aria-live="polite">
        {t(key)}
      </span>
      {!waiting && (
        <Button size="xs" className="stretch-hit" onClick={update}>
          {t("app.gameHelperUpdateInstall")}
        </Button>
      )}
    </div>
  );
}
