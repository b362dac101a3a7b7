// The game picker: the open top-level windows, refreshed on demand, each a
// button that hands the window to the caller.
import { useCallback, useEffect, useRef, useState } from "react";
import { RefreshCw } from "lucide-react";
import { useT } from "../i18n/provider";
import { errorText, listGameWindows } from "../ipc/commands";
import { Dialog } from "../ui/Dialog";
import { Button, MiddleCut } from "../ui/primitives";
import { cn } from "../ui/cn";

export interface GameWindow {
  exe_path: string;
  exe_name: string;
  window_class: string;
  title: string;
  needs_driver: boolean;
}

type Picker = { kind: "loading" } | { kind: "failed" } | { kind: "ready"; windows: GameWindow[] };

const asWindows = (value: unknown): GameWindow[] =>
  (Array.isArray(value) ? value : []).filter(
    (w): w is GameWindow => w !== null && typeof w === "object" && typeof (w as GameWindow).exe_path === "string",
  );

// The arrows stop at a whole turn: the wait until the next whole second
// counted from the press.
export const spinRest = (elapsedMs: number) => 1_000 - (elapsedMs % 1_000);

export function GamePicker({ onPick, onClose }: { onPick: (w: GameWindow) => void; onClose: () => void }) {
  const t = useT();
  const [state, setState] = useState<Picker>({ kind: "loading" });
  const [reloading, setReloading] = useState(false);
  const [spin, setSpin] = useState(false);
  const reading = useRef(false);
  const alive = useRef(true);
  const spinTimer = useRef<ReturnType<typeof setTimeout>>();

  const read = useCallback((pressed: boolean) => {
    if (reading.current) return;
    reading.current = true;
    const started = Date.now();
    if (pressed) setSpin(true);
    setReloading(true);
    listGameWindows()
      .then((list) => alive.current && setState({ kind: "ready", windows: asWindows(list) }))
      .catch((error) => {
        console.warn(`[ipc] list_game_windows failed: ${errorText(error)}`);
        if (alive.current) setState({ kind: "failed" });
      })
      .finally(() => {
        reading.current = false;
        if (!alive.current) return;
        setReloading(false);
        if (pressed) spinTimer.current = setTimeout(() => alive.current && setSpin(false), spinRest(Date.now() - started));
      });
  }, []);

  useEffect(() => {
    alive.current = true;
    read(false);
    return () => {
      alive.current = false;
      clearTimeout(spinTimer.current);
    };
  }, [read]);

  const later = reloading && state.kind !== "loading";
  return (
    <Dialog
      title={t("app.gameOnlyPickerTitle")}
      wide
      onClose={onClose}
      footer={
        <Button variant="ghost" size="sm" busy={spin} onClick={() => read(true)}>
          <RefreshCw size={16} aria-hidden="true" className={spin ? "spin" : undefined} />
          {t("app.gameOnlyRefresh")}
        </Button>
      }
    >
      <p className="text-hint">{t("app.gameOnlyPickerHint")}</p>
      <div className={cn("picker-list", later && "picker-reloading")} aria-busy={later ? true : undefined}>
        {state.kind === "loading" && <p className="picker-note text-faint">{t("common.loading")}</p>}
        {state.kind === "failed" && <p className="picker-note text-danger">{t("app.gameOnlyPickerFailed")}</p>}
        {state.kind === "ready" && state.windows.length === 0 && (
          <p className="picker-note text-faint">{t("app.gameOnlyPickerEmpty")}</p>
        )}
        {state.kind === "ready" &&
          state.windows.map((w, i) => (
            <button key={i} type="button" className="picker-item" title={`${w.title}\n${w.exe_path}`} onClick={() => onPick(w)}>
              <span className="picker-head">
                <MiddleCut text={w.exe_name ?? ""} translate="no" />
                {w.needs_driver && <span className="text-danger picker-driver">{t("app.gamePickerNeedsDriver")}</span>}
              </span>
              <span className="text-hint ellipsis">{w.title}</span>
            </button>
          ))}
      </div>
    </Dialog>
  );
}
