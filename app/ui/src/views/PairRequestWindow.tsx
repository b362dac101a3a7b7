import { useEffect, useLayoutEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { Crown, KeyRound, User } from "lucide-react";
import { useT } from "../i18n/provider";
import { allowPair, errorText, fitPairWindow, respondPair } from "../ipc/commands";
import type { HomeStatus } from "../ipc/types";
import { useStatus } from "../ipc/useStatus";
import { cn } from "../ui/cn";
import { StepMark } from "../ui/Steps";
import { formatClock, initialOf, useCountdown } from "../ui/helpers";
import { deviceName } from "./devices";
import {
  BAR_FULL_S,
  cutName,
  decideAccept,
  DEVICE_LINES,
  deviceLineKind,
  DOUBLE_PRESS_MS,
  DRAG_START_PX,
  fitNameLength,
  fullName,
  handleOf,
  NAME_LIMIT,
  offerLines,
  type PendingPair,
} from "./pairRequestLogic";

// The heading takes at most three lines: the name alone is cut, to the
// longest length that keeps the words after it whole, measured on a hidden
// copy at the heading's width, again whenever the heading changes size.
function useHeadingFit(name: string, before: string, after: string) {
  const heading = useRef<HTMLHeadingElement>(null);
  const probe = useRef<HTMLHeadingElement>(null);
  const [length, setLength] = useState(() => Math.min([...name].length, NAME_LIMIT));
  const said = useRef("");
  useLayoutEffect(() => {
    const h = heading.current;
    const p = probe.current;
    if (!h || !p) return;
    const measure = () => {
      const width = h.clientWidth;
      p.style.width = `${width}px`;
      const line = parseFloat(getComputedStyle(p).lineHeight) || 22;
      const fits = (n: number) => {
        p.textContent = `${before}${cutName(name, n)}${after}`;
        return p.scrollHeight <= line * 3 + 0.5;
      };
      const fit = fitNameLength(name, fits);
      // The copy holds no text between measures, so nothing finds it twice.
      p.textContent = "";
      setLength(fit.length);
      const count = [...name].length;
      const text =
        fit.length >= count
          ? `[pair] heading: the name whole (${count} characters) in ${width} px`
          : `[pair] heading: the name cut in the middle to ${fit.length} of ${count} characters, so the action stays whole in 3 lines of ${width} px${fit.fitted ? "" : " (even the shortest cut needs more: line-clamp has the rest)"}`;
      if (text !== said.current) {
        said.current = text;
        console.debug(text);
      }
    };
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const watch = new ResizeObserver(measure);
    watch.observe(h);
    return () => watch.disconnect();
  }, [name, before, after]);
  return { heading, probe, length };
}

// A drag of the frameless window starts only once the primary button has
// moved a few pixels while held, so a press on a button stays a click.
function useDragAfterMove(onDrag: () => void) {
  const start = useRef<{ x: number; y: number } | null>(null);
  return {
    onPointerDown: (e: ReactPointerEvent) => {
      start.current = e.button === 0 ? { x: e.clientX, y: e.clientY } : null;
    },
    onPointerMove: (e: ReactPointerEvent) => {
      const from = start.current;
      if (!from || (e.buttons & 1) === 0) {
        start.current = null;
        return;
      }
      if (Math.hypot(e.clientX - from.x, e.clientY - from.y) >= DRAG_START_PX) {
        start.current = null;
        onDrag();
      }
    },
    onPointerUp: () => {
      start.current = null;
    },
  };
}

function PairRequestCard({ request, status, refresh }: { request: PendingPair; status: HomeStatus; refresh: () => void }) {
  const t = useT();
  const card = useRef<HTMLDivElement>(null);
  const [busy, setBusy] = useState(false);
  const [ticked, setTicked] = useState(false);
  const link = request.link ?? "live";
  const held = busy || link !== "live";
  const roleStep = request.asks_role === true && request.step === "role";
  const step = roleStep ? "role" : "consent";
  const showingKey = `${request.request_id}/${request.shown ?? "-"}/${request.role ?? "-"}`;
  const stepKey = `${request.request_id}/${step}`;
  const stepSince = useRef({ key: "", at: 0 });
  if (stepSince.current.key !== stepKey) stepSince.current = { key: stepKey, at: Date.now() };

  const lastShowing = useRef(showingKey);
  useEffect(() => {
    if (lastShowing.current !== showingKey) {
      if (ticked) {
        console.debug(
          `[pair] a consent was given for ${lastShowing.current}; now ${showingKey} is on screen: dropped, the box unticked`,
        );
      }
      setTicked(false);
      lastShowing.current = showingKey;
    }
  }, [showingKey, ticked]);

  // Focus on each new request or step, unless the owner is typing elsewhere.
  useEffect(() => {
    const active = document.activeElement as HTMLElement | null;
    const typing =
      active && !card.current?.contains(active) && (active.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(active.tagName));
    if (!typing) card.current?.focus({ preventScroll: true });
  }, [stepKey]);

  const offered = request.allow_connects !== false;
  const acceptance = decideAccept(request, ticked);
  const id = request.request_id;

  const answer = (accept: boolean, pressedRole: "owner" | "guest" | null) => {
    if (busy) return;
    if (link !== "live") {
      console.debug(`[pair] answer on ${id} pressed while its link is ${link}: not sent (the buttons wait)`);
      return;
    }
    if (pressedRole && roleStep) {
      const ms = Date.now() - stepSince.current.at;
      if (ms < DOUBLE_PRESS_MS) {
        console.debug(
          `[pair] «${pressedRole}» pressed ${ms} ms after «Кто это?» appeared: taken for the rest of a double click on «Разрешить», ignored`,
        );
        return;
      }
    }
    const word = !accept ? "decline" : pressedRole ? `accept as ${pressedRole}` : "accept";
    let secondStep = false;
    let role: "owner" | "guest" | null = null;
    if (accept) {
      if (acceptance.held) {
        console.debug(`[pair] ${word} on ${id} held: ${acceptance.reason}`);
        return;
      }
      secondStep = acceptance.secondStep;
      role = pressedRole ?? acceptance.role;
    }
    setBusy(true);
    console.debug(`[pair] respond_pair ${id}: ${word}${secondStep ? " with the second step «Это моё устройство»" : ", no second step"}`);
    respondPair(id, accept, role, secondStep, request.shown ?? null)
      .then(() => refresh())
      .catch((error) => console.warn(`[ipc] respond_pair ${word} (${id}) failed: ${errorText(error)}`))
      .finally(() => setBusy(false));
  };

  const allow = () => {
    if (!request.asks_role) return answer(true, null);
    if (busy) return;
    if (acceptance.held) {
      console.debug(`[pair] «Разрешить» on ${id} held: ${acceptance.reason}`);
      return;
    }
    if (link !== "live") {
      console.debug(`[pair] «Разрешить» on ${id} pressed while its link is ${link}: the step waits`);
      return;
    }
    setBusy(true);
    allowPair(id)
      .then((moved) => {
        if (moved === false) console.warn(`[pair] «Кто это?» not taken for ${id}: no longer pending`);
        refresh();
      })
      .catch((error) => console.warn(`[ipc] allow_pair (${id}) failed: ${errorText(error)}`))
      .finally(() => setBusy(false));
  };

  const drag = useDragAfterMove(() => {
    import("../ipc/window")
      .then((w) => w.startDragging())
      .catch((error) => console.warn(`[window] the request window not dragged: ${errorText(error)}`));
  });

  const name = fullName(request);
  const handle = handleOf(request);
  const [before, after] = t("app.pairRequestTitle", { user: "\u0000" }).split("\u0000");
  const fit = useHeadingFit(name, before, after ?? "");
  const shownName = cutName(name, roleStep ? NAME_LIMIT : fit.length);
  const firstPairing =
    status.access !== "unknown" && (status.bindings?.length ?? 0) === 0 && (status.sessions?.length ?? 0) === 0;
  const device = deviceName(t, request.device?.kind, request.device?.platform);
  const lineKind = deviceLineKind(request);
  const line = DEVICE_LINES[lineKind] ?? null;
  const offer = offerLines(request);
  const ownerStep = offered && request.needs_owner_step === true;
  const left = useCountdown(request.expires_at);
  const initial = initialOf(name);
  const ariaHeld = (extra = false) => (held || extra ? true : undefined);

  return (
    <div
      ref={card}
      role="alertdialog"
      aria-modal="false"
      aria-label={t("notify.pairRequestTitle.native")}
      aria-describedby="pair-heading"
      tabIndex={-1}
      data-step={step}
      className="request-card"
      {...drag}
    >
      <div className="request-head">
        <span className="avatar" aria-hidden="true">
          {initial ?? <User size={16} />}
        </span>
        <div className="request-heading">
          {roleStep ? (
            <>
              <h1 id="pair-heading" className="request-title">{t("app.roleQuestion")}</h1>
              <p className="request-handle" title={handle ? `${name} · ${handle}` : name}>
                {handle ? `${shownName} · ${handle}` : shownName}
              </p>
            </>
          ) : (
            <>
              <h1 aria-hidden="true" ref={fit.probe} className="request-title request-probe" />
              <h1 id="pair-heading" ref={fit.heading} className="request-title">
                {before}
                <strong title={name}>{shownName}</strong>
                {after}
              </h1>
              {handle && <p className="request-handle">{handle}</p>}
            </>
          )}
        </div>
        {firstPairing && <StepMark n={3} tone="now" size="card" />}
      </div>
      {!roleStep && offered && line && (
        <div className="request-line">
          <KeyRound size={16} aria-hidden="true" />
          <div>
            <p>{t(line.main, { device })}</p>
            {line.second && <p className="text-hint">{t(line.second)}</p>}
          </div>
        </div>
      )}
      {!roleStep && ownerStep && (
        <div className="request-owner">
          <p className="text-attention">
            <Crown size={16} aria-hidden="true" /> {t("app.trustedAllowOwner")}
          </p>
          <label className="checkbox">
            <input
              type="checkbox"
              checked={ticked}
              aria-disabled={held ? true : undefined}
              onChange={(e) => {
                if (held) return;
                setTicked(e.target.checked);
              }}
            />
            {t("app.trustedAllowOwnerCheck")}
          </label>
        </div>
      )}
      {!roleStep && !offered && offer && (
        <div className="request-line text-attention">
          <KeyRound size={16} aria-hidden="true" />
          <div>
            <p>{t(offer.fact, { device })}</p>
            {offer.step && <p className="text-hint">{t(offer.step)}</p>}
          </div>
        </div>
      )}
      <div className="request-countdown">
        <div className="bar">
          <div className="bar-fill" style={{ width: `${Math.min(1, Math.max(0, left / BAR_FULL_S)) * 100}%` }} />
        </div>
        <span role="status">
          {link === "lost" ? `${t("app.heroOffline")} · ` : ""}
          <span role="timer">{formatClock(left)}</span>
        </span>
      </div>
      <div className={cn("request-buttons", roleStep && "request-roles")}>
        {roleStep ? (
          <>
            <button type="button" className="button-secondary" aria-disabled={ariaHeld(acceptance.held)} onClick={() => answer(true, "owner")}>
              <Crown size={16} aria-hidden="true" />
              {t("role.owner")}
            </button>
            <button type="button" className="button-secondary" aria-disabled={ariaHeld(acceptance.held)} onClick={() => answer(true, "guest")}>
              <User size={16} aria-hidden="true" />
              {t("role.guest")}
            </button>
          </>
        ) : (
          <>
            <button type="button" className="button-secondary" aria-disabled={ariaHeld()} onClick={() => answer(false, null)}>
              {t("app.pairDecline")}
            </button>
            {offered && (
              <button type="button" className="button-accent" aria-disabled={ariaHeld(acceptance.held)} onClick={allow}>
                {t("app.pairApprove")}
              </button>
            )}
          </>
        )}
      </div>
    </div>
  );
}

// The card's height, reported so the program sizes the window to it.
function usePairWindowHeight(requestId: string | null) {
  const last = useRef<string | null>(null);
  const report = () => {
    if (!requestId) return;
    const card = document.querySelector<HTMLElement>(".request-card");
    if (!card) return;
    const step = card.dataset.step === "role" ? "role" : "consent";
    const height = Math.ceil(card.getBoundingClientRect().height);
    const ratio = window.devicePixelRatio;
    const key = `${requestId}/${step}/${height}/${ratio}`;
    if (height <= 0 || key === last.current) return;
    last.current = key;
    fitPairWindow(requestId, height, step, ratio).catch((error) => {
      last.current = null;
      console.warn(`[ipc] fit_pair_window (${requestId}, ${step}, ${height}px at ×${ratio}) failed: ${errorText(error)}`);
    });
  };
  useLayoutEffect(report);
  useEffect(() => {
    const card = document.querySelector(".request-card");
    if (!card || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => report());
    observer.observe(card);
    return () => observer.disconnect();
  });
}

export function PairRequestWindow() {
  const t = useT();
  const { status, loaded, refresh } = useStatus();
  const raw = status?.pending_pair as PendingPair | null | undefined;
  const request = raw && typeof raw === "object" && typeof raw.request_id === "string" ? raw : null;
  usePairWindowHeight(request?.request_id ?? null);
  if (!loaded) return <div className="fill" aria-busy="true" data-window="pair-request" />;
  if (!status || !request) {
    return (
      <div className="fill center text-faint" data-window="pair-request">
        {t("app.noPendingRequests")}
      </div>
    );
  }
  return (
    <div className="request-window" data-window="pair-request">
      <PairRequestCard request={request} status={status} refresh={refresh} />
    </div>
  );
}
