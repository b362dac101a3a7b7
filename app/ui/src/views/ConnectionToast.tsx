import { useEffect, useRef, useState } from "react";
import { CloudOff, RotateCw, TriangleAlert } from "lucide-react";
import { useT } from "../i18n/provider";
import { errorText, retryConnection } from "../ipc/commands";
import type { HomeStatus } from "../ipc/types";

export const RETRY_HOLD_MS = 500;

// The one toast over the hero: a refusal the zone does not already say, or
// a server that cannot be reached. An unknown refusal shows nothing.
export const REFUSAL_TEXTS: Record<string, { key: string; retry: boolean }> = {
  replaced: { key: "app.statusReplaced", retry: true },
  fatal: { key: "app.statusRefused", retry: true },
  outdated: { key: "connection.outdated", retry: false },
  blocked: { key: "app.statusDeviceBlocked", retry: false },
};

export function toastOf(status: HomeStatus): { key: string; danger: boolean; retry: boolean } | null {
  const zoneSaysIt = status.home?.zone === "refused";
  if (status.refusal === null || status.refusal === undefined)
    return status.offline ? { key: "app.statusDisconnected", danger: false, retry: false } : null;
  const refusal = typeof status.refusal === "string" && Object.prototype.hasOwnProperty.call(REFUSAL_TEXTS, status.refusal)
    ? REFUSAL_TEXTS[status.refusal]
    : null;
  if (!refusal || zoneSaysIt) return null;
  return { key: refusal.key, danger: true, retry: refusal.retry };
}

// A toast slides in when it comes and stays drawn until its leaving
// animation ends; a new case animates in again.
export function ConnectionToast({ status, onRefresh }: { status: HomeStatus; onRefresh: () => void }) {
  const t = useT();
  const current = toastOf(status);
  const [last, setLast] = useState(current);
  const [holding, setHolding] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);
  useEffect(() => {
    if (current) setLast(current);
  }, [current?.key]);
  const toast = current ?? last;
  if (!toast) return null;
  const leaving = current === null;
  const retry = () => {
    if (holding || leaving) return;
    setHolding(true);
    retryConnection()
      .catch((error) => console.warn(`[ipc] retry_connection failed: ${errorText(error)}`))
      .finally(() => {
        onRefresh();
        timer.current = setTimeout(() => setHolding(false), RETRY_HOLD_MS);
      });
  };
  const Icon = toast.danger ? TriangleAlert : CloudOff;
  return (
    <div
      key={toast.key}
      className={leaving ? "toast toast-leaving" : "toast"}
      role="status"
      data-toast={leaving ? undefined : toast.key}
      aria-hidden={leaving ? true : undefined}
      onAnimationEnd={() => leaving && setLast(null)}
    >
      <Icon size={16} aria-hidden="true" className={toast.danger ? "text-danger" : "text-muted"} />
      <span className="toast-text">{t(toast.key)}</span>
      {toast.retry && (
        <button type="button" className="button-small" aria-disabled={holding ? true : undefined} onClick={retry}>
          <RotateCw size={16} aria-hidden="true" />
          {t("common.retry")}
        </button>
      )}
    </div>
  );
}
