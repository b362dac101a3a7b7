// What the Updates section shows lags the latest status a little, so that a
// quick check or download does not flash by.
import type { UpdateStatus } from "../../ipc/types";

export const HOLD_MS = 600;
export const DOWNLOAD_LEAST_MS = 300;

export interface LagState {
  shown: UpdateStatus | null;
  shownAt: number;
  latest: UpdateStatus | null;
  downloadSince: number | null;
}

const stateOf = (s: UpdateStatus | null) => (s && typeof s.state === "string" ? s.state : null);
const held = (s: UpdateStatus | null) => stateOf(s) === "checking" || stateOf(s) === "downloading";

// A newer status (by `seq`) becomes the latest; an older one is dropped.
export function takeLatest(lag: LagState, next: UpdateStatus, now: number): LagState {
  const seq = typeof next.seq === "number" ? next.seq : -Infinity;
  const have = typeof lag.latest?.seq === "number" ? lag.latest.seq : -Infinity;
  if (lag.latest && seq < have) return lag;
  const downloading = stateOf(next) === "downloading";
  const downloadSince = downloading ? (stateOf(lag.latest) === "downloading" ? lag.downloadSince : now) : null;
  return { ...lag, latest: next, downloadSince };
}

// The status to show now, and when to look again (null: no wait runs).
export function lagStep(lag: LagState, now: number): { lag: LagState; wake: number | null } {
  const { shown, latest } = lag;
  if (!latest || shown === latest) return { lag, wake: null };
  const changes = stateOf(shown) !== stateOf(latest);
  if (shown && changes && held(shown) && now - lag.shownAt < HOLD_MS) {
    const full =
      stateOf(shown) === "downloading" && typeof shown.progress === "number" && shown.progress < 100 ? { ...shown, progress: 100 } : shown;
    return { lag: { ...lag, shown: full }, wake: lag.shownAt + HOLD_MS };
  }
  if (stateOf(latest) === "downloading" && changes) {
    const since = lag.downloadSince ?? now;
    if (now - since < DOWNLOAD_LEAST_MS) return { lag, wake: since + DOWNLOAD_LEAST_MS };
  }
  return { lag: { ...lag, shown: latest, shownAt: changes || !shown ? now : lag.shownAt }, wake: null };
}
