import { useCallback, useEffect, useRef, useState } from "react";
import { getStatus, inShell, listenPairPrompt, STATUS_POLL_MS, errorText } from "./commands";
import type { HomeStatus } from "./types";
import { useI18n } from "../i18n/provider";
import { visibleTicker } from "./visibleTicker";

// The status both windows poll: at once, every second while the document is
// visible, none while hidden, and at once on every pairing prompt change.
export function useStatus() {
  const { locale } = useI18n();
  const [status, setStatus] = useState<HomeStatus | null>(null);
  const [loaded, setLoaded] = useState(false);
  const alive = useRef(true);
  const read = useRef<() => void>(() => {});

  useEffect(() => {
    alive.current = true;
    let ended = false;
    const readNow = () => {
      getStatus(locale)
        .then((next) => {
          if (!ended) setStatus(next);
        })
        .catch(() => {})
        .finally(() => {
          if (!ended) setLoaded(true);
        });
    };
    read.current = readNow;
    const stopTicker = visibleTicker(readNow, STATUS_POLL_MS);
    let unlisten: (() => void) | null = null;
    listenPairPrompt(() => {
      if (!ended) readNow();
    })
      .then((off) => {
        if (ended) off();
        else unlisten = off;
      })
      .catch((error) => {
        if (inShell && !ended) console.warn(`[ipc] pairing prompt events not followed: ${errorText(error)}`);
      });
    return () => {
      ended = true;
      alive.current = false;
      stopTicker();
      unlisten?.();
    };
  }, [locale]);

  const refresh = useCallback(() => read.current(), []);
  return { status, loaded, refresh };
}
