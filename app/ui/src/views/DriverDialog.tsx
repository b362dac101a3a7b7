// The driver maintenance dialog: asks first, follows the native progress
// through three steps, then shows the outcome once the host has read the
// driver's state again.
import { useCallback, useEffect, useRef, useState } from "react";
import { Check, Loader2, X } from "lucide-react";
import { useI18n } from "../i18n/provider";
import type { Translator } from "../i18n/translate";
import { errorText, listenFakerInputProgress, runDriverOperation, type DriverOperation } from "../ipc/commands";
import { Dialog } from "../ui/Dialog";
import { Button } from "../ui/primitives";
import { cn } from "../ui/cn";

export type StepState = "pending" | "active" | "done" | "stopped";
export type Outcome = "done" | "restart_required" | "cancelled" | "installer_busy" | "device_missing" | "failed";
export interface DriverRun {
  steps: StepState[];
  outcome: Outcome | null;
}

const OUTCOMES: Outcome[] = ["done", "restart_required", "cancelled", "installer_busy", "device_missing", "failed"];
const STEP_STATES: StepState[] = ["pending", "active", "done", "stopped"];
export const DONE_CLOSE_MS = 1_500;

export const OPERATIONS: Record<DriverOperation, { button: string; before: string; running: string; done: string }> = {
  install: {
    button: "app.fakerInputInstall",
    before: "app.fakerInputInstallTitle",
    running: "app.fakerInputInstallRunningTitle",
    done: "app.fakerInputInstallDoneTitle",
  },
  remove: {
    button: "app.fakerInputRemove",
    before: "app.fakerInputRemoveTitle",
    running: "app.fakerInputRemoveRunningTitle",
    done: "app.fakerInputRemoveDoneTitle",
  },
  reinstall: {
    button: "app.fakerInputReinstall",
    before: "app.fakerInputReinstallTitle",
    running: "app.fakerInputReinstallRunningTitle",
    done: "app.fakerInputReinstallDoneTitle",
  },
};

const WINDOWS_BUTTONS = {
  en: { yes: "Yes", install: "Install", window: "Windows\u00a0Security" },
  ru: { yes: "Да", install: "Установить", window: "Безопасность\u00a0Windows" },
} as const;

// The hints that name Windows' own buttons follow Windows' language, not the page's.
export function driverSteps(t: Translator, operation: DriverOperation, windowsLanguage: unknown) {
  const names = windowsLanguage === "en" || windowsLanguage === "ru" ? WINDOWS_BUTTONS[windowsLanguage] : null;
  const consent = names ? t("app.fakerInputStepConsentHint", names) : t("app.fakerInputStepConsentHintOther");
  const install = names ? t("app.fakerInputStepInstallHint", names) : t("app.fakerInputStepInstallHintOther");
  const reinstall = names ? t("app.fakerInputStepReinstallHint", names) : t("app.fakerInputStepReinstallHintOther");
  const start = t("app.fakerInputStepStartHint");
  switch (operation) {
    case "install":
      return [
        { title: t("app.fakerInputStepConsent"), hint: consent },
        { title: t("app.fakerInputStepInstall"), hint: install },
        { title: t("app.fakerInputStepStart"), hint: start },
      ];
    case "remove":
      return [
        { title: t("app.fakerInputStepConsent"), hint: consent },
        { title: t("app.fakerInputStepRemove"), hint: t("app.fakerInputStepRemoveHint") },
        { title: t("app.fakerInputStepVerify"), hint: null },
      ];
    case "reinstall":
      return [
        { title: t("app.fakerInputStepRemove"), hint: consent },
        { title: t("app.fakerInputStepInstall"), hint: reinstall },
        { title: t("app.fakerInputStepStart"), hint: start },
      ];
  }
}

function readSteps(value: unknown): StepState[] | null {
  if (!Array.isArray(value) || value.length !== 3) return null;
  return value.every((s) => STEP_STATES.includes(s as StepState)) ? (value as StepState[]) : null;
}

// A failed or refused run stops where it was: the active step, or else the
// first pending one.
export function stoppedSteps(steps: StepState[]): StepState[] {
  if (steps.includes("active")) return steps.map((s) => (s === "active" ? "stopped" : s));
  const first = steps.indexOf("pending");
  return steps.map((s, i) => (i === first ? "stopped" : s));
}

export interface DriverMaintenance {
  operation: DriverOperation | null;
  run: DriverRun | null;
  busy: boolean;
  open: (operation: DriverOperation) => void;
  close: () => void;
  confirm: () => void;
}

