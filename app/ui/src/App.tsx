import { useCallback, useEffect, useRef, useState } from "react";
import { useI18n } from "./i18n/provider";
import { cancelPairing, errorText, inShell, mainWindowRatio, requestPairing } from "./ipc/commands";
import { useTrusted } from "./ipc/useTrusted";
import { Button } from "./ui/primitives";
import { AccessView } from "./views/AccessView";
import { JournalView } from "./views/JournalView";
import type { HomeStatus } from "./ipc/types";
import { useStatus } from "./ipc/useStatus";
import { ArrowLeft } from "lucide-react";
import { SettingsView } from "./views/SettingsView";
import { MainView } from "./views/MainView";
import { PairingOverlay } from "./views/PairingOverlay";
import { PairRequestWindow } from "./views/PairRequestWindow";

function Busy() {
  return <div className="fill" aria-busy="true" />;
}

type CloseReason = "closed" | "expired" | "redeemed" | "paired";
const panelOf = (status: HomeStatus | null) =>
  typeof status?.pairing_panel === "string" ? status.pairing_panel : "closed";

// The pairing overlay's open and close: the owner opens it (a code is asked
// for at once), the owner, the expiry or the program's panel closes it. A
// panel the program opened without this page (a code asked for through its
// command socket) opens the overlay too, so that the owner sees that code
// and can close it, which voids it.
function useOverlay(status: HomeStatus | null) {
  const [open, setOpen] = useState(false);
  const seenFirst = useRef(false);
  const lastPanel = useRef<string>("closed");

  const close = useCallback((reason: CloseReason) => {
    setOpen(false);
    // A status read before the owner's close reached the program still
    // says "open": that is this panel, not a new one to show again.
    if (reason === "closed" || reason === "expired") lastPanel.current = "open";
    cancelPairing(reason).catch((error) =>
      console.warn(`[ipc] cancel_pairing (${reason}) failed: ${errorText(error)}`),
    );
  }, []);

  const show = useCallback(() => {
    setOpen(true);
    lastPanel.current = "opened by the owner";
    requestPairing("opened").catch((error) => console.warn(`[ipc] request_pairing (opened) failed: ${errorText(error)}`));
  }, []);

  useEffect(() => {
    if (!status) return;
    const panel = panelOf(status);
    if (!seenFirst.current) {
      seenFirst.current = true;
      lastPanel.current = panel;
      if (panel === "open") setOpen(true);
      return;
    }
    const changed = panel !== lastPanel.current;
    lastPanel.current = panel;
    if (!open && changed && panel === "open") {
      console.debug("[pairing] the program opened the pairing panel: the overlay shows its code");
      setOpen(true);
    }
    if (open && changed && (panel === "redeemed" || panel === "paired")) close(panel);
  }, [status, open, close]);

  return { open, show, close };
}

type View = "main" | "settings" | "access" | "journal";
export type SettingsFocus = null | "driver" | "gameOnly";
const TITLES: Record<Exclude<View, "main">, string> = {
  settings: "app.settings",
  access: "app.access",
  journal: "app.journal",
};

function SubViewHeader({ title, onBack, backRef }: { title: string; onBack: () => void; backRef: React.RefObject<HTMLButtonElement> }) {
  const { t } = useI18n();
  return (
    <header className="subview-header">
      <Button ref={backRef} variant="ghost" size="icon" aria-label={t("common.back")} title={t("common.back")} onClick={onBack}>
        <ArrowLeft size={16} aria-hidden="true" />
      </Button>
      <h1 className="subview-title">{title}</h1>
    </header>
  );
}

// Which view the main window shows, and where focus goes on each move:
// into a sub-view its back button, back to main the control that opened it.
function useNavigation() {
  const [view, setView] = useState<View>("main");
  const [focus, setFocus] = useState<SettingsFocus>(null);
  const origin = useRef<string>("gear");
  const targets = useRef(new Map<string, HTMLElement>());
  const back = useRef<HTMLButtonElement>(null);
  const previous = useRef<View>("main");
  useEffect(() => {
    if (previous.current === view) return;
    previous.current = view;
    if (view === "main") targets.current.get(origin.current)?.focus();
    else back.current?.focus();
  }, [view]);
  const go = (to: Exclude<View, "main">, from: string, at: SettingsFocus = null) => {
    origin.current = from;
    setFocus(at);
    console.debug(`[view] ${view} → ${to} (from ${from}${at ? `, at ${at}` : ""})`);
    setView(to);
  };
  const goBack = () => {
    console.debug(`[view] ${view} → main (back)`);
    setView("main");
  };
  const openRow = (key: string) => {
    if (key === "driver") go("settings", key, "driver");
    else if (key === "game") go("settings", key, "gameOnly");
    else if (key === "access" || key === "journal") go(key, key);
  };
  const register = useCallback((key: string, el: HTMLElement | null) => {
    if (el) targets.current.set(key, el);
    else targets.current.delete(key);
  }, []);
  return { view, focus, go, goBack, openRow, register, back };
}

