// The owner's two hotkeys, with key capture: one row captures at a time,
// and the program lifts its hotkeys while keys are captured.
import { useEffect, useRef, useState } from "react";
import { useI18n } from "../../i18n/provider";
import { Section } from "./Section";
import {
  errorText,
  getHotkeys,
  STATUS_POLL_MS,
  hotkeyCapture,
  hotkeyRefusal,
  resetHotkey,
  setHotkey,
  type HotkeyAction,
  type HotkeyCode,
} from "../../ipc/commands";
import type { HotkeyCombo, HotkeyView } from "../../ipc/types";
import { Button, Card } from "../../ui/primitives";
import { cn } from "../../ui/cn";
import { visibleTicker } from "../../ipc/visibleTicker";

export const CAPTURE_MS = 60_000;
const ACTIONS: { action: HotkeyAction; label: string }[] = [
  { action: "end_session", label: "app.endSession" },
  { action: "pause", label: "app.killSwitch" },
];
const MODIFIER_KEYS = ["Control", "Shift", "Alt", "Meta", "OS"];

export type CaptureKey =
  | { kind: "wait" }
  | { kind: "cancel" }
  | { kind: "clear" }
  | { kind: "send"; combo: HotkeyCombo };

// How a key pressed while capturing is read.
export function readCaptureKey(e: Pick<KeyboardEvent, "key" | "code" | "repeat" | "ctrlKey" | "altKey" | "shiftKey" | "metaKey">): CaptureKey {
  if (e.repeat || MODIFIER_KEYS.some((m) => e.code.startsWith(m)) || MODIFIER_KEYS.includes(e.key)) return { kind: "wait" };
  if (e.key === "Escape") return { kind: "cancel" };
  if (e.key === "Backspace" && !e.ctrlKey && !e.altKey && !e.metaKey) return { kind: "clear" };
  return { kind: "send", combo: { ctrl: e.ctrlKey, alt: e.altKey, shift: e.shiftKey, win: e.metaKey, code: e.code } };
}

function refusalLine(t: (k: string, v?: Record<string, unknown>) => string, code: HotkeyCode, other: string) {
  return code === "duplicate" ? t("app.hotkeyDuplicate", { action: other }) : t("app.hotkeyNeedsModifier");
}