export function useDriverMaintenance(refresh: () => Promise<unknown>): DriverMaintenance {
  const [operation, setOperation] = useState<DriverOperation | null>(null);
  const [run, setRun] = useState<DriverRun | null>(null);
  const guard = useRef(false);
  const alive = useRef(true);
  const refreshRef = useRef(refresh);
  refreshRef.current = refresh;
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const confirm = useCallback(() => {
    if (!operation || run || guard.current) return;
    guard.current = true;
    const op = operation;
    let steps: StepState[] = ["pending", "pending", "pending"];
    let ended = false;
    setRun({ steps, outcome: null });
    let unlisten: (() => void) | null = null;
    listenFakerInputProgress((payload) => {
      const p = payload as { operation?: unknown; steps?: unknown } | null;
      const next = readSteps(p?.steps);
      if (ended || !next || p?.operation !== op) return;
      steps = next;
      if (alive.current) setRun({ steps, outcome: null });
    })
      .then((off) => {
        if (ended) off();
        else unlisten = off;
      })
      .catch((error) => console.warn(`[ipc] fakerinput-progress not followed: ${errorText(error)}`));
    runDriverOperation(op)
      .then((answer) => {
        const outcome = OUTCOMES.includes(answer?.outcome as Outcome) ? (answer.outcome as Outcome) : "failed";
        return { steps: readSteps(answer?.steps) ?? steps, outcome };
      })
      .catch((error) => {
        console.warn(`[ipc] FakerInput ${op} refused or failed: ${errorText(error)}`);
        return { steps: stoppedSteps(steps), outcome: "failed" as Outcome };
      })
      .then(async (result) => {
        ended = true;
        unlisten?.();
        await refreshRef.current().catch(() => {});
        guard.current = false;
        if (alive.current) setRun(result);
      });
  }, [operation, run]);

  const busy = run !== null && run.outcome === null;
  return {
    operation,
    run,
    busy,
    open: (op) => {
      if (busy) return;
      setOperation(op);
      setRun(null);
    },
    close: () => {
      setOperation(null);
      setRun(null);
    },
    confirm,
  };
}

const OUTCOME_LINES: Record<Outcome, { key: string; danger: boolean; hidden?: boolean }> = {
  done: { key: "common.done", danger: false, hidden: true },
  restart_required: { key: "app.fakerInputRestartRequired", danger: false },
  cancelled: { key: "app.fakerInputCancelled", danger: false },
  installer_busy: { key: "app.fakerInputInstallerBusy", danger: false },
  device_missing: { key: "app.fakerInputNotStarted", danger: true },
  failed: { key: "app.fakerInputFailed", danger: true },
};

export function DriverDialog({ model, windowsLanguage }: { model: DriverMaintenance; windowsLanguage: unknown }) {
  const { t } = useI18n();
  const closeButton = useRef<HTMLButtonElement>(null);
  const { operation, run, busy } = model;
  const outcome = run?.outcome ?? null;
  useEffect(() => {
    if (outcome) closeButton.current?.focus();
    if (outcome !== "done") return;
    const timer = setTimeout(model.close, DONE_CLOSE_MS);
    return () => clearTimeout(timer);
  }, [outcome]);
  if (!operation) return null;
  const texts = OPERATIONS[operation];
  const title = t(run === null ? texts.before : outcome === "done" ? texts.done : texts.running);
  const steps = driverSteps(t, operation, windowsLanguage);
  const states = run?.steps ?? ["pending", "pending", "pending"];
  const danger = outcome === "failed" || outcome === "device_missing";
  const line = outcome ? OUTCOME_LINES[outcome] : null;
  return (
    <Dialog
      title={title}
      onClose={busy ? undefined : () => model.close()}
      footer={
        outcome ? (
          <Button ref={closeButton} size="block" onClick={model.close}>
            {t("common.close")}
          </Button>
        ) : (
          <div className="button-pair">
            <Button disabled={busy} onClick={model.close}>
              {t("common.cancel")}
            </Button>
            <Button variant="primary" disabled={busy} onClick={model.confirm}>
              {t(texts.button)}
            </Button>
          </div>
        )
      }
    >
      <ol className="driver-steps">
        {steps.map((step, i) => {
          const state = states[i];
          return (
            <li key={i} className="driver-step" data-state={state} aria-current={state === "active" ? "step" : undefined}>
              <span className={cn("step-mark", state === "stopped" ? (danger ? "step-danger" : "step-later") : "step-now")} aria-hidden="true">
                {state === "pending" && i + 1}
                {state === "active" && <Loader2 size={12} className="spin" />}
                {state === "done" && <Check size={12} />}
                {state === "stopped" && <X size={12} />}
              </span>
              <span>
                <span className="text-ink">{step.title}</span>
                {step.hint && <span className="text-hint block">{step.hint}</span>}
              </span>
            </li>
          );
        })}
      </ol>
      <p aria-live="polite" className={cn("outcome-line", line?.hidden && "sr-only", line?.danger ? "text-danger" : "text-ink")}>
        {line ? t(line.key) : ""}
      </p>
    </Dialog>
  );
}