// The page's device pixel ratio, told to the program at start and on every
// change of the resolution query.
export function useWindowRatioReport() {
  useEffect(() => {
    let last: number | null = null;
    let query: MediaQueryList | null = null;
    let ended = false;
    const report = () => {
      const ratio = window.devicePixelRatio || 1;
      if (ratio === last) return;
      last = ratio;
      mainWindowRatio(ratio)
        .then(() => console.debug(`[window] drawn at ×${ratio}; the program was told`))
        .catch((error) => {
          last = null;
          if (inShell) console.warn(`[ipc] main_window_ratio (×${ratio}) failed: ${errorText(error)}`);
        });
    };
    const watch = () => {
      if (ended || typeof window.matchMedia !== "function") return;
      query?.removeEventListener("change", onChange);
      query = window.matchMedia(`(resolution: ${window.devicePixelRatio || 1}dppx)`);
      query.addEventListener("change", onChange);
    };
    const onChange = () => {
      report();
      watch();
    };
    report();
    watch();
    return () => {
      ended = true;
      query?.removeEventListener("change", onChange);
    };
  }, []);
}

// Once per window: how long after the first status read the server's list
// of people came, and what was shown before it.
function useAccessListTiming(status: HomeStatus | null) {
  const first = useRef<{ at: number; what: string | null } | null>(null);
  const done = useRef(false);
  useEffect(() => {
    if (!status || done.current) return;
    const shown = () =>
      status.access === "cache" ? `cache (${(status.bindings ?? []).length})` : String(status.access ?? "nothing");
    if (!first.current) first.current = { at: Date.now(), what: status.bindings_known ? null : shown() };
    else if (!status.bindings_known && first.current.what !== null) first.current.what = shown();
    if (!status.bindings_known) return;
    done.current = true;
    const n = (status.bindings ?? []).length;
    console.info(
      `[status] access list from the server ${Date.now() - first.current.at} ms after the first read: ${n} binding(s); shown before it: ${first.current.what ?? "nothing (it was there at the first read)"}`,
    );
  }, [status]);
}

// A list from a newer agent that is not one reads as empty.
const list = <T,>(value: T[] | null | undefined): T[] => (Array.isArray(value) ? value : []);

export function MainWindow() {
  const { ready, t } = useI18n();
  const { status, loaded, refresh } = useStatus();
  const overlay = useOverlay(status);
  const nav = useNavigation();
  const rev = typeof status?.trusted_rev === "number" ? String(status.trusted_rev) : "-";
  const { trusted, reload } = useTrusted(`${nav.view}#${rev}`);
  useWindowRatioReport();
  useAccessListTiming(status);
  if (!ready || !loaded) return <Busy />;
  if (!status) return <div className="fill" />;
  return (
    <div className="column">
      {nav.view === "main" ? (
        <MainView
          status={status}
          trusted={trusted}
          onShowCode={overlay.show}
          onSettings={() => nav.go("settings", "gear")}
          onOpenRow={nav.openRow}
          gearRef={(el) => nav.register("gear", el)}
          rowRef={nav.register}
          onChanged={refresh}
        />
      ) : (
        <>
          <SubViewHeader title={t(TITLES[nav.view])} onBack={nav.goBack} backRef={nav.back} />
          <div className="subview-body">
            {nav.view === "settings" && <SettingsView status={status} onRefresh={refresh} focus={nav.focus} />}
            {nav.view === "access" && (
              <AccessView
                sessions={list(status.sessions)}
                bindings={list(status.bindings)}
                heldPair={status.held_pair ?? null}
                ownerRequestBusy={status.owner_request_busy === true}
                trusted={trusted}
                onTrustedChanged={reload}
                onChanged={refresh}
                onShowCode={overlay.show}
              />
            )}
            {nav.view === "journal" && (
              <JournalView
                bindings={list(status.bindings)}
                parties={list(trusted?.parties)}
                ownerRequestBusy={status.owner_request_busy === true}
                onChanged={refresh}
              />
            )}
          </div>
        </>
      )}
      {overlay.open && <PairingOverlay status={status} onClose={overlay.close} onRefresh={refresh} />}
    </div>
  );
}

type Choice = "main" | "pair-request" | null;

export function Root() {
  const [choice, setChoice] = useState<Choice>(() =>
    window.location.hash === "#/pair-request" ? "pair-request" : null,
  );
  useEffect(() => {
    if (choice !== null) return;
    let alive = true;
    import("./ipc/window")
      .then((module) => module.currentLabel())
      .then((label) => alive && setChoice(label === "pair-request" ? "pair-request" : "main"))
      .catch(() => alive && setChoice("main"));
    return () => {
      alive = false;
    };
  }, [choice]);
  if (choice === null) return <Busy />;
  return choice === "pair-request" ? <PairRequestWindow /> : <MainWindow />;
}
