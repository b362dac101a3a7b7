import { useCallback, useEffect, useRef, useState } from "react";
import { useI18n } from "./i18n/provider";
import { cancelPairing, errorText, requestPairing } from "./ipc/commands";
import type { HomeStatus } from "./ipc/types";
import { useStatus } from "./ipc/useStatus";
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

export function MainWindow() {
  const { ready } = useI18n();
  const { status, loaded } = useStatus();
  const overlay = useOverlay(status);
  if (!ready || !loaded) return <Busy />;
  if (!status) return <div className="fill" />;
  return (
    <div className="column">
      <MainView status={status} onShowCode={overlay.show} />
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
