import { useCallback, useEffect, useRef, useState } from "react";
import { useI18n } from "./i18n/provider";
import { cancelPairing, errorText, requestPairing } from "./ipc/commands";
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
// for at once), the owner, the expiry or the program's panel closes it.
function useOverlay(status: HomeStatus | null) {
  const [open, setOpen] = useState(false);
  const seenFirst = useRef(false);
  const lastPanel = useRef<string>("closed");

  const close = useCallback((reason: CloseReason) => {
    setOpen(false);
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
    if (open && changed && (panel === "redeemed" || panel === "paired")) close(panel);
  }, [status, open, close]);

  return { open, show, close };
}

type View = "main" | "settings" | "access" | "journal";
const TITLES: Record<Exclude<View, "main">, string> = {
  settings: "app.settings",
  access: "app.access",
  journal: "app.journal",
};

function SubViewHeader({ title, onBack, backRef }: { title: string; onBack: () => void; backRef: React.RefObject<HTMLButtonElement> }) {
  const { t } = useI18n();
  return (
    <header className="subview-header">
      <button ref={backRef} type="button" className="button-icon" aria-label={t("common.back")} title={t("common.back")} onClick={onBack}>
        <ArrowLeft size={16} aria-hidden="true" />
      </button>
      <h1 className="subview-title">{title}</h1>
    </header>
  );
}

// Which view the main window shows, and where focus goes on each move:
// into a sub-view its back button, back to main the control that opened it.
function useNavigation() {
  const [view, setView] = useState<View>("main");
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
  const go = (to: Exclude<View, "main">, from: string) => {
    origin.current = from;
    console.debug(`[view] ${view} → ${to} (from ${from})`);
    setView(to);
  };
  const goBack = () => {
    console.debug(`[view] ${view} → main (back)`);
    setView("main");
  };
  const register = (key: string) => (el: HTMLElement | null) => {
    if (el) targets.current.set(key, el);
    else targets.current.delete(key);
  };
  return { view, go, goBack, register, back };
}

export function MainWindow() {
  const { ready, t } = useI18n();
  const { status, loaded, refresh } = useStatus();
  const overlay = useOverlay(status);
  const nav = useNavigation();
  if (!ready || !loaded) return <Busy />;
  if (!status) return <div className="fill" />;
  return (
    <div className="column">
      {nav.view === "main" ? (
        <MainView status={status} onShowCode={overlay.show} onSettings={() => nav.go("settings", "gear")} gearRef={nav.register("gear")} onRefresh={refresh} />
      ) : (
        <>
          <SubViewHeader title={t(TITLES[nav.view])} onBack={nav.goBack} backRef={nav.back} />
          <div className="subview-body">{nav.view === "settings" && <SettingsView />}</div>
        </>
      )}
      {overlay.open && <PairingOverlay status={status} onClose={overlay.close} />}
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
