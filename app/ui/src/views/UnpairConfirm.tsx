// The unpair confirmation inside a row: its notes, Cancel (focused when it
// shows) and Unpair, which calls `unbind` once at a time.
import { useEffect, useRef, useState } from "react";
import { useT } from "../i18n/provider";
import type { Translator } from "../i18n/translate";
import { errorText, unbind } from "../ipc/commands";
import { Button } from "../ui/primitives";
import { cn } from "../ui/cn";

export function unpairNotes(t: Translator, owner: boolean, stays: string | null): string[] {
  const notes: string[] = [];
  if (owner) notes.push(t("app.unbindOwnerNote"));
  if (stays) notes.push(stays);
  return notes;
}

export function UnpairConfirm({
  telegramUserId,
  owner = false,
  held = false,
  stays = null,
  className,
  onCancel,
  onRevoked,
}: {
  telegramUserId: number;
  owner?: boolean;
  held?: boolean;
  stays?: string | null;
  className?: string;
  onCancel: () => void;
  onRevoked: () => void;
}) {
  const t = useT();
  const cancel = useRef<HTMLButtonElement>(null);
  const [running, setRunning] = useState(false);
  const alive = useRef(true);
  useEffect(() => {
    cancel.current?.focus();
    return () => {
      alive.current = false;
    };
  }, []);
  const press = () => {
    if (running || held) return;
    setRunning(true);
    unbind(telegramUserId)
      .then(
        () => alive.current && onRevoked(),
        (error) => console.warn(`[ipc] unbind #${telegramUserId} failed: ${errorText(error)}`),
      )
      .finally(() => alive.current && setRunning(false));
  };
  return (
    <div className={cn("unpair-confirm", className)}>
      {unpairNotes(t, owner, stays).map((note, i) => (
        <p key={i} className="text-muted">
          {note}
        </p>
      ))}
      <div className="button-pair">
        <Button ref={cancel} onClick={onCancel}>
          {t("common.cancel")}
        </Button>
        <Button variant="destructive" busy={running || held} onClick={press}>
          {t("app.revokeAccess")}
        </Button>
      </div>
    </div>
  );
}