export function HotkeysSection() {
  const { t } = useI18n();
  const [view, setView] = useState<HotkeyView | null>(null);
  const [capturing, setCapturing] = useState<HotkeyAction | null>(null);
  const [captureRefusal, setCaptureRefusal] = useState<HotkeyCode | null>(null);
  const [resetRefusal, setResetRefusal] = useState<Partial<Record<HotkeyAction, HotkeyCode>>>({});
  const saving = useRef(false);
  const resetting = useRef(false);
  const alive = useRef(true);
  const buttons = useRef(new Map<HotkeyAction, HTMLButtonElement>());
  const timer = useRef<ReturnType<typeof setTimeout>>();
  // The capture calls go one after another, only on a change.
  const sentActive = useRef(false);
  const chain = useRef<Promise<unknown>>(Promise.resolve());

  const held = useRef(false);
  // Views taken so far: a read answered after a newer view came (a change
  // made meanwhile) is older than what is shown and is dropped.
  const taken = useRef(0);
  const take = (answer: unknown) => {
    if (!alive.current || !answer || typeof answer !== "object") return;
    held.current = true;
    taken.current++;
    setView(answer as HotkeyView);
  };
  // The keys in force, whatever came first: the view's opening or the
  // agent's hotkeys. A read refused or failed (the agent not ready yet) is
  // made again every STATUS_POLL_MS while the window is seen, until one
  // answers; once they are shown, each time the window is seen again they
  // are read anew, so that a change made meanwhile shows.
  useEffect(() => {
    alive.current = true;
    held.current = false;
    let warned = false;
    let asking = false;
    let seen = true;
    const read = () => {
      if (asking) return;
      asking = true;
      const before = taken.current;
      getHotkeys()
        .then((answer) => taken.current === before && take(answer), (error) => {
          if (warned) return;
          warned = true;
          console.warn(`[ipc] get_hotkeys failed: ${errorText(error)}; asked again until it answers`);
        })
        .finally(() => {
          asking = false;
        });
    };
    const stopTicker = visibleTicker(() => {
      const again = !seen;
      seen = true;
      if (again || !held.current) read();
    }, STATUS_POLL_MS);
    const onHidden = () => {
      if (document.visibilityState === "hidden") seen = false;
    };
    document.addEventListener("visibilitychange", onHidden);
    return () => {
      stopTicker();
      document.removeEventListener("visibilitychange", onHidden);
      alive.current = false;
      clearTimeout(timer.current);
      if (sentActive.current) {
        sentActive.current = false;
        chain.current = chain.current.then(() =>
          hotkeyCapture(false).catch((error) => console.warn(`[ipc] hotkey_capture (false) failed: ${errorText(error)}`)),
        );
      }
    };
  }, []);

  const active = capturing !== null;
  useEffect(() => {
    if (active === sentActive.current) return;
    sentActive.current = active;
    chain.current = chain.current.then(() =>
      hotkeyCapture(active)
        .then(take)
        .catch((error) => console.warn(`[ipc] hotkey_capture (${active}) failed: ${errorText(error)}`)),
    );
  }, [active]);

  const start = (action: HotkeyAction) => {
    setCapturing(action);
    setCaptureRefusal(null);
    setResetRefusal((r) => ({ ...r, [action]: undefined }));
    clearTimeout(timer.current);
    timer.current = setTimeout(() => alive.current && setCapturing(null), CAPTURE_MS);
  };
  const end = () => {
    clearTimeout(timer.current);
    setCapturing(null);
    setCaptureRefusal(null);
  };

  const onKey = (action: HotkeyAction, event: React.KeyboardEvent) => {
    if (capturing !== action) return;
    event.preventDefault();
    event.stopPropagation();
    if (saving.current) return;
    const read = readCaptureKey(event.nativeEvent);
    if (read.kind === "wait") return;
    if (read.kind === "cancel") return end();
    const combo = read.kind === "clear" ? null : read.combo;
    saving.current = true;
    setHotkey(action, combo)
      .then(
        (answer) => {
          take(answer);
          if (alive.current) end();
        },
        (error) => {
          const code = hotkeyRefusal(error);
          console.warn(`[ipc] set_hotkey (${action}) failed: ${errorText(error)}`);
          if (!alive.current) return;
          if (code) setCaptureRefusal(code);
          else end();
        },
      )
      .finally(() => {
        saving.current = false;
      });
  };

  const reset = (action: HotkeyAction) => {
    if (resetting.current) return;
    resetting.current = true;
    resetHotkey(action)
      .then(
        (answer) => {
          take(answer);
          buttons.current.get(action)?.focus();
        },
        (error) => {
          console.warn(`[ipc] reset_hotkey (${action}) failed: ${errorText(error)}`);
          const code = hotkeyRefusal(error);
          if (code && alive.current) setResetRefusal((r) => ({ ...r, [action]: code }));
        },
      )
      .finally(() => {
        resetting.current = false;
      });
  };

  // A Reset refusal is forgotten when the row's entry changes.
  const entryKeys = JSON.stringify(view);
  useEffect(() => setResetRefusal({}), [entryKeys]);

  return (
    <Section id="section-hotkeys" title={t("app.sectionHotkeys")}>
      <Card>
        <p className="text-muted hotkeys-about">{t("app.hotkeysAbout")}</p>
        {ACTIONS.map(({ action, label }) => {
          const entry = view?.[action];
          const other = t(ACTIONS.find((a) => a.action !== action)!.label);
          const mine = capturing === action;
          let line: { text: string; danger: boolean } | null = null;
          if (mine) line = captureRefusal ? { text: refusalLine(t, captureRefusal, other), danger: true } : { text: t("app.hotkeyCaptureHint"), danger: false };
          else if (resetRefusal[action]) line = { text: refusalLine(t, resetRefusal[action]!, other), danger: true };
          else if (entry?.state === "in_use") line = { text: t("app.hotkeyInUse"), danger: true };
          const offerReset = entry !== undefined && entry.is_default === false && !mine;
          return (
            <div key={action} className="hotkey-row" data-action={action}>
              <div className="row row-setting">
                <span>{t(label)}</span>
                <button
                  ref={(el) => {
                    if (el) buttons.current.set(action, el);
                  }}
                  type="button"
                  className={cn("hotkey-button", mine && "hotkey-capturing")}
                  disabled={view === null}
                  aria-pressed={mine}
                  onClick={(event) => {
                    // A click made by the keyboard does not end a capture.
                    if (mine && event.detail === 0) return;
                    if (mine) end();
                    else start(action);
                  }}
                  onKeyDown={(event) => onKey(action, event)}
                  onBlur={() => mine && end()}
                >
                  {mine ? t("app.hotkeyCapture") : entry?.label ?? t("app.hotkeyNone")}
                </button>
              </div>
              {(line || offerReset) && (
                <div className="hotkey-line">
                  <span className={cn("text-small", line?.danger ? "text-danger" : "text-muted")}>{line?.text}</span>
                  {offerReset && (
                    <Button size="xs" variant="ghost" onClick={() => reset(action)}>
                      {t("app.hotkeyReset")}
                    </Button>
                  )}
                </div>
              )}
            </div>
          );
        })}
      </Card>
    </Section>
  );
}
