// Sending the program's logs to the backend with a comment: one report at a
// time for the whole page, followed by whichever view's model is on screen
// when it ends, and the dialog that starts it.

import { useEffect, useRef, useState } from "react";
import { AlertTriangle, Check, Clock, Loader2, Send } from "lucide-react";
import { useT } from "../i18n/provider";
import { errorText, sendLogs, type SendLogsResult } from "../ipc/commands";
import { Dialog } from "../ui/Dialog";
import { Button } from "../ui/primitives";

export const COMMENT_MAX = 500;

export type SendResult =
  | { kind: "sent"; reportId: string | null }
  | { kind: "failed" }
  | { kind: "tooOften"; until: number | null };
export type SendState = { kind: "idle" } | { kind: "sending" } | SendResult;

export function resultOf(answer: SendLogsResult | null | undefined, now = Date.now()): SendResult {
  if (answer?.outcome === "sent") return { kind: "sent", reportId: answer.report_id ?? null };
  if (answer?.outcome === "too_often") {
    const after = answer.retry_after_s;
    return { kind: "tooOften", until: typeof after === "number" && Number.isFinite(after) ? now + after * 1000 : null };
  }
  console.warn(`[diagnostics] logs not sent: ${answer?.failure ?? "?"} (the app log says why)`);
  return { kind: "failed" };
}

// The report in flight, page-wide: filled when a send starts, emptied when
// it ends, so that a model made meanwhile finds and follows it.
let inFlight: Promise<SendResult> | null = null;

export function reportInFlight(): boolean {
  return inFlight !== null;
}

function startReport(comment: string, sessionId: string | null): Promise<SendResult> {
  const report: Promise<SendResult> = sendLogs(comment, sessionId)
    .then(
      (answer) => resultOf(answer),
      (error) => {
        console.warn(`[ipc] send_logs failed: ${errorText(error)}`);
        return { kind: "failed" } as const;
      },
    )
    .finally(() => {
      if (inFlight === report) inFlight = null;
    });
  inFlight = report;
  return report;
}

export interface SendLogsModel {
  state: SendState;
  open: boolean;
  comment: string;
  setComment: (text: string) => void;
  sessionId: string | null;
  show: (sessionId?: string | null) => void;
  hide: (why: string) => void;
  send: () => void;
}

export function useSendLogs(): SendLogsModel {
  const [state, setState] = useState<SendState>(() => (inFlight ? { kind: "sending" } : { kind: "idle" }));
  const [open, setOpen] = useState(false);
  const [comment, setComment] = useState("");
  const [sessionId, setSessionId] = useState<string | null>(null);
  const onScreen = useRef(true);

  const follow = (report: Promise<SendResult>) => {
    void report.then((result) => {
      if (onScreen.current) setState(result);
    });
  };

  useEffect(() => {
    onScreen.current = true;
    if (inFlight) follow(inFlight);
    return () => {
      onScreen.current = false;
    };
  }, []);

  // "Try again later" with an end turns back by itself.
  useEffect(() => {
    if (state.kind !== "tooOften" || state.until === null) return;
    const id = setTimeout(() => setState({ kind: "idle" }), Math.max(0, state.until - Date.now()));
    return () => clearTimeout(id);
  }, [state]);

  return {
    state,
    open,
    comment,
    setComment: (text) => setComment(text.slice(0, COMMENT_MAX)),
    sessionId,
    show: (id = null) => {
      if (open) return;
      setSessionId(id);
      setOpen(true);
    },
    hide: (why) => {
      if (!open) return;
      console.debug(`[diagnostics] send-logs dialog closed (${why})`);
      setOpen(false);
      if (state.kind === "sent") {
        setComment("");
        setState({ kind: "idle" });
      } else if (state.kind === "failed" || (state.kind === "tooOften" && state.until === null)) {
        setState({ kind: "idle" });
      }
    },
    send: () => {
      if (inFlight) return;
      if (state.kind !== "idle" && state.kind !== "failed") return;
      setState({ kind: "sending" });
      follow(startReport(comment, sessionId));
    },
  };
}

