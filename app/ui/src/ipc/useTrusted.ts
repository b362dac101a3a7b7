import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, getTrusted } from "./commands";
import type { TrustedWindowView } from "./types";

// One line that says what the trusted view holds, for the console.
export function trustedSummary(view: TrustedWindowView): string {
  const people = Array.isArray(view.people) ? view.people : [];
  const devices = people.flatMap((p) => (Array.isArray(p.devices) ? p.devices : []));
  const parts = [String(view.state ?? "?")];
  if (view.state === "damaged" && view.damage) {
    parts.push(
      `${view.damage.reason ?? "?"} (restore ${view.damage.can_restore ? "yes" : "no"}, reset ${view.damage.can_reset ? "yes" : "no"})`,
    );
  }
  parts.push(`mode ${view.trusted_mode ? "on" : "off"}`);
  parts.push(`${devices.length} device(s), ${devices.filter((d) => d.unconfirmed).length} unconfirmed, ${people.length} people`);
  parts.push(`${Array.isArray(view.waiting) ? view.waiting.length : 0} waiting`);
  parts.push(view.clean ? "clean" : "not clean");
  if (view.full) parts.push("full");
  return parts.join(", ");
}

// The trusted view, read again on every change of the key and on reload;
// an answer to an older read is dropped.
export function useTrusted(key: string) {
  const [trusted, setTrusted] = useState<TrustedWindowView | null>(null);
  const seq = useRef(0);
  const readOnce = useRef(false);
  const lastSummary = useRef<string | null>(null);
  const lastError = useRef<string | null>(null);
  const toldMissing = useRef(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const reload = useCallback(() => {
    const mine = ++seq.current;
    getTrusted()
      .then((view) => {
        if (!alive.current || mine !== seq.current) return;
        readOnce.current = true;
        lastError.current = null;
        setTrusted(view ?? null);
        if (view) {
          const summary = trustedSummary(view);
          if (summary !== lastSummary.current) {
            lastSummary.current = summary;
            console.debug(`[access] trusted devices: ${summary}`);
          }
        }
      })
      .catch((error) => {
        if (!alive.current || mine !== seq.current) return;
        const text = errorText(error);
        if (!readOnce.current) {
          setTrusted(null);
          if (!toldMissing.current) {
            toldMissing.current = true;
            console.debug(
              `[access] get_trusted not answered (an agent without trusted devices?): today's look, no layers — ${text}`,
            );
          }
        } else if (text !== lastError.current) {
          lastError.current = text;
          console.warn(`[ipc] get_trusted failed, the last list stays: ${text}`);
        }
      });
  }, []);

  useEffect(() => {
    reload();
  }, [key, reload]);

  return { trusted, reload };
}