export function SendLogsButton({ model, tooltip }: { model: SendLogsModel; tooltip?: string }) {
  const t = useT();
  // The same small button as its neighbours in Settings, so that it reads
  // as pressable as they are: only a disabled one looks greyed.
  const button = (
    <Button
      size="sm"
      aria-haspopup="dialog"
      disabled={tooltip !== undefined}
      style={tooltip !== undefined ? { width: "100%" } : undefined}
      onClick={() => model.show(null)}
    >
      {model.state.kind === "sending" ? (
        <Loader2 size={14} aria-hidden="true" className="spin" />
      ) : (
        <Send size={14} aria-hidden="true" />
      )}
      {t("app.sendLogs")}
    </Button>
  );
  return tooltip !== undefined ? (
    <span className="button-slot" title={tooltip}>
      {button}
    </span>
  ) : (
    button
  );
}

export function SendLogsDialog({ model }: { model: SendLogsModel }) {
  const t = useT();
  const area = useRef<HTMLTextAreaElement>(null);
  const status = useRef<HTMLDivElement>(null);
  const primary = useRef<HTMLButtonElement>(null);
  const { state } = model;

  useEffect(() => {
    if (!model.open) return;
    const target =
      state.kind === "idle" ? area.current : state.kind === "sending" ? status.current : primary.current;
    target?.focus({ preventScroll: true });
  }, [model.open, state.kind]);

  if (!model.open) return null;
  const idle = state.kind === "idle";
  const finished = state.kind === "sent" || state.kind === "tooOften";
  const footer = finished ? (
    <button ref={primary} type="button" className={state.kind === "sent" ? "button-primary" : "button-secondary"} onClick={() => model.hide(state.kind === "sent" ? "done" : "close")}>
      {t(state.kind === "sent" ? "common.done" : "common.close")}
    </button>
  ) : (
    <>
      <button type="button" className="button-secondary" disabled={state.kind === "sending"} onClick={() => model.hide("cancel")}>
        {t("common.cancel")}
      </button>
      <button
        ref={primary}
        type="button"
        className="button-primary"
        aria-disabled={state.kind === "sending"}
        onClick={() => model.send()}
      >
        {t(state.kind === "failed" ? "common.retry" : "app.sendLogsSend")}
      </button>
    </>
  );
  return (
    <Dialog title={t("app.sendLogs")} onClose={(why) => model.hide(why)} footer={footer}>
      <div className="layers">
        <textarea
          ref={area}
          rows={4}
          maxLength={COMMENT_MAX}
          spellCheck={false}
          placeholder={t("app.sendLogsComment")}
          aria-label={t("app.sendLogsComment")}
          value={model.comment}
          disabled={!idle}
          style={idle ? undefined : { visibility: "hidden" }}
          onChange={(e) => model.setComment(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
              e.preventDefault();
              model.send();
            }
          }}
        />
        {!idle && (
          <div ref={status} role="status" tabIndex={-1} className="send-status" data-state={state.kind}>
            <span className="send-status-icon" aria-hidden="true">
              {state.kind === "sending" && <Loader2 size={20} className="spin" />}
              {state.kind === "sent" && <Check size={20} />}
              {state.kind === "failed" && <AlertTriangle size={20} />}
              {state.kind === "tooOften" && <Clock size={20} />}
            </span>
            <span title={state.kind === "sent" ? (state.reportId ?? undefined) : undefined}>
              {state.kind === "sending" && t("app.sendLogsSending")}
              {state.kind === "sent" && t("app.sendLogsSent")}
              {state.kind === "failed" && t("app.sendLogsFailed")}
              {state.kind === "tooOften" && t("app.sendLogsTooOften")}
            </span>
          </div>
        )}
      </div>
    </Dialog>
  );
}
